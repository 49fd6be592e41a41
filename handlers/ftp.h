// FTPServiceHandler: the API "QARN.Core.VizoVuvo.FTP", versions 1 to 3: the
// FTP server's switches, ports, external address, timeout, UTF-8 handling,
// transfer modes and limits. The version only chooses the UTF-8 key:
// "enable_utf8" below 2, "use_utf8" at 2, "utf8_mode" above 2.
#pragma once

#include "module/handler.h"
#include "platform/ftp.h"

class FTPServiceHandler : public ServiceHandler {
public:
    FTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response);
    FTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response, int version);

    void Get();
    void Set();

    bool GetData(Json::Value &result);
    void GetCustomPortConf(Json::Value &result, const QARN_FTP_CONF &conf);
    bool GetExtIP(char *buffer, int size);
    bool CheckData(const Json::Value &params);
    bool SetData(const Json::Value &params);
    void SetCustomPortConf(const Json::Value &params, const QARN_FTP_CONF &oldConf,
                           QARN_FTP_CONF &newConf, bool &portChanged);
    void LogChanges(int was_on, int is_on, const QARN_FTP_CONF *oldConf,
                    const QARN_FTP_CONF *newConf);
};
