#include "handlers/chroot.h"

namespace {
const char kSource[] = "chroot";
}  // namespace

FTPChrootServiceHandler::FTPChrootServiceHandler(QARN::APIRequest *request,
                                                 QARN::APIResponse *response)
    : ServiceHandler(request, response)
{
}

void FTPChrootServiceHandler::Load()
{
    RunRead(&FTPChrootServiceHandler::LoadRule, kSource, 200);
}

void FTPChrootServiceHandler::Save()
{
    RunWrite(&FTPChrootServiceHandler::SaveRule, kSource, 215);
}

// The data steps are not built yet: they fail without a code, so the flow
// answers with the fallback error.
bool FTPChrootServiceHandler::LoadRule(Json::Value &) { return false; }
bool FTPChrootServiceHandler::SaveRule(const Json::Value &) { return false; }
