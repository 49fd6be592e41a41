/*
 * Builds the text of one access line from the request and the note left by whoever answered it.
 * Pieces taken from the request go through AccessWord, so spaces, quotes and line breaks in them
 * can't add words or lines.
 */
#include "serve/access_log.h"

#include <cstdio>

namespace {

// Limits count input bytes, not output: 200 bytes that all need escaping give 800 characters plus
// the dots.
const size_t kWordLimit = 200;
const size_t kUnparsedLimit = 32;

}  // namespace

std::string AccessWord(const std::string &text, size_t limit)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string shown;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The range starts at 0x21 because a space separates the words of the line; it is written
        // as \x20.
        if (c >= 0x21 && c < 0x7f && c != '\\' && c != '"') {
            shown += static_cast<char>(c);
        } else {
            shown += "\\x";
            shown += kDigits[c >> 4];
            shown += kDigits[c & 15];
        }
    }
    // A text of exactly `limit` bytes is complete and gets no dots.
    if (text.size() > limit) {
        shown += "...";
    }
    return shown.empty() ? "-" : shown;
}

std::string AccessLine(const std::string &httpMethod, const std::string &path, int status,
                       const AccessNote &note, double milliseconds)
{
    std::string line = "access ";
    // Without a parsed head there is no method or path to show.
    if (note.unparsed) {
        line += "unparsed \"" + AccessWord(note.unparsedLine, kUnparsedLimit) + "\"";
    } else {
        line += AccessWord(httpMethod, kWordLimit) + " ";
        if (note.apiCall) {
            line += AccessWord(note.api, kWordLimit) + " " + AccessWord(note.version, kWordLimit) +
                    " " + AccessWord(note.method, kWordLimit);
        } else {
            line += AccessWord(path, kWordLimit);
        }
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
    // One decimal is kept: 12.34 gives " 12.3 ms".
    snprintf(duration, sizeof(duration), " %.1f ms", milliseconds);
    return line + duration;
}
