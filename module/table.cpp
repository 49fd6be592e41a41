/*
 * Connects the host's table of API name, version and method to the handler classes. The host gets
 * the table from GetAPITable and calls the function in the matching row. That function picks a
 * handler class, one of its flows and a version at compile time through Serve or ServeVersion, and
 * the flow writes the answer into the response.
 */
#include "module/table.h"

#include "handlers/chroot.h"
#include "handlers/ftp.h"
#include "handlers/security.h"
#include "handlers/sftp.h"

namespace {
// Rows of the table point at these arrays, which have static storage, so the pointers stay valid
// as long as the module is loaded.
const char kFtpApi[] = "QARN.Core.VizoVuvo.FTP";
const char kSecurityApi[] = "QARN.Core.VizoVuvo.FTP.Security";
const char kChrootApi[] = "QARN.Core.VizoVuvo.FTP.ChrootUser";
const char kSftpApi[] = "QARN.Core.VizoVuvo.FTP.SFTP";
// Builds the row's handler on the stack, runs one flow on it and destroys it.
template <class Handler, void (Handler::*Flow)()>
void Serve(QARN::APIRequest *request, QARN::APIResponse *response)
{
    // The constructor without a version sets 1, so a flow started here sees Version() as 1.
    Handler handler(request, response);
    (handler.*Flow)();
}

// Version is a template argument, so one flow can serve several rows: FTPGet, FTPGetV2 and
// FTPGetV3 all run the same Get, which can tell them apart by Version() being 1, 2 or 3.
template <class Handler, void (Handler::*Flow)(), int Version>
void ServeVersion(QARN::APIRequest *request, QARN::APIResponse *response)
{
    Handler handler(request, response, Version);
    (handler.*Flow)();
}

}  // namespace

extern "C" {

// A const array is local to its file by default; the extern declaration in the header is what
// exports it. The last row has null pointers and marks the end, so new rows go above it. The
// version column doesn't reach the handler by itself: the chroot rows say 2, but their functions
// use Serve, so Version() is 1 there.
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
    Serve<FTPServiceHandler, &FTPServiceHandler::Get>(request, response);
}

void FTPSet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    Serve<FTPServiceHandler, &FTPServiceHandler::Set>(request, response);
}

void FTPGetV2(QARN::APIRequest *request, QARN::APIResponse *response)
{
    ServeVersion<FTPServiceHandler, &FTPServiceHandler::Get, 2>(request, response);
}

void FTPSetV2(QARN::APIRequest *request, QARN::APIResponse *response)
{
    ServeVersion<FTPServiceHandler, &FTPServiceHandler::Set, 2>(request, response);
}

void FTPGetV3(QARN::APIRequest *request, QARN::APIResponse *response)
{
    ServeVersion<FTPServiceHandler, &FTPServiceHandler::Get, 3>(request, response);
}

void FTPSetV3(QARN::APIRequest *request, QARN::APIResponse *response)
{
    ServeVersion<FTPServiceHandler, &FTPServiceHandler::Set, 3>(request, response);
}

void FTPSecurityGet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    Serve<FTPSecurityServiceHandler, &FTPSecurityServiceHandler::Get>(request, response);
}

void FTPSecuritySet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    // Runs before the handler exists, and so before the flow reads the request's parameters.
    PrepareSecuritySet();
    Serve<FTPSecurityServiceHandler, &FTPSecurityServiceHandler::Set>(request, response);
}

void FTPSecurityShareGet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    Serve<FTPSecurityServiceHandler, &FTPSecurityServiceHandler::GetShare>(request, response);
}

void FTPChrootUserLoad(QARN::APIRequest *request, QARN::APIResponse *response)
{
    Serve<FTPChrootServiceHandler, &FTPChrootServiceHandler::Load>(request, response);
}

void FTPChrootUserSave(QARN::APIRequest *request, QARN::APIResponse *response)
{
    Serve<FTPChrootServiceHandler, &FTPChrootServiceHandler::Save>(request, response);
}

void SFTPGet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    Serve<SFTPServiceHandler, &SFTPServiceHandler::Get>(request, response);
}

void SFTPSet(QARN::APIRequest *request, QARN::APIResponse *response)
{
    Serve<SFTPServiceHandler, &SFTPServiceHandler::Set>(request, response);
}
