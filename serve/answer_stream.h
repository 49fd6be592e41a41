// A body that a route makes while it is sent, for answers too large to
// hold at once (an export of a log): the connection asks for one piece at
// a time on a worker thread and sends it before it asks for the next, so
// that one piece is all an answer holds in memory.
#pragma once

#include <cstddef>
#include <string>

class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    // Appends the next bytes of the body to `out`, about `budget` of them
    // (whole records: a piece may pass it by one), and sets `done` with the
    // last. False when the body cannot go on: the connection is then reset,
    // so that the client never takes a cut body for a whole one.
    virtual bool Next(std::string &out, size_t budget, bool &done) = 0;
};
