// One access line per HTTP request on standard error: the HTTP method, the
// API, version and method (or the path of another route), the HTTP status
// with the module's or the host's code, and the duration. Never the token,
// the query or the body.
#pragma once

#include <chrono>
#include <string>

struct AccessNote {
    std::chrono::steady_clock::time_point start;
    bool started = false;
    bool apiCall = false;  // api, version and method were read from the path
    std::string api;
    std::string version;
    std::string method;
    enum class Outcome { None, Success, ModuleError, HostError } outcome = Outcome::None;
    int code = 0;
};

// The note of the request that the calling thread is serving.
AccessNote &CurrentAccessNote();
// Starts a new note for a new request.
void BeginAccessNote();

// The access line for a request (without its end of line). Text from the
// request is cut to a sane length and non-printable bytes become '?'.
std::string AccessLine(const std::string &httpMethod, const std::string &path, int status,
                       const AccessNote &note, double milliseconds);
