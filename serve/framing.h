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

// Whether a line of `data` ends in a CR that is not followed by LF (a CR
// at the very end may still be followed by one, and is not counted).
bool HasBareCarriageReturn(const char *data, size_t size);

// Bounds what a chunked body makes the parser hold whole before it takes a
// piece of it: each chunk line (the size and its extensions) and, after
// the last chunk, the whole trailer section. The guard sees the body's
// bytes first, in order, and counts the chunk lines' extensions with the
// data against the body cap, and the trailer field lines against what the
// head left of the head limit. It only counts; the parser still judges
// whether the encoding is sound.
class ChunkedBodyGuard {
public:
    enum class Verdict {
        Going,            // nothing over a limit yet
        Ended,            // the body's end was seen (later bytes are not the body's)
        OverCap,          // data and extensions over the body cap
        TrailerTooLarge,  // the trailer fields over the limit left to them
    };

    ChunkedBodyGuard(size_t bodyCap, size_t trailerLimit);
    // The next bytes of the body, as they arrive.
    Verdict Take(const char *data, size_t size);

private:
    enum class State { Size, Extension, Data, DataEnd, TrailerLineStart, TrailerLine, Ended };

    Verdict Count(size_t &counted, size_t limit, size_t bytes, Verdict over);

    size_t cap_;
    size_t trailerLimit_;
    State state_ = State::Size;
    size_t counted_ = 0;        // data and extension bytes so far
    size_t trailerBytes_ = 0;   // trailer field lines so far
    unsigned long long size_ = 0;  // of the chunk whose line is read
    int digits_ = 0;
    unsigned long long left_ = 0;  // data bytes of the chunk still to come
    bool crPending_ = false;       // the last byte was a CR
};
