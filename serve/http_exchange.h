// The parts of a connection's exchange that need no stream: the first line
// of a head that is refused unparsed, the Host rule, the refusal of a body
// that did not wholly arrive, the head of an answer's message, and the
// log line of a request that an exception ended.
#pragma once

#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <string>

#include "serve/routes.h"

namespace http_connection {

extern const char kUnknownException[];
extern const char kAnswerFailed[];

// The start of the first line of `data` (up to 64 bytes), and the method
// and target of such a line.
std::string FirstLineOf(const char *data, size_t size);
HttpRequest RequestLineOf(const std::string &line);

// RFC 9112, section 3.2: exactly one Host field, which HTTP/1.0 may leave
// out. Empty when `hosts` fields are sound, else what is wrong.
std::string HostFieldProblem(size_t hosts, bool http10);

// The answer to a body that did not arrive as its head framed it: over the
// cap (`error` body_limit), not within the body time limit (`timedOut`),
// malformed chunks, or the connection ended under it.
HttpAnswer BodyRefusal(const Router &router, const HttpRequest &head,
                       const boost::beast::error_code &error, bool timedOut, size_t cap,
                       double bodySeconds);

// The head of the HTTP/1.1 message of `answer`, written into `head` (whose
// storage a connection keeps between requests): the status line, the
// answer's fields, Content-Type, Connection where the connection closes
// (`close`) or an HTTP/1.0 client keeps it, and Content-Length. False when
// no body follows the head: a HEAD request (its Content-Length is still
// that of the body), and the statuses that have none (1xx, 204, 304). A
// field whose name is not a token or whose value holds a control byte is
// left out, so no text of an answer can end the head early; so are fields
// the head writes itself.
bool WriteResponseHead(const HttpAnswer &answer, bool close, bool http10, bool headRequest,
                       std::string &head);

// The router's answer on a worker thread, where an exception would end the
// whole pool: one thrown becomes a 500 answer (host code 5000) and a log line.
HttpAnswer AnswerOnWorker(const Router &router, const HttpRequest &request);

// One line on standard error for a request that an exception ended.
void LogFault(const char *what);

}  // namespace http_connection
