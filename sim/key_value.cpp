// The text formats shared by every store: lines, control characters and
// quoting for log lines, and the key-value store file with its cache.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <memory>

#include "sim/internal.h"
#include "sim/sim.h"

namespace qarnsim {

namespace {

// Loading runs from KeyValueFile::Load() through one cache per device path to ParseKeyValues(),
// which splits the text into lines, trims and unquotes them. The resulting list is shared
// read-only until Set() makes a private copy. Saving runs the other way: Render() builds the whole
// text, which then replaces the file atomically. Lookups scan the list in file order. Trimming
// drops carriage returns as well as blanks, so files with CRLF line ends parse too.
std::string Trim(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

// "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines. Without a final break,
// `start` ends up past the size, which stops the loop.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool HasControlCharacter(const std::string &text)
{
    return HasControlCharacter(text.data(), text.size());
}

bool HasControlCharacter(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and
        // would pass for a control character.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

std::string Quote(const std::string &text)
{
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            // A line break becomes the four characters \x0A, so five bytes with the terminator are
            // enough.
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02X", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    return quoted;
}

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// A parsed key-value file, shared with the files loaded from it.
struct SharedKeyValues {
    std::shared_ptr<const KeyValues> entries;
};

bool ParseKeyValues(const std::string &content, SharedKeyValues &parsed)
{
    // Building through Set() settles duplicates: a repeated key keeps its first position and takes
    // the last value.
    KeyValueFile file;
    for (const std::string &text : SplitLines(content)) {
        std::string line = Trim(text);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Only the first '=' separates, so a=b=c gives key a with value b=c. A line starting with
        // '=' has no key and is refused.
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (!value.empty() && value[0] == '"') {
            // A lone quote is both first and last character, so the length test is what refuses
            // it.
            if (value.size() < 2 || value.back() != '"') {
                SIM_ERROR(kErrBadFormat);
                return false;
            }
            // Only the outer pair goes; blanks and quotes inside stay. This matches Render(),
            // which escapes nothing: a"b is written as "a"b" and reads back unchanged.
            value = value.substr(1, value.size() - 2);
        }
        file.Set(key, value);
    }
    parsed.entries = std::make_shared<const KeyValues>(file.Entries());
    return true;
}

// One cache per key-value store file, by device path. The caches live as
// long as the process; each thread keeps its own index of those it used,
// so that finding one again takes no lock.
StoreCache<SharedKeyValues> &KeyValueCache(const std::string &devicePath)
{
    thread_local std::unordered_map<std::string, StoreCache<SharedKeyValues> *> known;
    auto found = known.find(devicePath);
    if (found != known.end()) {
        return *found->second;
    }
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<StoreCache<SharedKeyValues>>> caches;
    std::lock_guard<std::mutex> hold(mutex);
    // The lookup inserts an empty slot for a new path, filled under the same lock, so threads
    // asking for one path share one cache. The pointers kept in `known` stay valid because entries
    // are never erased.
    std::unique_ptr<StoreCache<SharedKeyValues>> &cache = caches[devicePath];
    if (!cache) {
        cache.reset(new StoreCache<SharedKeyValues>(ParseKeyValues));
    }
    known.emplace(devicePath, cache.get());
    return *cache;
}

}  // namespace

bool KeyValueFile::Load(const std::string &devicePath)
{
    // Must come before the cache is asked, or a half-done commit could be read and kept.
    RecoverCommitBeforeRead();
    const SharedKeyValues *parsed = KeyValueCache(devicePath).Get(devicePath);
    if (!parsed) {
        return false;
    }
    // Shares ownership of the list, so this object stays usable after the cache replaces its
    // parse. A failed load returns earlier and leaves the object's previous entries in place.
    loaded_ = parsed->entries;
    entries_.clear();
    return true;
}

bool KeyValueFile::Render(std::string &content) const
{
    content.clear();
    // Writes entries only, such as timeout="300"; comments and blank lines of the loaded file are
    // not carried over. A line break in a value would start a new line in the file, hence the
    // refusal.
    for (const auto &entry : Entries()) {
        if (HasControlCharacter(entry.first) || HasControlCharacter(entry.second)) {
            SIM_ERROR(kErrBadArgument);
            return false;
        }
        content += entry.first + "=\"" + entry.second + "\"\n";
    }
    return true;
}

bool KeyValueFile::Save(const std::string &devicePath) const
{
    std::string content;
    return Render(content) && WriteFileAtomic(DevicePath(devicePath), content);
}

bool KeyValueFile::Has(const std::string &key) const
{
    for (const auto &entry : Entries()) {
        if (entry.first == key) {
            return true;
        }
    }
    return false;
}

// A key stored with an empty value returns that empty text, not the fallback.
std::string KeyValueFile::Get(const std::string &key, const std::string &fallback) const
{
    for (const auto &entry : Entries()) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return fallback;
}

bool KeyValueFile::ReadInt(const std::string &key, int &value) const
{
    if (!Has(key)) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    std::string text = Get(key);
    // strtol() leaves errno alone on success, so an old error would otherwise look like an
    // overflow.
    errno = 0;
    char *stop = nullptr;
    long number = strtol(text.c_str(), &stop, 10);
    // An empty text needs its own test because strtol() stops at its terminator as if it had
    // succeeded. "12x" fails on the leftover x, and 3000000000 fails the int range where long is
    // wider.
    if (text.empty() || errno != 0 || !stop || *stop != '\0' || number < INT_MIN ||
        number > INT_MAX) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

void KeyValueFile::Set(const std::string &key, const std::string &value)
{
    // The loaded list is shared with the cache and other readers, so it is copied before the first
    // change. Releasing it makes Entries() switch to the copy.
    if (loaded_) {
        entries_ = *loaded_;
        loaded_.reset();
    }
    for (auto &entry : entries_) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    entries_.emplace_back(key, value);
}

void KeyValueFile::SetInt(const std::string &key, int value)
{
    Set(key, std::to_string(value));
}

}  // namespace qarnsim
