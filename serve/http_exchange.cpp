/*
 * Turns raw request bytes into the little that a refusal needs, and an answer into the head that
 * goes on the wire, without touching a socket. The functions keep no state between calls; what
 * they need comes in as arguments. Refusals are built through the router's HostError, and field
 * names and values from an answer pass IsToken and IsFieldValue before they reach the head. A
 * fault while answering is logged here and turned into an answer, so the caller gets one in either
 * case.
 */
#include "serve/http_exchange.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace http = boost::beast::http;

namespace http_connection {

namespace {

const size_t kFirstLineShown = 64;

// Fills the buffer from its end, since the lowest digit comes first: 305 puts '5', '0', '3' at
// indexes 23, 22, 21 and appends the three bytes from 21. The do-while makes 0 come out as "0".
void AppendDecimal(std::string &text, unsigned long long number)
{
    char digits[24];
    size_t start = sizeof(digits);
    do {
        digits[--start] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && start > 0);
    text.append(digits + start, sizeof(digits) - start);
}

// Content-Length, Transfer-Encoding, Connection and (with `typed`)
// Content-Type: the fields the head writes itself.
bool WrittenByHead(const std::string &name, bool typed)
{
    // The first letter decides which names are compared, so a field starting with any other letter
    // costs no strcasecmp.
    switch (name.empty() ? '\0' : name[0]) {
    case 'c':
    case 'C':
        return strcasecmp(name.c_str(), "Content-Length") == 0 ||
               strcasecmp(name.c_str(), "Connection") == 0 ||
               (typed && strcasecmp(name.c_str(), "Content-Type") == 0);
    case 't':
    case 'T':
        return strcasecmp(name.c_str(), "Transfer-Encoding") == 0;
    default:
        return false;
    }
}

// RFC 9110, section 5.6.2.
bool IsToken(const std::string &name)
{
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // strchr also finds the terminating NUL of its string, so without the test for '\0' a NUL
        // byte would pass as a token character.
        if (!alphanumeric && (c == '\0' || !strchr("!#$%&'*+-.^_`|~", c))) {
            return false;
        }
    }
    return true;
}

// Visible bytes, spaces and tabs only: never CR, LF or NUL.
bool IsFieldValue(const std::string &value)
{
    for (char c : value) {
        // Where char is signed, a byte from 0x80 up would be negative and fail the test below
        // 0x20; the cast lets such bytes pass.
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            return false;
        }
    }
    return true;
}

// Checks nothing itself: the caller must have validated both strings, or a line break in them
// would end the field early.
void AppendField(std::string &head, const std::string &name, const std::string &value)
{
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
}

std::string SecondsText(double seconds)
{
    char text[32];
    // %g drops trailing zeros: 30.0 gives "30" and 2.5 gives "2.5".
    snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

}  // namespace

const char kUnknownException[] = "an exception of an unknown type";
// Goes to the client in place of the exception's own text, which is only logged.
const char kAnswerFailed[] = "the server failed while answering this request";

// Looks at no more than kFirstLineShown bytes; a line without CR or LF among them is returned cut
// at that length.
std::string FirstLineOf(const char *data, size_t size)
{
    std::string text(data, std::min(size, kFirstLineShown));
    return text.substr(0, text.find_first_of("\r\n"));
}

// For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 bytes from 4. Without a
// second space the target runs to the end; without any, method and target are left unset.
HttpRequest RequestLineOf(const std::string &line)
{
    HttpRequest request;
    size_t space = line.find(' ');
    if (space != std::string::npos) {
        request.method = line.substr(0, space);
        size_t next = line.find(' ', space + 1);
        request.target = line.substr(space + 1, next == std::string::npos
                                                    ? std::string::npos
                                                    : next - space - 1);
    }
    return request;
}

// An empty result means no problem. Only HTTP/1.0 may omit the field, but repeated ones are
// refused in both versions.
std::string HostFieldProblem(size_t hosts, bool http10)
{
    if (hosts == 0 && !http10) {
        return "the request has no Host field; send one";
    }
    if (hosts > 1) {
        return "the request has " + std::to_string(hosts) + " Host fields; send one";
    }
    return "";
}

HttpAnswer BodyRefusal(const Router &router, const HttpRequest &head,
                       const boost::beast::error_code &error, bool timedOut, size_t cap,
                       double bodySeconds)
{
    // Tested first because body_limit belongs to the same error category as bad_chunk and would
    // otherwise be reported below as malformed chunking.
    if (error == http::error::body_limit) {
        return router.HostError(head, kHostTooLarge,
                                "the body is larger than " + std::to_string(cap) + " bytes");
    }
    if (timedOut) {
        return router.HostError(head, kHostPartialBody,
                                "the body did not wholly arrive within " +
                                    SecondsText(bodySeconds) + " s");
    }
    // Compares categories, so any other parser error counts as malformed. The two excluded codes
    // share the category but mean that the bytes ended early, as a socket error does.
    if (error.category() == http::make_error_code(http::error::bad_chunk).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        return router.HostError(head, kHostPartialBody, "the body's chunked encoding is malformed");
    }
    return router.HostError(head, kHostPartialBody,
                            "the connection ended before the whole body arrived");
}

// Returns whether the body is to be sent after the head.
bool WriteResponseHead(const HttpAnswer &answer, bool close, bool http10, bool headRequest,
                       std::string &head)
{
    const int status = answer.status;
    const bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;
    head.clear();
    head += "HTTP/1.1 ";
    AppendDecimal(head, static_cast<unsigned long long>(status));
    head += ' ';
    boost::beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const auto &field : answer.headers) {
        // A field that fails a check is dropped silently, so a CR or LF in a value cannot begin
        // another field. Content-Type is taken from the headers only when contentType is empty,
        // which prevents sending it twice.
        if (!IsToken(field.first) || !IsFieldValue(field.second) ||
            WrittenByHead(field.first, !answer.contentType.empty())) {
            continue;
        }
        AppendField(head, field.first, field.second);
    }
    if (!answer.contentType.empty() && IsFieldValue(answer.contentType)) {
        AppendField(head, "Content-Type", answer.contentType);
    }
    if (close) {
        head += "Connection: close\r\n";
    } else if (http10) {
        // An HTTP/1.0 client keeps the connection only when told so.
        head += "Connection: keep-alive\r\n";
    }
    // A HEAD request still gets the length of the body it is not sent; the statuses without a body
    // get no length at all.
    if (!noBody) {
        head += "Content-Length: ";
        AppendDecimal(head, answer.body.size());
        head += "\r\n";
    }
    head += "\r\n";
    return !noBody && !headRequest;
}

HttpAnswer AnswerOnWorker(const Router &router, const HttpRequest &request)
{
    // The outer try covers what runs after the inner one has caught: building the HostError answer
    // can itself throw, for example when memory is short.
    try {
        try {
            return router.Answer(request);
        } catch (const std::exception &failure) {
            LogFault(failure.what());
        } catch (...) {
            LogFault(kUnknownException);
        }
        return router.HostError(request, kHostModuleFault, kAnswerFailed);
    } catch (...) {
        HttpAnswer answer;  // an empty 500, the best left
        answer.status = 500;
        return answer;
    }
}

void LogFault(const char *what)
{
    fprintf(stderr,
            "qarn-webapi: a request failed inside the server (%s); its connection is closed\n",
            what);
}

}  // namespace http_connection
