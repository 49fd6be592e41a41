// Compact JSON texts taken apart and compared (see changes_text.h).
#include "host/changes_text.h"

#include <string>
#include <unordered_map>
#include <vector>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "host/json_text.h"

namespace {

// Takes compact texts apart; a scan fails on anything else.
class CompactScanner {
public:
    // Past one value that starts at `at`; false when there is none.
    static bool SkipValue(const char *&at, const char *end)
    {
        if (at == end) {
            return false;
        }
        switch (*at) {
        case '"':
            return SkipString(at, end);
        case '{':
        case '[': {
            const char close = *at == '{' ? '}' : ']';
            const bool object = *at == '{';
            ++at;
            if (at != end && *at == close) {
                ++at;
                return true;
            }
            while (true) {
                if (object && (!SkipString(at, end) || at == end || *at++ != ':')) {
                    return false;
                }
                if (!SkipValue(at, end) || at == end) {
                    return false;
                }
                const char next = *at++;
                if (next == close) {
                    return true;
                }
                if (next != ',') {
                    return false;
                }
            }
        }
        default: {
            // A number, true, false or null: the bytes up to the next
            // delimiter, which must all belong to such a token.
            const char *start = at;
            while (at != end && *at != ',' && *at != ']' && *at != '}' && *at != ':') {
                const char c = *at;
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' ||
                      c == '.' || c == 'E')) {
                    return false;
                }
                ++at;
            }
            return at != start;
        }
        }
    }

    // The members of an object text: each name as its quoted text, and
    // its value's text. False when the text is no compact object.
    static bool Members(std::string_view text,
                        std::vector<std::pair<std::string_view, std::string_view>> &members)
    {
        const char *at = text.data();
        const char *end = at + text.size();
        if (at == end || *at != '{') {
            return false;
        }
        ++at;
        if (at != end && *at == '}') {
            return at + 1 == end;
        }
        while (at != end) {
            const char *name = at;
            if (!SkipString(at, end)) {
                return false;
            }
            std::string_view quoted(name, static_cast<size_t>(at - name));
            if (at == end || *at++ != ':') {
                return false;
            }
            const char *value = at;
            if (!SkipValue(at, end) || at == end) {
                return false;
            }
            members.emplace_back(quoted, std::string_view(value, static_cast<size_t>(at - value)));
            const char next = *at++;
            if (next == '}') {
                return at == end;
            }
            if (next != ',') {
                return false;
            }
        }
        return false;
    }

    // The items of an array text. False when the text is no compact array.
    static bool Items(std::string_view text, std::vector<std::string_view> &items)
    {
        const char *at = text.data();
        const char *end = at + text.size();
        if (at == end || *at != '[') {
            return false;
        }
        ++at;
        if (at != end && *at == ']') {
            return at + 1 == end;
        }
        while (at != end) {
            const char *item = at;
            if (!SkipValue(at, end) || at == end) {
                return false;
            }
            items.emplace_back(item, static_cast<size_t>(at - item));
            const char next = *at++;
            if (next == ']') {
                return at == end;
            }
            if (next != ',') {
                return false;
            }
        }
        return false;
    }

    // The whole text is one compact value.
    static bool IsValue(std::string_view text)
    {
        const char *at = text.data();
        return SkipValue(at, text.data() + text.size()) && at == text.data() + text.size();
    }

private:
    static bool SkipString(const char *&at, const char *end)
    {
        if (at == end || *at != '"') {
            return false;
        }
        for (++at; at != end; ++at) {
            if (*at == '\\') {
                if (++at == end) {
                    return false;
                }
            } else if (*at == '"') {
                ++at;
                return true;
            } else if (static_cast<unsigned char>(*at) < 0x20) {
                return false;
            }
        }
        return false;
    }
};

// The items of a list counted by their texts: an open-addressing table
// of (hash, text, count), made once per list of a change, with no node
// allocated per item.
class ItemCounts {
public:
    explicit ItemCounts(const std::vector<std::string_view> &items)
    {
        size_t capacity = 16;
        while (capacity < items.size() * 2) {
            capacity *= 2;
        }
        slots_.resize(capacity);
        for (std::string_view item : items) {
            Slot &slot = Find(item, Hash(item));
            slot.text = item;
            slot.used = true;
            ++slot.count;
        }
    }
    // Takes one of `item` away; false when none is left.
    bool Take(std::string_view item)
    {
        Slot &slot = Find(item, Hash(item));
        if (!slot.used || slot.count == 0) {
            return false;
        }
        --slot.count;
        return true;
    }

private:
    struct Slot {
        size_t hash = 0;
        std::string_view text;
        size_t count = 0;
        bool used = false;
    };
    static size_t Hash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }
    Slot &Find(std::string_view item, size_t hash)
    {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot &slot = slots_[at];
            if (!slot.used) {
                slot.hash = hash;
                return slot;
            }
            if (slot.hash == hash && slot.text == item) {
                return slot;
            }
        }
    }
    std::vector<Slot> slots_;
};

// The text of ItemsNotIn's list: the items of `from` that `without` does
// not hold, as many times as `from` holds them more often, its last ones.
void AppendItemsNotIn(std::string &out, const std::vector<std::string_view> &from,
                      const std::vector<std::string_view> &without)
{
    ItemCounts others(without);
    out += '[';
    bool first = true;
    for (std::string_view item : from) {
        if (others.Take(item)) {
            continue;
        }
        if (!first) {
            out += ',';
        }
        first = false;
        out.append(item.data(), item.size());
    }
    out += ']';
}

// One change's text, its keys in jsoncpp's order; false when a list
// cannot be taken apart.
bool AppendFieldChange(std::string &out, std::string_view quotedName, std::string_view before,
                       std::string_view after)
{
    std::vector<std::string_view> beforeItems;
    std::vector<std::string_view> afterItems;
    if (!before.empty() && before.front() == '[' && !after.empty() && after.front() == '[') {
        if (!CompactScanner::Items(before, beforeItems) ||
            !CompactScanner::Items(after, afterItems)) {
            return false;
        }
        out += "{\"added\":";
        AppendItemsNotIn(out, afterItems, beforeItems);
        out += ",\"field\":";
        out.append(quotedName.data(), quotedName.size());
        out += ",\"removed\":";
        AppendItemsNotIn(out, beforeItems, afterItems);
        out += '}';
        return true;
    }
    out += "{\"after\":";
    out.append(after.data(), after.size());
    out += ",\"before\":";
    out.append(before.data(), before.size());
    out += ",\"field\":";
    out.append(quotedName.data(), quotedName.size());
    out += '}';
    return true;
}

}  // namespace

bool CompactMembers(std::string_view text,
                    std::vector<std::pair<std::string_view, std::string_view>> &members)
{
    return CompactScanner::Members(text, members);
}

bool DiffFieldsText(std::string_view before, std::string_view after, std::string &out)
{
    if (before == "null" && !after.empty() && after.front() == '{') {
        before = "{}";  // the state before is unknown
    }
    out = "[";
    std::vector<std::pair<std::string_view, std::string_view>> old;
    std::vector<std::pair<std::string_view, std::string_view>> now;
    const bool objects = !before.empty() && before.front() == '{' && !after.empty() &&
                         after.front() == '{';
    if (!objects) {
        if (!CompactScanner::IsValue(before) || !CompactScanner::IsValue(after)) {
            return false;
        }
        if (before != after && !AppendFieldChange(out, "\"\"", before, after)) {
            return false;
        }
        out += ']';
        return true;
    }
    if (!CompactScanner::Members(before, old) || !CompactScanner::Members(after, now)) {
        return false;
    }
    // Both lists of members are sorted by name, as jsoncpp keeps them.
    std::unordered_map<std::string_view, std::string_view> oldByName(old.begin(), old.end());
    std::unordered_map<std::string_view, std::string_view> nowByName(now.begin(), now.end());
    if (oldByName.size() != old.size() || nowByName.size() != now.size()) {
        return false;  // a name given twice: not a text of ours
    }
    bool first = true;
    auto separate = [&] {
        if (!first) {
            out += ',';
        }
        first = false;
    };
    for (const auto &member : now) {
        auto found = oldByName.find(member.first);
        std::string_view value = found != oldByName.end() ? found->second : "null";
        if (value != member.second) {
            separate();
            if (!AppendFieldChange(out, member.first, value, member.second)) {
                return false;
            }
        }
    }
    for (const auto &member : old) {
        if (nowByName.find(member.first) == nowByName.end()) {
            separate();
            if (!AppendFieldChange(out, member.first, member.second, "null")) {
                return false;
            }
        }
    }
    out += ']';
    return true;
}

// A JSON string's text as the string it stands for.
bool StringOfText(std::string_view quoted, std::string &text)
{
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return false;
    }
    if (quoted.find('\\') == std::string_view::npos) {
        text.assign(quoted.data() + 1, quoted.size() - 2);
        return true;
    }
    Json::Value value;
    if (ParseJsonText(std::string(quoted), value) != JsonStatus::Ok || !value.isString()) {
        return false;
    }
    text = value.asString();
    return true;
}
