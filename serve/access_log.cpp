/*
 * Builds the one-line access record of an HTTP request by appending pieces to a string that the
 * caller owns. AppendAccessLine sets the order: request part, status, outcome with its code,
 * duration. AccessLine is the same on a fresh string. Text taken from the request passes through
 * AppendWord, which escapes spaces, quotes and control bytes, so no request can add a field or a
 * second line. Nothing here clears the string or ends the line.
 */
#include "serve/access_log.h"

#include <algorithm>

namespace {

const size_t kWordLimit = 200;
const size_t kUnparsedLimit = 32;

// The limit counts bytes of the input, not of the output: an escaped byte takes four characters,
// so 200 bytes can show as 800 plus the dots.
void AppendWord(std::string &shown, const std::string &text, size_t limit)
{
    static const char kDigits[] = "0123456789abcdef";
    // `shown` may already hold the earlier part of the line, so emptiness is judged from this
    // offset.
    const size_t start = shown.size();
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x21 && c < 0x7f && c != '\\' && c != '"') {
            shown += static_cast<char>(c);
        } else {
            const char escaped[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
            shown.append(escaped, sizeof(escaped));
        }
    }
    if (text.size() > limit) {
        shown += "...";
    }
    if (shown.size() == start) {
        shown += '-';
    }
}

void AppendNumber(std::string &line, long long number)
{
    char digits[24];
    size_t start = sizeof(digits);
    // Negating in unsigned arithmetic keeps the lowest long long defined, where a plain minus
    // would overflow.
    unsigned long long magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                              : static_cast<unsigned long long>(number);
    // Digits are written from the end backwards. The do loop gives "0" for zero, and stopping at
    // index 1 keeps a place for the sign.
    do {
        digits[--start] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0 && start > 1);
    if (number < 0) {
        digits[--start] = '-';
    }
    line.append(digits + start, sizeof(digits) - start);
}

// " 1.2 ms": milliseconds to a tenth.
void AppendDuration(std::string &line, double milliseconds)
{
    const double kLargest = 1e15;  // tenths that a long long holds with room
    // Rounds to the nearest tenth: 1.27 gives 13.2, cut to 13, shown as "1.3 ms". Negative values
    // and NaN fail the comparison and show 0.0; the cap keeps the cast within range.
    double tenths = milliseconds >= 0 ? std::min(milliseconds * 10 + 0.5, kLargest) : 0;
    long long whole = static_cast<long long>(tenths);
    line += ' ';
    AppendNumber(line, whole / 10);
    line += '.';
    line += static_cast<char>('0' + whole % 10);
    line += " ms";
}

}  // namespace

std::string AccessWord(const std::string &text, size_t limit)
{
    std::string shown;
    AppendWord(shown, text, limit);
    return shown;
}

std::string AccessLine(const std::string &httpMethod, const std::string &path, int status,
                       const AccessNote &note, double milliseconds)
{
    std::string line;
    AppendAccessLine(line, httpMethod, path, status, note, milliseconds);
    return line;
}

void AppendAccessLine(std::string &line, const std::string &httpMethod, const std::string &path,
                      int status, const AccessNote &note, double milliseconds)
{
    line += "access ";
    // An unparsed head takes precedence over apiCall, since its method and path cannot be relied
    // on.
    if (note.unparsed) {
        line += "unparsed \"";
        AppendWord(line, note.unparsedLine, kUnparsedLimit);
        line += '"';
    } else {
        AppendWord(line, httpMethod, kWordLimit);
        line += ' ';
        if (note.apiCall) {
            AppendWord(line, note.api, kWordLimit);
            line += ' ';
            AppendWord(line, note.version, kWordLimit);
            line += ' ';
            AppendWord(line, note.method, kWordLimit);
        } else {
            AppendWord(line, path, kWordLimit);
        }
    }
    line += ' ';
    AppendNumber(line, status);
    switch (note.outcome) {
    case AccessNote::Outcome::Success:
        line += " success";
        break;
    case AccessNote::Outcome::ModuleError:
        line += " error ";
        AppendNumber(line, note.code);
        break;
    case AccessNote::Outcome::HostError:
        line += " host ";
        AppendNumber(line, note.code);
        break;
    case AccessNote::Outcome::None:
        break;
    }
    AppendDuration(line, milliseconds);
}
