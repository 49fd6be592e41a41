/*
 * Decides on raw bytes where a request head ends, whether its fields frame the body in one way,
 * and how much a chunked body may make the parser hold. The connection drops leading blank lines,
 * calls HeadLength until the head is whole, and runs CheckFraming on it before the parser gets it.
 * A chunked body then passes through ChunkedBodyGuard::Take ahead of the parser. The head
 * functions keep nothing between calls except the caller's scanned offset, while the guard keeps
 * its place in the encoding, so input may be split at any byte.
 */
#include "serve/framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "host/dispatch.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A half-open range of bytes that it does not own, so it is valid only as long as the buffer it
// points into.
struct Span {
    const char *begin;
    const char *end;
    size_t size() const { return static_cast<size_t>(end - begin); }
    bool Is(const char *text) const
    {
        // The sizes must match first: strncasecmp over the span's length alone would take "chunk"
        // for "chunked".
        return size() == strlen(text) && strncasecmp(begin, text, size()) == 0;
    }
};

Span Trimmed(const char *begin, const char *end)
{
    while (begin < end && IsBlank(*begin)) {
        ++begin;
    }
    while (end > begin && IsBlank(end[-1])) {
        --end;
    }
    return {begin, end};
}

// The end of the line that starts at `at`, before its CRLF (or LF).
const char *LineEnd(const char *at, const char *end)
{
    const char *newline = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
    if (!newline) {
        // Without a line feed the rest of the buffer is the line.
        return end;
    }
    // The test against the line's start keeps an empty line from looking at the byte before it.
    return newline > at && newline[-1] == '\r' ? newline - 1 : newline;
}

// Takes what LineEnd returned and steps over the CR, if there is one, and the LF. In "A\r\nB"
// LineEnd gives offset 1 and this gives 3.
const char *NextLine(const char *lineEnd, const char *end)
{
    const char *at = lineEnd;
    if (at < end && *at == '\r') {
        ++at;
    }
    return at < end ? at + 1 : end;
}

// The codings of every Transfer-Encoding field, in order, as one list.
struct Codings {
    bool present = false;
    int count = 0;
    int chunkedCount = 0;
    bool lastIsChunked = false;
    Span other = {nullptr, nullptr};  // the first coding other than chunked

    // Called once for each Transfer-Encoding field, adding to the same counts, so two fields read
    // like one list. "gzip, chunked" gives count 2, chunkedCount 1, lastIsChunked true and other
    // "gzip".
    void Add(Span value)
    {
        present = true;
        const char *at = value.begin;
        while (at <= value.end) {
            const char *comma =
                static_cast<const char *>(memchr(at, ',', static_cast<size_t>(value.end - at)));
            const char *itemEnd = comma ? comma : value.end;
            // A coding may carry parameters after ';': its name is before.
            const char *semicolon =
                static_cast<const char *>(memchr(at, ';', static_cast<size_t>(itemEnd - at)));
            Span name = Trimmed(at, semicolon ? semicolon : itemEnd);
            // Empty items, as in "a,,b", are skipped, but one with parameters and no name still
            // counts as a coding.
            if (name.size() > 0 || semicolon) {
                ++count;
                // chunked with parameters is not taken as plain chunked, so "chunked;x=1" leaves
                // lastIsChunked false.
                bool chunked = name.Is("chunked") && !semicolon;
                chunkedCount += chunked ? 1 : 0;
                lastIsChunked = chunked;
                if (!chunked && !other.begin) {
                    other = name.size() > 0 ? name : Trimmed(at, itemEnd);
                }
            }
            if (!comma) {
                break;
            }
            at = comma + 1;
        }
    }
};

FramingRefusal Refused(int code, const std::string &message)
{
    FramingRefusal refusal;
    refusal.hostCode = code;
    refusal.message = message;
    return refusal;
}

// The coding as the message shows it: printable ASCII only, and short.
std::string Shown(Span coding)
{
    std::string text;
    for (const char *at = coding.begin; at < coding.end && text.size() < 32; ++at) {
        // Quotes and backslashes are replaced as well, since the message puts the text between
        // quotes.
        text += (*at > 0x20 && *at < 0x7f && *at != '"' && *at != '\\') ? *at : '?';
    }
    return text;
}

}  // namespace

size_t LeadingBlankLines(const char *data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        if (data[at] == '\n') {
            ++at;
        } else if (data[at] == '\r' && at + 1 < size && data[at + 1] == '\n') {
            at += 2;
        } else {
            // A CR that is the last byte stops the run too: its LF may still be on the way.
            break;
        }
    }
    return at;
}

// Finds the first empty line from scanned on. In "A\r\n\r\n" the LF at offset 2 is followed by CR
// LF, so the length is 5. A caller that drops bytes from the front must set scanned back to 0, as
// its offset would no longer fit.
size_t HeadLength(const char *data, size_t size, size_t &scanned)
{
    // An empty line: a line feed followed by another, or by CR LF.
    size_t at = scanned;
    while (at < size) {
        const char *newline = static_cast<const char *>(memchr(data + at, '\n', size - at));
        if (!newline) {
            break;
        }
        size_t after = static_cast<size_t>(newline - data) + 1;
        if (after < size && data[after] == '\n') {
            return after + 1;
        }
        if (after + 1 < size && data[after] == '\r' && data[after + 1] == '\n') {
            return after + 2;
        }
        at = after;
    }
    // Only the last two bytes can start an empty line still to arrive.
    scanned = size >= 2 ? size - 2 : 0;
    return 0;
}

FramingRefusal CheckFraming(const char *head, size_t length)
{
    const char *end = head + length;
    const char *requestLineEnd = LineEnd(head, end);
    Span requestLine = {head, requestLineEnd};
    // The version is the last eight bytes of the request line; the size test keeps the pointer
    // from going before the head.
    bool http10 = requestLine.size() >= 8 &&
                  Span{requestLineEnd - 8, requestLineEnd}.Is("HTTP/1.0");
    bool contentLength = false;
    Codings codings;
    for (const char *line = NextLine(requestLineEnd, end); line < end;) {
        const char *lineEnd = LineEnd(line, end);
        if (lineEnd == line) {
            break;  // the empty line that ends the head
        }
        // Comes before the search for a colon, since the text of a folded line could itself look
        // like a field.
        if (IsBlank(*line)) {
            return Refused(kHostFoldedField,
                           "a header field is folded onto a line that starts with a space or "
                           "tab (obs-fold); send each field on one line");
        }
        const char *colon =
            static_cast<const char *>(memchr(line, ':', static_cast<size_t>(lineEnd - line)));
        // A line without a colon is passed over; only the two framing fields matter here.
        if (colon) {
            Span name = {line, colon};
            if (name.Is("Transfer-Encoding")) {
                codings.Add(Trimmed(colon + 1, lineEnd));
            } else if (name.Is("Content-Length")) {
                contentLength = true;
            }
        }
        line = NextLine(lineEnd, end);
    }
    // present is set even by an empty Transfer-Encoding, which therefore does not end here but is
    // refused below as not ending in chunked.
    if (!codings.present) {
        return FramingRefusal();
    }
    if (http10) {
        return Refused(kHostBadFraming,
                       "an HTTP/1.0 request cannot carry Transfer-Encoding; send "
                       "Content-Length, or HTTP/1.1 with Transfer-Encoding: chunked");
    }
    if (contentLength) {
        return Refused(kHostLengthAndCoding,
                       "the request has both Transfer-Encoding and Content-Length; send one");
    }
    if (!codings.lastIsChunked) {
        return Refused(kHostBadFraming,
                       "the last Transfer-Encoding is not chunked, so the body's length is "
                       "unknown; send Transfer-Encoding: chunked or Content-Length");
    }
    if (codings.chunkedCount > 1) {
        return Refused(kHostBadFraming, "Transfer-Encoding names chunked more than once");
    }
    // Here the last coding is chunked and chunked occurs once, so a count above 1 means another
    // coding came before it and codings.other is set. The order of these checks matters for that.
    if (codings.count > 1) {
        return Refused(kHostCodingNotImplemented,
                       "the transfer coding \"" + Shown(codings.other) +
                           "\" is not implemented; send the body with Transfer-Encoding: "
                           "chunked alone");
    }
    return FramingRefusal();
}

bool HasBareCarriageReturn(const char *data, size_t size)
{
    const char *end = data + size;
    for (const char *at = data; at < end;) {
        const char *cr = static_cast<const char *>(memchr(at, '\r', static_cast<size_t>(end - at)));
        if (!cr || cr + 1 >= end) {
            return false;
        }
        if (cr[1] != '\n') {
            return true;
        }
        // Steps over the whole CR LF pair and searches on from the next line.
        at = cr + 2;
    }
    return false;
}

ChunkedBodyGuard::ChunkedBodyGuard(size_t bodyCap, size_t trailerLimit)
    : cap_(bodyCap), trailerLimit_(trailerLimit)
{
}

ChunkedBodyGuard::Verdict ChunkedBodyGuard::Count(size_t &counted, size_t limit, size_t bytes,
                                                  Verdict over)
{
    // Written with subtractions so that no sum can overflow; testing bytes first keeps limit -
    // bytes from wrapping. With limit 10 and counted 7, 3 more bytes fit exactly, while 4 are over
    // and leave counted as it was.
    if (bytes > limit || counted > limit - bytes) {
        return over;
    }
    counted += bytes;
    return Verdict::Going;
}

// Walks the encoding one byte at a time, except for chunk data, which it skips in blocks. The
// caller must pass each byte once and in order, because the state carries over from call to call.
ChunkedBodyGuard::Verdict ChunkedBodyGuard::Take(const char *data, size_t size)
{
    // Digits past these can only be leading zeros (a larger size is over
    // any cap): they count as extension bytes, so that no line is endless.
    const int kSizeDigits = 16;
    const char *end = data + size;
    // Stops at the end of the body, so bytes of a following request in the same buffer are not
    // counted.
    for (const char *at = data; at < end && state_ != State::Ended;) {
        if (state_ == State::Data) {
            // The minimum is taken in the wider type, so a large left_ is not cut before the
            // comparison. These bytes were counted when their chunk line ended.
            size_t take = static_cast<size_t>(
                std::min<unsigned long long>(left_, static_cast<unsigned long long>(end - at)));
            at += take;
            left_ -= take;
            if (left_ == 0) {
                state_ = State::DataEnd;
            }
            continue;
        }
        char c = *at++;
        // As the parser reads them, lines end in CR LF alone: a bare LF is
        // a byte of the line, and so is a CR before anything but LF.
        bool trailer = state_ == State::TrailerLineStart || state_ == State::TrailerLine;
        // A reference, so that stray CRs below are charged to the section they occur in.
        size_t &counted = trailer ? trailerBytes_ : counted_;
        size_t limit = trailer ? trailerLimit_ : cap_;
        Verdict over = trailer ? Verdict::TrailerTooLarge : Verdict::OverCap;
        if (c == '\r') {
            // A CR is held back until the next byte shows what it was. A second CR proves the
            // first was no line end, so the first is counted and the new one is held.
            if (crPending_ && Count(counted, limit, 1, over) != Verdict::Going) {
                return over;
            }
            crPending_ = true;
            continue;
        }
        bool lineEnd = crPending_ && c == '\n';
        bool strayCr = crPending_ && !lineEnd;
        crPending_ = false;
        // Counts only the held CR; the byte after it is judged in the switch.
        if (strayCr && Count(counted, limit, 1, over) != Verdict::Going) {
            return over;
        }
        Verdict verdict = Verdict::Going;
        switch (state_) {
        case State::Size:
        case State::Extension:
            if (lineEnd) {
                // A size of zero marks the last chunk, after which the trailer begins. For
                // "5;x\r\n" the extension has counted 2 and the announced data adds 5, so counted_
                // grows by 7 before any data arrives.
                state_ = size_ == 0 ? State::TrailerLineStart : State::Data;
                left_ = size_;
                size_ = 0;
                digits_ = 0;
                // The data counts as soon as the line that announces it ends.
                if (state_ == State::Data) {
                    verdict = Count(counted_, cap_, static_cast<size_t>(left_), over);
                }
            } else if (state_ == State::Size && isxdigit(static_cast<unsigned char>(c))) {
                if (++digits_ > kSizeDigits) {
                    verdict = Count(counted_, cap_, 1, over);
                }
                // Setting bit 0x20 makes a letter lower case, so "1A" and "1a" both give 1 * 16 +
                // 10 = 26.
                size_ = size_ * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(c))
                                                               ? c - '0'
                                                               : (c | 0x20) - 'a' + 10);
                // Tested at each digit, so an oversized chunk is refused before its line ends:
                // with cap_ 100 and counted_ 90, "B" is 11 and over the 10 left. counted_ never
                // exceeds cap_, so the subtraction cannot wrap.
                if (size_ > cap_ - counted_) {
                    verdict = Verdict::OverCap;
                }
            } else {
                state_ = State::Extension;
                verdict = Count(counted_, cap_, 1, over);
            }
            break;
        case State::DataEnd:
            // The CR LF after a chunk's data; anything else the parser refuses.
            if (lineEnd) {
                state_ = State::Size;
            } else {
                // Counting these bytes keeps a sender from staying in this state without end.
                verdict = Count(counted_, cap_, 1, over);
            }
            break;
        case State::TrailerLineStart:
            // The closing empty line is not charged to the trailer limit.
            if (lineEnd) {
                state_ = State::Ended;  // the empty line that ends the body
            } else {
                state_ = State::TrailerLine;
                verdict = Count(trailerBytes_, trailerLimit_, 1, over);
            }
            break;
        case State::TrailerLine:
            // A field line counts with its CR LF.
            if (lineEnd) {
                state_ = State::TrailerLineStart;
            }
            // The CR was held back uncounted, so the line end adds 2. "A:b\r\n" counts 1 for its
            // first byte, 2 for the next two and 2 here, 5 in all.
            verdict = Count(trailerBytes_, trailerLimit_, lineEnd ? 2 : 1, over);
            break;
        case State::Data:
        case State::Ended:
            break;
        }
        // Returns at once, leaving the rest of the input unread.
        if (verdict != Verdict::Going) {
            return verdict;
        }
    }
    // Once the end was seen, further calls skip the loop and give Ended again.
    return state_ == State::Ended ? Verdict::Ended : Verdict::Going;
}
