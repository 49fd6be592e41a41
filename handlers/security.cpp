#include "handlers/security.h"

namespace {
const char kSource[] = "security";
}  // namespace

FTPSecurityServiceHandler::FTPSecurityServiceHandler(QARN::APIRequest *request,
                                                     QARN::APIResponse *response)
    : ServiceHandler(request, response)
{
}

void FTPSecurityServiceHandler::Get()
{
    RunRead(&FTPSecurityServiceHandler::GetData, kSource, 279);
}

void FTPSecurityServiceHandler::Set()
{
    RunWrite(&FTPSecurityServiceHandler::CheckData, &FTPSecurityServiceHandler::SetData, kSource,
             294);
}

void FTPSecurityServiceHandler::GetShare()
{
    RunRead(&FTPSecurityServiceHandler::GetShareData, kSource, 307);
}

void PrepareSecuritySet() {}

// The data steps are not built yet: they fail without a code, so the flow
// answers with the fallback error.
bool FTPSecurityServiceHandler::GetData(Json::Value &) { return false; }
bool FTPSecurityServiceHandler::CheckData(const Json::Value &) { return false; }
bool FTPSecurityServiceHandler::SetData(const Json::Value &) { return false; }
void FTPSecurityServiceHandler::LogChanges(QARN_FTP_CONF *, QARN_FTP_CONF *) {}
bool FTPSecurityServiceHandler::GetShareData(Json::Value &) { return false; }
bool FTPSecurityServiceHandler::IsFTPShare(const char *) { return false; }
