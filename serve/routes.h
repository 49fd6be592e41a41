// The HTTP host's routes, apart from any HTTP library: a request (method,
// target, header fields, body) in, an answer (status, header fields, body)
// out. The server calls RefuseHead once the head has arrived, and Answer
// only for a request that passed it and whose whole body arrived.
#pragma once

#include <cstddef>
#include <string>

#include "host/dispatch.h"
#include "host/loader.h"
#include "serve/route_types.h"
#include "serve/serve_static.h"

class ServeMetrics;

// Body caps: 1 MiB, except the chroot rule save, which takes whole rule sets.
const size_t kBodyCap = 1024 * 1024;
const size_t kChrootSaveBodyCap = 32 * 1024 * 1024;

class Router {
public:
    // With `metrics`, the router counts what it answers and serves
    // /metrics (with the token), /healthz and /readyz. `monitoringOnly`:
    // the router of the monitoring listener, which serves only those three,
    // none with the token.
    Router(const LoadedModule &module, Dispatcher &dispatcher, const WebFolder &web,
           const std::string &token, ServeMetrics *metrics = nullptr,
           bool monitoringOnly = false);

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
    // The same appended to `line` (a connection's own, kept between requests).
    void AppendAccessLineOf(std::string &line, const HttpRequest &head, int status,
                            const AccessNote &note, double milliseconds) const;

    // What the metrics count of each answer sent and each connection.
    void NoteAnswered(const HttpRequest &head, int status, const AccessNote &note,
                      double milliseconds) const;
    void NoteConnection(bool opened) const;

private:
    // `wouldWait` given: the call is made only when it need not wait, and
    // is set when it was not made.
    HttpAnswer ApiCall(const HttpRequest &request, const std::string &path,
                       const std::string &query, bool *wouldWait = nullptr) const;
    HttpAnswer Table() const;
    HttpAnswer Status(const HttpRequest &request) const;
    HttpAnswer File(const std::string &relative, const HttpRequest *request = nullptr) const;
    HttpAnswer Monitoring(const HttpRequest &request, const std::string &path) const;

    const LoadedModule &module_;
    Dispatcher &dispatcher_;
    const WebFolder &web_;
    const std::string &token_;
    std::string tableBody_;  // the module's table, rendered once
    ServeMetrics *metrics_;
    bool monitoringOnly_;
};
