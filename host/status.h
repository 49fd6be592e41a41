// What GET /api/status answers: per service ("ftpd", "ftpd-ssl",
// "ftpd-pure", "sftp") its stored state, whether it runs and, in live
// mode, the daemon behind it.
#pragma once

#include <json/value.h>
#include <string>

// The answer's data; false with `message` set when the service states
// cannot be read. Called under the device lock, inside a request scope.
// Without `helpers`, the data leaves out the helpers (the collectors and
// the ban engine), whose status looks at every process of the machine.
bool ServiceStatusData(Json::Value &data, std::string &message, bool helpers = true);
