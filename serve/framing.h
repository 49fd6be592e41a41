// How a request's head and body are delimited, checked on the raw bytes of
// the head before the HTTP library parses it: where the head ends, and
// whether its fields frame the body in exactly one way. A body is framed
// by a Transfer-Encoding whose last (and only) coding is chunked, else by
// Content-Length, else it is empty; anything else is refused, so that no
// request runs with a body other than the one its sender framed.
#pragma once

#include <cstddef>
#include <string>

// Blank lines a client may send before a request line (after a body, say):
// the length of the run of CRLF (or LF) at the start of `data`.
size_t LeadingBlankLines(const char *data, size_t size);

// The length of the head at the start of `data` up to and including the
// empty line that ends it; 0 when it has not wholly arrived. `scanned` is
// where a previous call with a shorter buffer stopped (0 on the first).
size_t HeadLength(const char *data, size_t size, size_t &scanned);

struct FramingRefusal {
    int hostCode = 0;  // 0: the head frames its body soundly
    std::string message;
};

// Checks the field lines of a whole head (`head`, `length` bytes, as
// HeadLength found it, without leading blank lines): a field line folded
// onto the next (obs-fold), a Transfer-Encoding whose last coding is not
// chunked, chunked applied twice, Transfer-Encoding beside Content-Length
// or in an HTTP/1.0 request, and codings other than chunked.
FramingRefusal CheckFraming(const char *head, size_t length);
