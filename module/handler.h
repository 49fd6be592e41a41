// ServiceHandler: the base of every request handler. It holds the host's
// request and response, the API version and the pending error code, and
// reports the outcome to the host exactly once. The two request flows that
// every handler runs are here too:
//   read flow:  result step -> success with the result, or error
//   write flow: check step, then apply step only when the check passed
//               -> success with null, or error
// On failure the flow logs the request's parameters after the report.
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include "module/log.h"
#include "platform/webapi.h"

// Error codes sent to the host.
enum ErrorCode {
    kErrorBadParameter = 1901,
    kErrorOperationFailed = 1902,
    kErrorFtpPortConflict = 1903,
    kErrorFtpPassivePortConflict = 1904,
    kErrorShareNotFtpAccessible = 1905,
    kErrorSftpPortConflict = 1951,
};

class ServiceHandler {
public:
    ServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response);
    ServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response, int version);
    ~ServiceHandler();

    // Records `code` unless a code is already pending: the first one wins.
    void SetError(int code);
    void ReportSuccess();
    void ReportSuccess(const Json::Value &data);
    void ReportError();
    void ReportError(Json::Value &data);

    int Version() const { return version; }
    int PendingError() const { return errorCode; }

protected:
    // The read flow: `step` fills the result; `source` and `line` place the
    // request log line of a failure.
    template <class Handler>
    void RunRead(bool (Handler::*step)(Json::Value &), const char *source, int line);

    // The write flow: `check`, then `apply` only when `check` passed; a
    // null `apply` leaves `check` as the only step.
    template <class Handler>
    void RunWrite(bool (Handler::*check)(const Json::Value &),
                  bool (Handler::*apply)(const Json::Value &), const char *source, int line);
    // The write flow with a single step.
    template <class Handler>
    void RunWrite(bool (Handler::*step)(const Json::Value &), const char *source, int line)
    {
        RunWrite(step, static_cast<bool (Handler::*)(const Json::Value &)>(nullptr), source, line);
    }

    QARN::APIRequest *request;
    QARN::APIResponse *response;
    int version;
    int errorCode;

private:
    void LogRequest(const char *source, int line);
};

template <class Handler>
void ServiceHandler::RunRead(bool (Handler::*step)(Json::Value &), const char *source, int line)
{
    Json::Value result;
    Handler &self = static_cast<Handler &>(*this);
    if ((self.*step)(result)) {
        ReportSuccess(result);
        return;
    }
    ReportError();
    LogRequest(source, line);
}

template <class Handler>
void ServiceHandler::RunWrite(bool (Handler::*check)(const Json::Value &),
                              bool (Handler::*apply)(const Json::Value &), const char *source,
                              int line)
{
    Json::Value params;
    params = request->GetParam("", Json::Value());
    Handler &self = static_cast<Handler &>(*this);
    bool passed = (self.*check)(params);
    if (passed && apply) {
        passed = (self.*apply)(params);
    }
    if (passed) {
        ReportSuccess();
        return;
    }
    ReportError();
    LogRequest(source, line);
}
