/*
 * Opens a shared library, takes the API table it hands over and searches that table for the row
 * serving a request. Rows are pointers into the module's own table, so they must not be used after
 * the LoadedModule that found them is gone: its destructor closes the library. Free functions
 * beside it pick the module's path, name a function from its address, and turn responses and JSON
 * values into one-line text.
 */
#include "host/loader.h"

#include <climits>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <json/writer.h>
#include <memory>
#include <sstream>
#include <unistd.h>

LoadedModule::~LoadedModule()
{
    if (handle_) {
        dlclose(handle_);
    }
}

bool LoadedModule::Open(const std::string &path, std::string &error)
{
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load and not a
    // later call. RTLD_LOCAL keeps its symbols out of the lookups of other libraries.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror may return null, which must not be added to a std::string.
        const char *reason = dlerror();
        error = "cannot load the module " + path + ": " + (reason ? reason : "unknown error");
        return false;
    }
    using GetTable = const HostTableRow *(*)();
    GetTable getTable = reinterpret_cast<GetTable>(dlsym(handle_, "GetAPITable"));
    if (!getTable) {
        error = "the module " + path + " exports no GetAPITable";
        return false;
    }
    table_ = getTable();
    // The handle stays set on this failure and the one above; the destructor closes it.
    if (!table_) {
        error = "the module " + path + " returned no API table";
        return false;
    }
    return true;
}

const HostTableRow *LoadedModule::Find(const std::string &api, int version,
                                       const std::string &method, std::string &error) const
{
    // The method and the version first: they are short, and tell most
    // rows apart.
    for (const HostTableRow *row = table_; row && row->api; ++row) {
        if (row->version == version && method == row->method && api == row->api) {
            return row;
        }
    }
    // Reached only on a miss, to find which part is unknown. With a single row ("A", 1, "get"), a
    // search for ("A", 2, "get") sets apiKnown alone and reports the version.
    bool apiKnown = false;
    bool versionKnown = false;
    for (const HostTableRow *row = table_; row && row->api; ++row) {
        if (api != row->api) {
            continue;
        }
        apiKnown = true;
        if (row->version != version) {
            continue;
        }
        versionKnown = true;
        if (method == row->method) {
            return row;
        }
    }
    if (!apiKnown) {
        error = "the module has no API \"" + api + "\"";
    } else if (!versionKnown) {
        error = "the API \"" + api + "\" has no version " + std::to_string(version);
    } else {
        error = "the API \"" + api + "\" version " + std::to_string(version) +
                " has no method \"" + method + "\"";
    }
    return nullptr;
}

std::string HostProgramDir()
{
    char self[PATH_MAX];
    // readlink writes no final zero; the byte held back leaves room for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return "";
    }
    self[length] = '\0';
    std::string path(self);
    // "/opt/bin/host" gives "/opt/bin/".
    return path.substr(0, path.rfind('/') + 1);
}

std::string DefaultModulePath()
{
    const char kName[] = "QARN.Core.VizoVuvo.FTP.so";
    std::string dir = HostProgramDir();
    if (dir.empty()) {
        return kName;
    }
    std::string beside = dir + kName;
#ifdef QARN_MODULE_FROM_BINDIR
    // An installed host keeps the module in its library directory.
    std::string installed = dir + QARN_MODULE_FROM_BINDIR;
    if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) {
        return installed;
    }
#endif
    return beside;
}

std::string FunctionName(const void *address)
{
    Dl_info info;
    // dladdr can succeed with no symbol found, and dli_sname is null then.
    if (!dladdr(address, &info) || !info.dli_sname) {
        return "?";
    }
    int status = 0;
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // A plain C symbol does not demangle and keeps its raw name.
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    free(demangled);
    size_t paren = name.find('(');
    return paren == std::string::npos ? name : name.substr(0, paren);
}

std::string AnswerText(const QARN::APIResponse &response)
{
    if (response.IsSuccess()) {
        std::string text = "{\"success\":true,\"data\":";
        response.AppendDataText(text);
        text += '}';
        return text;
    }
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(response.ErrorCode()) +
           "}}";
}

std::string CompactJson(const Json::Value &value)
{
    // One writer per thread: making a builder and its writer costs more
    // than writing a small value.
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    thread_local std::ostringstream out;
    // The stream is reused: without this, each text would follow the earlier ones.
    out.str(std::string());
    out.clear();
    writer->write(value, &out);
    return out.str();
}
