#include "host/dispatch.h"

#include <cerrno>
#include <cstdlib>

#include "host/json_text.h"
#include "sim/sim.h"

int HttpStatusOf(int hostCode)
{
    return hostCode / 10;
}

std::string HostErrorText(int hostCode, const std::string &message)
{
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(hostCode) +
           ",\"message\":" + CompactJson(Json::Value(message)) + "}}";
}

bool IsReadMethod(const std::string &method)
{
    return method == "get" || method == "load" || method == "list_ftp_share";
}

bool ParseVersion(const std::string &text, int &version)
{
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    version = static_cast<int>(strtol(text.c_str(), nullptr, 10));
    return true;
}

bool ParseParamsObject(const std::string &text, Json::Value &params, int &hostCode,
                       std::string &message)
{
    if (text.empty()) {
        params = Json::Value(Json::objectValue);
        return true;
    }
    Json::Value value;
    switch (ParseJsonText(text, value)) {
    case JsonStatus::TooDeep:
        hostCode = kHostTooDeep;
        message = "the parameters nest deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    case JsonStatus::NotJson:
        hostCode = kHostNotJson;
        message = "the parameters are not valid JSON";
        return false;
    case JsonStatus::Ok:
        break;
    }
    if (!value.isObject()) {
        hostCode = kHostNotObject;
        message = "the parameters must be a JSON object, such as {\"enable\":true}";
        return false;
    }
    params.swap(value);
    return true;
}

bool AddParamAssignment(const std::string &key, const std::string &text, Json::Value &params,
                        int &hostCode, std::string &message)
{
    if (key.empty()) {
        hostCode = kHostNotObject;
        message = "a parameter needs a name";
        return false;
    }
    Json::Value value;
    if (ParseParamValue(text, value) == JsonStatus::TooDeep) {
        hostCode = kHostTooDeep;
        message = "the value of \"" + key + "\" nests deeper than " +
                  std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    params[key] = value;
    return true;
}

CallResult Dispatcher::Call(const std::string &api, int version, const std::string &method,
                            const Json::Value &params)
{
    CallResult result;
    const HostTableRow *row = module_.Find(api, version, method, result.message);
    if (!row) {
        result.hostCode = kHostNotFound;
        result.answer = HostErrorText(result.hostCode, result.message);
        return result;
    }
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    {
        DeviceLockHold hold(lock_, !IsReadMethod(method));
        if (!hold.Held()) {
            result.hostCode = kHostLockFailed;
            result.message = "the device lock cannot be taken";
            result.answer = HostErrorText(result.hostCode, result.message);
            return result;
        }
        try {
            // One request: each store's stamp is checked once, and a
            // half-done commit is finished before anything is read.
            qarnsim::RequestScope scope;
            row->handler(&request, &response);
        } catch (...) {
            // The module lets exceptions of jsoncpp pass; one that reaches
            // the host is a fault of the module, never a crash of the host.
            result.hostCode = kHostModuleFault;
            result.message = "the module failed with an exception";
            result.answer = HostErrorText(result.hostCode, result.message);
            return result;
        }
    }
    if (response.AnswerCount() != 1) {
        result.hostCode = kHostModuleFault;
        result.message = "the module answered " + std::to_string(response.AnswerCount()) +
                         " times instead of once";
        result.answer = HostErrorText(result.hostCode, result.message);
        return result;
    }
    result.success = response.IsSuccess();
    result.moduleCode = response.ErrorCode();
    result.answer = AnswerText(response);
    return result;
}
