// The framing of an answer whose body is made while it is sent
// (serve/answer_stream.h): HTTP/1.1 chunked transfer coding, or for an
// HTTP/1.0 client a body that ends with the connection.
#pragma once

#include <string>

#include "serve/route_types.h"

namespace http_connection {

// The bytes that one piece of a streamed body is written in.
const size_t kStreamPieceBytes = 64 * 1024;

// The head of a streamed answer: its status, its fields and, for HTTP/1.1,
// Transfer-Encoding: chunked; no Content-Length. `close` says whether the
// connection closes after it (always for HTTP/1.0).
std::string StreamedHead(const HttpAnswer &answer, bool close, bool http10);

// Frames `piece` as it goes on the wire, appended to `out`: a chunk (none
// for an empty piece) and, after the last piece, the last chunk. HTTP/1.0
// takes the bytes as they are.
void AppendFramed(std::string &out, const std::string &piece, bool last, bool http10);

}  // namespace http_connection
