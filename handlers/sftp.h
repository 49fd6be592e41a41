// SFTPServiceHandler: the API "QARN.Core.VizoVuvo.FTP.SFTP": the SFTP
// service's switch and port.
#pragma once

#include "module/handler.h"
#include "platform/sftp.h"

class SFTPServiceHandler : public ServiceHandler {
public:
    SFTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response);
    SFTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response, int version);

    void Get();
    void Set();

    // "enable": whether the service is alive; "portnum": the stored port.
    bool GetData(Json::Value &result);
    // "enable" is a required boolean; "portnum" an optional port 1..65535
    // that no other service holds.
    bool CheckData(const Json::Value &params);
    // Stores the port and brings the service into the requested state.
    bool SetData(const Json::Value &params);
    void LogChanges(QARN_SFTP_CONFIG *oldConfig, QARN_SFTP_CONFIG *newConfig);
};
