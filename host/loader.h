// Loading a web-API module and calling one of its rows, as the device's
// web server does: dlopen, GetAPITable, look the row up, call its entry.
#pragma once

#include <json/value.h>
#include <string>

#include "platform/webapi.h"

// One row of a module's API table, as the host reads it.
struct HostTableRow {
    const char *api;
    int version;
    const char *method;
    void (*handler)(QARN::APIRequest *, QARN::APIResponse *);
};

class LoadedModule {
public:
    LoadedModule() = default;
    ~LoadedModule();
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    // Opens the module and takes its table; false with `error` set.
    bool Open(const std::string &path, std::string &error);
    const HostTableRow *Table() const { return table_; }

    // The row serving (api, version, method); null with `error` saying
    // which of the three is unknown.
    const HostTableRow *Find(const std::string &api, int version, const std::string &method,
                             std::string &error) const;

private:
    void *handle_ = nullptr;
    const HostTableRow *table_ = nullptr;
};

// The module's default location: beside the running host program, else
// where an installed host keeps it.
std::string DefaultModulePath();
// The directory of the running host program, with its final slash.
std::string HostProgramDir();

// The name of the function at `address`, demangled and without its
// parameter list, or "?" when unknown.
std::string FunctionName(const void *address);

// One answer as the host sends it: {"success":true,"data":...} or
// {"success":false,"error":{"code":N}}.
std::string AnswerText(const QARN::APIResponse &response);
std::string CompactJson(const Json::Value &value);
