// FTPChrootServiceHandler: the API "QARN.Core.VizoVuvo.FTP.ChrootUser":
// the users and groups that FTP confines to a directory.
#pragma once

#include "module/handler.h"

class FTPChrootServiceHandler : public ServiceHandler {
public:
    FTPChrootServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response);

    void Load();
    void Save();

    // Lists every stored rule that parses, with whether its path exists.
    bool LoadRule(Json::Value &result);
    // Replaces the stored rules with the request's "rules".
    bool SaveRule(const Json::Value &params);
};
