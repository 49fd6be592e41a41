// FTPSecurityServiceHandler: the API "QARN.Core.VizoVuvo.FTP.Security":
// anonymous login, chroot of local and anonymous users, the anonymous
// chroot share, the umask switch, and the list of shares that anonymous
// chroot may use.
//
// "get" reports the five options; "set" type-checks them, stores what
// differs in one whole record, restarts "ftpd" and "ftpd-ssl" after any
// change and writes one event per changed option; "list_ftp_share" lists
// the FTP shares without "homes". Steps log their own line and record
// 1901 (wrong type), 1905 (share not reachable by FTP) or 1902 (any other
// failure).
#pragma once

#include "module/handler.h"
#include "platform/ftp.h"

class FTPSecurityServiceHandler : public ServiceHandler {
public:
    FTPSecurityServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response);

    void Get();
    void Set();
    void GetShare();

    // "user_chroot", "anonymous", "anonymous_chroot" (booleans),
    // "anonymous_chroot_share" (string) and "enable_umask" (boolean).
    bool GetData(Json::Value &result);
    // Each of the five keys, when present, has its JSON type.
    bool CheckData(const Json::Value &params);
    // Applies the present keys; nothing is undone after a failure part-way.
    bool SetData(const Json::Value &params);
    // One event-log entry per changed option, old record first.
    void LogChanges(QARN_FTP_CONF *before, QARN_FTP_CONF *after);
    // "share": the names of the FTP shares in enumeration order, without
    // "homes" in any letter case.
    bool GetShareData(Json::Value &result);
    // Whether the share exists and the user "ftp" may reach it; a failed
    // lookup is logged and answers false. Records no error code.
    bool IsFTPShare(const char *share);

private:
    // The share checks of a "set" on the record about to be stored.
    bool CheckChrootShare(const QARN_FTP_CONF &conf);
};

// Runs before every security "set".
void PrepareSecuritySet();
