#include "serve/http_exchange.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdio>

namespace http = boost::beast::http;

namespace http_connection {

namespace {

const size_t kFirstLineShown = 64;

std::string SecondsText(double seconds)
{
    char text[32];
    snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

}  // namespace

const char kUnknownException[] = "an exception of an unknown type";
const char kAnswerFailed[] = "the server failed while answering this request";

std::string FirstLineOf(const char *data, size_t size)
{
    std::string text(data, std::min(size, kFirstLineShown));
    return text.substr(0, text.find_first_of("\r\n"));
}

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
    if (error == http::error::body_limit) {
        return router.HostError(head, kHostTooLarge,
                                "the body is larger than " + std::to_string(cap) + " bytes");
    }
    if (timedOut) {
        return router.HostError(head, kHostPartialBody,
                                "the body did not wholly arrive within " +
                                    SecondsText(bodySeconds) + " s");
    }
    if (error.category() == http::make_error_code(http::error::bad_chunk).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        return router.HostError(head, kHostPartialBody, "the body's chunked encoding is malformed");
    }
    return router.HostError(head, kHostPartialBody,
                            "the connection ended before the whole body arrived");
}

std::unique_ptr<http::response<http::string_body>> ResponseOf(HttpAnswer &answer, bool close,
                                                              bool http10, bool headRequest)
{
    std::unique_ptr<http::response<http::string_body>> response(
        new http::response<http::string_body>(static_cast<http::status>(answer.status), 11));
    for (const auto &field : answer.headers) {
        response->insert(field.first, field.second);
    }
    if (!answer.contentType.empty()) {
        response->set(http::field::content_type, answer.contentType);
    }
    response->body().swap(answer.body);
    response->keep_alive(!close);
    if (!close && http10) {
        // An HTTP/1.0 client keeps the connection only when told so.
        response->set(http::field::connection, "keep-alive");
    }
    response->prepare_payload();
    if (headRequest) {
        response->body().clear();
    }
    return response;
}

HttpAnswer AnswerOnWorker(const Router &router, const HttpRequest &request)
{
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
