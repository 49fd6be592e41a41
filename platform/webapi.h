// The web administration server's side of a web-API module: the request
// and the response of one call, and the port check.
#pragma once

#include <json/value.h>
#include <string>

namespace QARN {

class APIRequest {
public:
    explicit APIRequest(const Json::Value &params);
    ~APIRequest();
    APIRequest(const APIRequest &) = delete;
    APIRequest &operator=(const APIRequest &) = delete;

    // The parameter `name`, or `defaultValue` when it is absent. The empty
    // name gives the whole parameter object.
    Json::Value GetParam(const std::string &name, const Json::Value &defaultValue) const;

private:
    struct Impl;
    Impl *impl_;
};

class APIResponse {
public:
    APIResponse();
    ~APIResponse();
    APIResponse(const APIResponse &) = delete;
    APIResponse &operator=(const APIResponse &) = delete;

    void SetSuccess(const Json::Value &data);
    void SetError(int code, const Json::Value &data);

    // What was recorded: the first answer counts; later ones are faults.
    // The response keeps the data in a compact form and builds the value
    // on the first Data(), so a large answer is never held twice.
    int AnswerCount() const;
    bool IsSuccess() const;
    int ErrorCode() const;
    const Json::Value &Data() const;
    // The host's side: appends the data as compact JSON text (what
    // jsoncpp's compact writer gives for Data()), rendered from the compact
    // form without building the value.
    void AppendDataText(std::string &out) const;

private:
    struct Impl;
    Impl *impl_;
};

}  // namespace QARN

namespace WebUtils {
// Non-zero when a port of first..last is held by a service other than
// `service`.
int IsPortConflict(const char *service, int first, int last);
}  // namespace WebUtils
