/*
 * Implements the non-template half of the handler base: one error code that starts at 0, is filled
 * by a failing step and is read when the failure is reported. RunRead and RunWrite call the Report
 * methods after their steps return, so a step should call SetError before it returns false.
 */
#include "module/handler.h"

ServiceHandler::ServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response)
    : request(request), response(response), version(1), errorCode(0)
{
}

ServiceHandler::ServiceHandler(QARN::APIRequest *request, QARN::APIResponse *response,
                               int version)
    : request(request), response(response), version(version), errorCode(0)
{
}

ServiceHandler::~ServiceHandler() {}

void ServiceHandler::SetError(int code)
{
    // 0 stands for no pending code: SetError(1903) followed by SetError(1902) leaves 1903.
    if (errorCode == 0) {
        errorCode = code;
    }
}

void ServiceHandler::ReportSuccess()
{
    response->SetSuccess(Json::Value());
}

void ServiceHandler::ReportSuccess(const Json::Value &data)
{
    response->SetSuccess(data);
}

void ServiceHandler::ReportError()
{
    // A step that failed without naming a code still answers 1902, so the host is not sent error
    // 0.
    if (errorCode == 0) {
        LogError("handler", 37, "There is no error setup");
        errorCode = kErrorOperationFailed;
    }
    response->SetError(errorCode, Json::Value());
}

void ServiceHandler::ReportError(Json::Value &data)
{
    if (errorCode == 0) {
        LogError("handler", 47, "There is no error setup");
        errorCode = kErrorOperationFailed;
    }
    response->SetError(errorCode, data);
}

// Json::FastWriter renders the one-line form of the request for the log.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void ServiceHandler::LogRequest(const char *source, int line)
{
    Json::FastWriter writer;
    LogError(source, line, "Request: %s", writer.write(request->GetParam("", Json::Value())).c_str());
}
#pragma GCC diagnostic pop
