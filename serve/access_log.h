// One access line per HTTP request on standard error: the HTTP method, the
// API, version and method (or the path of another route), the HTTP status
// with the module's or the host's code, and the duration. Never the token,
// a header, the query or the body.
#pragma once

#include <string>

struct AccessNote {
    bool apiCall = false;  // api, version and method were read from the path
    std::string api;
    std::string version;
    std::string method;
    bool unparsed = false;     // the head did not parse
    std::string unparsedLine;  // then: the start of its first line
    enum class Outcome { None, Success, ModuleError, HostError } outcome = Outcome::None;
    int code = 0;
};

// Text from a request as one word of the access line: bytes other than
// printable ASCII, and the backslash and the double quote, as \xHH; cut
// after `limit` bytes with "..." appended; "-" for an empty text.
std::string AccessWord(const std::string &text, size_t limit);

// The access line for a request (without its end of line). A head that did
// not parse shows as `unparsed "START"`, START being at most 32 bytes of
// its first line: too short to hold a whole token.
std::string AccessLine(const std::string &httpMethod, const std::string &path, int status,
                       const AccessNote &note, double milliseconds);
// The same appended to `line`, which a connection keeps from one request
// to the next.
void AppendAccessLine(std::string &line, const std::string &httpMethod, const std::string &path,
                      int status, const AccessNote &note, double milliseconds);
