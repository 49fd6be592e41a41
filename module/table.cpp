#include "module/table.h"

#include "handlers/chroot.h"
#include "handlers/ftp.h"
#include "handlers/security.h"
#include "handlers/sftp.h"

namespace {
const char kFtpApi[] = "QARN.Core.VizoVuvo.FTP";
const char kSecurityApi[] = "QARN.Core.VizoVuvo.FTP.Security";
const char kChrootApi[] = "QARN.Core.VizoVuvo.FTP.ChrootUser";
const char kSftpApi[] = "QARN.Core.VizoVuvo.FTP.SFTP";
}  // namespace

extern "C" {

const APITableEntry gTable[] = {
    {kFtpApi, 1, "get", FTPGet},
    {kFtpApi, 1, "set", FTPSet},
    {kFtpApi, 2, "get", FTPGetV2},
    {kFtpApi, 2, "set", FTPSetV2},
    {kFtpApi, 3, "get", FTPGetV3},
    {kFtpApi, 3, "set", FTPSetV3},
    {kSecurityApi, 1, "get", FTPSecurityGet},
    {kSecurityApi, 1, "set", FTPSecuritySet},
    {kSecurityApi, 1, "list_ftp_share", FTPSecurityShareGet},
    {kChrootApi, 2, "load", FTPChrootUserLoad},
    {kChrootApi, 2, "save", FTPChrootUserSave},
    {kSftpApi, 1, "get", SFTPGet},
    {kSftpApi, 1, "set", SFTPSet},
    {nullptr, 0, nullptr, nullptr},
};

const APITableEntry *GetAPITable()
{
    return gTable;
}

}  // extern "C"

void FTPGet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPServiceHandler handler(request, response);
    handler.Get();
}

void FTPSet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPServiceHandler handler(request, response);
    handler.Set();
}

void FTPGetV2(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPServiceHandler handler(request, response, 2);
    handler.Get();
}

void FTPSetV2(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPServiceHandler handler(request, response, 2);
    handler.Set();
}

void FTPGetV3(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPServiceHandler handler(request, response, 3);
    handler.Get();
}

void FTPSetV3(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPServiceHandler handler(request, response, 3);
    handler.Set();
}

void FTPSecurityGet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPSecurityServiceHandler handler(request, response);
    handler.Get();
}

void FTPSecuritySet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    PrepareSecuritySet();
    FTPSecurityServiceHandler handler(request, response);
    handler.Set();
}

void FTPSecurityShareGet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPSecurityServiceHandler handler(request, response);
    handler.GetShare();
}

void FTPChrootUserLoad(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPChrootServiceHandler handler(request, response);
    handler.Load();
}

void FTPChrootUserSave(QARN::APIRequest *request, QARN::APIResponse *response)
{
    FTPChrootServiceHandler handler(request, response);
    handler.Save();
}

void SFTPGet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    SFTPServiceHandler handler(request, response);
    handler.Get();
}

void SFTPSet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    SFTPServiceHandler handler(request, response);
    handler.Set();
}
