/*
 * Finds header fields, decodes paths and queries, and builds the host error answer. All
 * percent-decoding runs through PercentDecodeInto; HttpRequest::Path keeps its result, and
 * HostErrorAnswer gives that decoded path to IsApiPath and then to SplitCallPath, so that the
 * access note can name the call.
 */
#include "serve/route_types.h"

#include <strings.h>

#include "host/dispatch.h"

namespace {

// Returns -1 for a character that is no hex digit, so the decoder can test the sign before it uses
// the value.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

const std::string *HttpRequest::Header(const std::string &name) const
{
    for (const auto &field : headers) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            return &field.second;
        }
    }
    return nullptr;
}

const std::string &HttpRequest::Path() const
{
    // This const method writes the mutable cache, so threads that share a request must not race on
    // its first use. The returned reference is to that cache: a later decoding, after ForgetPath,
    // changes what it shows.
    if (!pathKnown_) {
        size_t end = target.find('?');
        PercentDecodeInto(target.data(), end == std::string::npos ? target.size() : end, false,
                          path_);
        pathKnown_ = true;
    }
    return path_;
}

void AddCommonHeaders(HttpAnswer &answer)
{
    // Appends without looking for fields already there, so a second call on the same answer would
    // add each of them twice.
    answer.headers.reserve(answer.headers.size() + 3);
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Content-Security-Policy",
                                "default-src 'self'; frame-ancestors 'none'");
}

HttpAnswer HostErrorAnswer(const HttpRequest &head, int code, const std::string &message)
{
    HttpAnswer answer;
    answer.status = HttpStatusOf(code);
    answer.contentType = "application/json";
    answer.body = HostErrorText(code, message);
    answer.note.outcome = AccessNote::Outcome::HostError;
    answer.note.code = code;
    AddCommonHeaders(answer);
    std::string parts[3];
    const std::string &path = head.Path();
    if (IsApiPath(path) && SplitCallPath(path, parts)) {
        answer.note.apiCall = true;
        answer.note.api = parts[0];
        answer.note.version = parts[1];
        answer.note.method = parts[2];
    }
    return answer;
}

bool IsApiPath(const std::string &path)
{
    return path == "/api" || path.compare(0, 5, "/api/") == 0;
}

std::string PathOf(const std::string &target)
{
    return PercentDecode(target.substr(0, target.find('?')), false);
}

bool SplitCallPath(const std::string &path, std::string parts[3])
{
    // Skips the five characters of "/api/", which callers check with IsApiPath first. In
    // "/api/A/2/get" the parts are [5,6), [7,8) and [9,12). An empty part or a slash in the third
    // part fails, and `parts` may then be partly filled.
    size_t start = 5;
    for (int i = 0; i < 3; ++i) {
        size_t end = path.find('/', start);
        if (i < 2 ? end == std::string::npos : end != std::string::npos) {
            return false;
        }
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end == start) {
            return false;
        }
        parts[i] = path.substr(start, end - start);
        start = end + 1;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> QueryFields(const std::string &query)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        // Splitting comes before decoding, so "a=1%262" yields the value "1&2". Only the first '='
        // divides: "a=b=c" has the value "b=c".
        std::string field = query.substr(start, end - start);
        start = end + 1;
        if (field.empty()) {
            continue;
        }
        size_t equals = field.find('=');
        fields.emplace_back(
            PercentDecode(field.substr(0, equals), true),
            equals == std::string::npos ? "" : PercentDecode(field.substr(equals + 1), true));
    }
    return fields;
}

std::string PercentDecode(const std::string &text, bool plusIsSpace)
{
    std::string decoded;
    PercentDecodeInto(text.data(), text.size(), plusIsSpace, decoded);
    return decoded;
}

void PercentDecodeInto(const char *text, size_t size, bool plusIsSpace, std::string &decoded)
{
    decoded.clear();
    decoded.reserve(size);
    size_t plain = 0;  // the start of the bytes not yet copied
    for (size_t i = 0; i < size; ++i) {
        // "a%2Fb" copies "a", adds 2 * 16 + 15 = 47, which is '/', and goes on at "b". Decoded
        // bytes are not looked at again, so "%2541" becomes "%41". `decoded` was cleared above, so
        // `text` must not point into it.
        if (text[i] == '%' && i + 2 < size && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            decoded.append(text + plain, i - plain);
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
            plain = i + 1;
        } else if (plusIsSpace && text[i] == '+') {
            decoded.append(text + plain, i - plain);
            decoded += ' ';
            plain = i + 1;
        }
    }
    decoded.append(text + plain, size - plain);
}
