#include "handlers/ftp.h"

namespace {
const char kSource[] = "ftp";
}  // namespace

FTPServiceHandler::FTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response)
    : ServiceHandler(request, response)
{
}

FTPServiceHandler::FTPServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response,
                                     int version)
    : ServiceHandler(request, response, version)
{
}

void FTPServiceHandler::Get()
{
    RunRead(&FTPServiceHandler::GetData, kSource, 697);
}

void FTPServiceHandler::Set()
{
    RunWrite(&FTPServiceHandler::CheckData, &FTPServiceHandler::SetData, kSource, 712);
}

// The data steps are not built yet: they fail without a code, so the flow
// answers with the fallback error.
bool FTPServiceHandler::GetData(Json::Value &) { return false; }
void FTPServiceHandler::GetCustomPortConf(Json::Value &, const QARN_FTP_CONF &) {}
bool FTPServiceHandler::GetExtIP(char *, int) { return false; }
bool FTPServiceHandler::CheckData(const Json::Value &) { return false; }
bool FTPServiceHandler::SetData(const Json::Value &) { return false; }
void FTPServiceHandler::SetCustomPortConf(const Json::Value &, const QARN_FTP_CONF &,
                                          QARN_FTP_CONF &, bool &)
{
}
void FTPServiceHandler::LogChanges(int, int, const QARN_FTP_CONF *, const QARN_FTP_CONF *) {}
