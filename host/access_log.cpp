/*
 * Builds one line of text per request from a note kept for each thread. BeginAccessNote resets the
 * note and stamps its start, code on the same thread reaches it through CurrentAccessNote, and
 * AccessLine joins its parts with spaces after passing the request's text through Printable.
 */
#include "host/access_log.h"

#include <cstdio>

namespace {

std::string Printable(const std::string &text)
{
    const size_t kMaxLength = 200;
    std::string shown;
    for (size_t i = 0; i < text.size() && i < kMaxLength; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A space is replaced too: "a b" becomes "a?b", so one value cannot look like two words of
        // the line.
        shown += c >= 0x21 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    if (text.size() > kMaxLength) {
        shown += "...";
    }
    return shown.empty() ? "-" : shown;
}

}  // namespace

AccessNote &CurrentAccessNote()
{
    thread_local AccessNote note;
    return note;
}

void BeginAccessNote()
{
    AccessNote &note = CurrentAccessNote();
    // A thread can serve several requests, so what the last one left must go first.
    note = AccessNote();
    note.start = std::chrono::steady_clock::now();
    note.started = true;
}

std::string AccessLine(const std::string &httpMethod, const std::string &path, int status,
                       const AccessNote &note, double milliseconds)
{
    std::string line = "access " + Printable(httpMethod) + " ";
    if (note.apiCall) {
        line += Printable(note.api) + " " + Printable(note.version) + " " + Printable(note.method);
    } else {
        line += Printable(path);
    }
    line += " " + std::to_string(status);
    switch (note.outcome) {
    case AccessNote::Outcome::Success:
        line += " success";
        break;
    case AccessNote::Outcome::ModuleError:
        line += " error " + std::to_string(note.code);
        break;
    case AccessNote::Outcome::HostError:
        line += " host " + std::to_string(note.code);
        break;
    case AccessNote::Outcome::None:
        break;
    }
    char duration[32];
    snprintf(duration, sizeof(duration), " %.1f ms", milliseconds);
    return line + duration;
}
