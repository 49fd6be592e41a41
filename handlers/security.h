// FTPSecurityServiceHandler: the API "QARN.Core.VizoVuvo.FTP.Security":
// anonymous login, chroot of local and anonymous users, the anonymous
// chroot share, the umask switch, and the list of shares that anonymous
// chroot may use.
#pragma once

#include "module/handler.h"
#include "platform/ftp.h"

class FTPSecurityServiceHandler : public ServiceHandler {
public:
    FTPSecurityServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response);

    void Get();
    void Set();
    void GetShare();

    bool GetData(Json::Value &result);
    bool CheckData(const Json::Value &params);
    bool SetData(const Json::Value &params);
    void LogChanges(QARN_FTP_CONF *before, QARN_FTP_CONF *after);
    bool GetShareData(Json::Value &result);
    // Whether the user "ftp" may reach the share.
    bool IsFTPShare(const char *share);
};

// Runs before every security "set".
void PrepareSecuritySet();
