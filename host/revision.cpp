/*
 * Turns a read's data text into a quoted tag and judges If-Match values against such a tag.
 * Evaluating a field and merely checking its form go through the same parser, so the two agree on
 * what is malformed. The parser stops at the first error and may leave earlier tags in its list,
 * so callers use the list only after it succeeds.
 */
#include "host/revision.h"

#include <cstdio>
#include <vector>
// Inlined: no library to load for one hash function.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

// An etagc: any visible character other than the double quote, or obs-text.
bool IsTagCharacter(unsigned char c)
{
    // Leaves out space, the double quote (0x22) and DEL (0x7f). The parameter is unsigned because
    // a byte such as 0xc3 held in a signed char would be negative and miss the last range.
    return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80;
}

struct ListedTag {
    bool weak = false;
    std::string opaque;  // with its quotes
};

// Splits "*" or #entity-tag; false when the value is neither. Empty list
// elements (", ,") are allowed, as the list rule of RFC 9110 says; a value
// with no tag at all is not.
bool ParseIfMatch(const std::string &value, bool &any, std::vector<ListedTag> &tags)
{
    size_t at = 0;
    size_t end = value.size();
    while (at < end && IsSpace(value[at])) {
        ++at;
    }
    while (end > at && IsSpace(value[end - 1])) {
        --end;
    }
    // The asterisk counts only when it stands alone after trimming; inside a list it lacks an
    // opening quote and is refused below.
    any = end - at == 1 && value[at] == '*';
    if (any) {
        return true;
    }
    while (at < end) {
        if (value[at] == ',' || IsSpace(value[at])) {
            ++at;
            continue;
        }
        ListedTag tag;
        // compare() stops at the string's end, so a lone trailing W is simply unequal. A bare W/
        // gets past this and fails the quote check.
        if (value.compare(at, 2, "W/") == 0) {
            tag.weak = true;
            at += 2;
        }
        if (at >= end || value[at] != '"') {
            return false;
        }
        size_t close = at + 1;
        while (close < end && IsTagCharacter(static_cast<unsigned char>(value[close]))) {
            ++close;
        }
        if (close >= end || value[close] != '"') {
            return false;
        }
        tag.opaque = value.substr(at, close + 1 - at);
        tags.push_back(tag);
        at = close + 1;
        while (at < end && IsSpace(value[at])) {
            ++at;
        }
        // Tags need a comma between them: "a" "b" is malformed, while "a",,"b" gives two tags.
        if (at < end && value[at] != ',') {
            return false;
        }
    }
    return !tags.empty();
}

}  // namespace

std::string RevisionOf(const char *data, size_t size)
{
    // The canonical form has a fixed byte order, so a text gets the same tag whatever the
    // machine's endianness.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(data, size));
    static const char kDigits[] = "0123456789abcdef";
    // Sixteen digest bytes fill positions 1 to 32 with two digits each, which leaves the quotes at
    // 0 and 33.
    std::string tag(34, '"');
    for (size_t i = 0; i < sizeof(canonical.digest); ++i) {
        tag[1 + 2 * i] = kDigits[canonical.digest[i] >> 4];
        tag[2 + 2 * i] = kDigits[canonical.digest[i] & 15];
    }
    return tag;
}

std::string RevisionOf(const std::string &data)
{
    return RevisionOf(data.data(), data.size());
}

std::string RevisionReadOf(const std::string &writeMethod)
{
    return writeMethod == "save" ? "load" : "get";
}

IfMatch EvaluateIfMatch(const std::string &fieldValue, const std::string &currentTag)
{
    bool any = false;
    std::vector<ListedTag> tags;
    if (!ParseIfMatch(fieldValue, any, tags)) {
        return IfMatch::Malformed;
    }
    if (any) {
        return IfMatch::Holds;
    }
    for (const ListedTag &tag : tags) {
        if (!tag.weak && tag.opaque == currentTag) {
            return IfMatch::Holds;
        }
    }
    return IfMatch::Fails;
}

bool IfMatchWellFormed(const std::string &fieldValue)
{
    bool any = false;
    std::vector<ListedTag> tags;
    return ParseIfMatch(fieldValue, any, tags);
}
