// The HTTP host's routes, apart from any HTTP library: a request (method,
// target, header fields, body) in, an answer (status, header fields, body)
// out. The server calls RefuseHead once the head has arrived, and Answer
// only for a request that passed it and whose whole body arrived.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "serve/access_log.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "serve/serve_static.h"

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: the path and the query
    HttpFields headers;
    std::string body;
    std::string peer;  // the client's address
    // The first field of that name (case-insensitive), or null.
    const std::string *Header(const std::string &name) const;
};

struct HttpAnswer {
    int status = 200;
    HttpFields headers;  // besides Content-Type and Content-Length
    std::string contentType;
    std::string body;
    AccessNote note;     // what the access line tells of the request
};

// Body caps: 1 MiB, except the chroot rule save, which takes whole rule sets.
const size_t kBodyCap = 1024 * 1024;
const size_t kChrootSaveBodyCap = 32 * 1024 * 1024;

class Router {
public:
    Router(const LoadedModule &module, Dispatcher &dispatcher, const WebFolder &web,
           const std::string &token);

    // The largest body the route of `target` takes.
    size_t BodyCap(const std::string &target) const;
    // The checks that need only the head: the token, the method, the
    // announced body length (`contentLength` < 0: not announced), and a
    // route that cannot take the request whatever its body (an unknown
    // module row, a version that is not a number, a static path with a
    // method other than GET and HEAD). True with `answer` set when the
    // request is refused before its body is read (and before any
    // `100 Continue`).
    bool RefuseHead(const HttpRequest &head, long long contentLength, HttpAnswer &answer) const;
    // The answer to a whole request that RefuseHead let through. The server
    // runs it on a worker thread, unless AnswersAtOnce says it never blocks.
    HttpAnswer Answer(const HttpRequest &request) const;
    // Whether Answer(request) never waits (on the device lock, the module,
    // a store): then the server answers on the thread that read the
    // request. Only the module's table, the OpenAPI text and the static
    // files are; every other route, and every route added to Answer, runs
    // on a worker.
    bool AnswersAtOnce(const HttpRequest &request) const;
    // A module read with a small body, answered here when it need not
    // wait (Dispatcher::Wait::No): true with `answer` set; false when the
    // request must go to a worker (then nothing was called).
    bool AnswerWithoutWaiting(const HttpRequest &request, HttpAnswer &answer) const;

    // Answers the server gives without a route: a host error for a request
    // whose head is `head` (its method and target; both may be empty), and
    // one for a head that does not parse, of which `firstLine` is the start.
    HttpAnswer HostError(const HttpRequest &head, int code, const std::string &message) const;
    HttpAnswer BadHead(const std::string &firstLine, int code, const std::string &message) const;

    // After an exchange whose request body or answer was large, once both
    // are freed: gives the freed memory back to the system.
    static void ReleaseMemory(size_t requestBytes, size_t answerBytes);

    // The access line of an answered request (without the end of line). A
    // client that puts the token into the path finds it as "[token]".
    std::string AccessLineOf(const HttpRequest &head, const HttpAnswer &answer,
                             double milliseconds) const;

private:
    // `wouldWait` given: the call is made only when it need not wait, and
    // is set when it was not made.
    HttpAnswer ApiCall(const HttpRequest &request, const std::string &path,
                       const std::string &query, bool *wouldWait = nullptr) const;
    HttpAnswer Table() const;
    HttpAnswer Status(const HttpRequest &request) const;
    HttpAnswer File(const std::string &relative) const;
    // The defence routes (serve/defence_routes.cpp).
    HttpAnswer Defence(const HttpRequest &request, const std::string &path) const;
    // The key login routes (serve/keys_routes.cpp).
    HttpAnswer Keys(const HttpRequest &request, const std::string &path) const;

    const LoadedModule &module_;
    Dispatcher &dispatcher_;
    const WebFolder &web_;
    const std::string &token_;
    std::string tableBody_;  // the module's table, rendered once
};

// The defence routes: /api/defence, /api/bans and /api/bans/ADDRESS, the
// methods each takes, and those as an Allow field value.
bool IsDefencePath(const std::string &path);
bool DefenceMethodAllowed(const std::string &path, const std::string &method);
std::string DefenceAllowedMethods(const std::string &path);
// The key login routes: /api/accounts..., /api/sftp/authorities...,
// /api/sftp/revoked..., the methods each takes and those as an Allow value.
bool IsKeysPath(const std::string &path);
bool KeysMethodAllowed(const std::string &path, const std::string &method);
std::string KeysAllowedMethods(const std::string &path);

// Percent-decoding of a path (`plusIsSpace` false) or a query field (true);
// a '%' without two hex digits stays as it is.
std::string PercentDecode(const std::string &text, bool plusIsSpace);
// The fields of a query ("a=1&b=2") in their order, names and values
// percent-decoded; empty fields are passed over, a field without '=' has
// an empty value.
std::vector<std::pair<std::string, std::string>> QueryFields(const std::string &query);
