// FTPChrootServiceHandler: the API "QARN.Core.VizoVuvo.FTP.ChrootUser":
// the users and groups that FTP confines to a directory.
//   load: every stored rule that parses, in stored order, as
//         {"name","type","path","path_exist"}, with "total".
//   save: replaces the stored rules with the request's "rules" in one save;
//         unknown accounts are dropped (logged), as are elements that are
//         not objects with text "name", "type" and "path" and rules that
//         cannot be built; a "rules" that is not an array is refused (1901)
//         and the stored rules stay as they were.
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
