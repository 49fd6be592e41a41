// FTPServiceHandler: the API "QARN.Core.VizoVuvo.FTP", versions 1 to 3: the
// FTP server's switches, ports, external address, timeout, UTF-8 handling,
// transfer modes and limits. The version only chooses the UTF-8 key:
// "enable_utf8" below 2, "use_utf8" at 2, "utf8_mode" above 2.
//
// "get" (GetData) gathers the stored record, the store's single settings,
// the service control's switches and the external address into one object.
// "set" runs CheckData (presence, types, ranges, port conflicts; nothing is
// read or written) and then SetData, which writes only what differs: single
// settings at once, the record once at the end; after any change it reloads
// the firewall when a port changed, switches the FTP services over and logs
// the changes (LogChanges). Every failing step logs one line and sets its
// error code; nothing is rolled back.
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
    // Sets "custom_port_range" and "custom_port": the stored range when both
    // bounds are set, otherwise the store's default passive range.
    void GetCustomPortConf(Json::Value &result, const QARN_FTP_CONF &conf);
    // The stored external address into `buffer` ("" when none is stored);
    // false when the system information file cannot be read.
    bool GetExtIP(char *buffer, int size);
    bool CheckData(const Json::Value &params);
    bool SetData(const Json::Value &params);
    // Applies "custom_port_range"/"custom_port" to newConf; sets portChanged
    // (never clears it) when the range changes.
    void SetCustomPortConf(const Json::Value &params, const QARN_FTP_CONF &oldConf,
                           QARN_FTP_CONF &newConf, bool &portChanged);
    // Writes the event-log entries of one effective "set": was_on/is_on say
    // whether an FTP service was on before and is on after.
    void LogChanges(int was_on, int is_on, const QARN_FTP_CONF *oldConf,
                    const QARN_FTP_CONF *newConf);
};
