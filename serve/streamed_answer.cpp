// Framing of streamed answers (see streamed_answer.h).
#include "serve/streamed_answer.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <sstream>

namespace http = boost::beast::http;

namespace http_connection {

// The fields go in with insert, which keeps repeated names, while set replaces an earlier value.
// Only head.base() is written, the header without a body, as the body follows through
// AppendFramed.
std::string StreamedHead(const HttpAnswer &answer, bool close, bool http10)
{
    http::response<http::empty_body> head(static_cast<http::status>(answer.status), 11);
    for (const auto &field : answer.headers) {
        head.insert(field.first, field.second);
    }
    if (!answer.contentType.empty()) {
        head.set(http::field::content_type, answer.contentType);
    }
    if (http10) {
        // HTTP/1.0 knows no chunks: the end of the connection ends the body.
        head.set(http::field::connection, "close");
    } else {
        head.chunked(true);
        head.keep_alive(!close);
    }
    std::ostringstream text;
    text << head.base();
    return text.str();
}

void AppendFramed(std::string &out, const std::string &piece, bool last, bool http10)
{
    if (http10) {
        out += piece;
        return;
    }
    if (!piece.empty()) {
        char size[24];
        snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        out += size;
        out += piece;
        out += "\r\n";
    }
    if (last) {
        out += "0\r\n\r\n";
    }
}

}  // namespace http_connection
