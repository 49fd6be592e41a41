// What every route of the HTTP host speaks, below the router and the route
// families it calls (serve/routes.h, serve/defence_routes.h,
// serve/activity_routes.h): a request and an answer apart from any HTTP
// library, the host error answer, the fields every answer carries, and the
// percent-decoding of paths and queries.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serve/access_log.h"
#include "serve/answer_stream.h"

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: the path and the query
    HttpFields headers;
    std::string body;
    std::string peer;  // the client's address
    // The first field of that name (case-insensitive), or null.
    const std::string *Header(const std::string &name) const;
    // PathOf(target), decoded at its first use and kept: a request's path
    // is asked for by several steps. Call ForgetPath after changing target.
    const std::string &Path() const;
    void ForgetPath() { pathKnown_ = false; }

private:
    mutable std::string path_;
    mutable bool pathKnown_ = false;
};

struct HttpAnswer {
    int status = 200;
    HttpFields headers;  // besides Content-Type and Content-Length
    std::string contentType;
    std::string body;
    AccessNote note;     // what the access line tells of the request
    // A body made while it is sent, in chunks (`body` stays empty).
    std::shared_ptr<AnswerStream> stream;
};

// Cache-Control, X-Content-Type-Options and Content-Security-Policy, which
// every answer carries.
void AddCommonHeaders(HttpAnswer &answer);

// The host error `code` (its HTTP status, the JSON error text) for a
// request whose head is `head` (its method and target; both may be empty);
// the access line names the API call when the path is one.
HttpAnswer HostErrorAnswer(const HttpRequest &head, int code, const std::string &message);

// Whether `path` (decoded) is /api or below it.
bool IsApiPath(const std::string &path);
// The decoded path of a target, without its query.
std::string PathOf(const std::string &target);
// The three parts of /api/API/VERSION/METHOD, each non-empty.
bool SplitCallPath(const std::string &path, std::string parts[3]);

// Percent-decoding of a path (`plusIsSpace` false) or a query field (true);
// a '%' without two hex digits stays as it is.
std::string PercentDecode(const std::string &text, bool plusIsSpace);
// The same into `decoded` (replacing what it held, keeping its storage).
void PercentDecodeInto(const char *text, size_t size, bool plusIsSpace, std::string &decoded);
// The fields of a query ("a=1&b=2") in their order, names and values
// percent-decoded; empty fields are passed over, a field without '=' has
// an empty value.
std::vector<std::pair<std::string, std::string>> QueryFields(const std::string &query);
