// The text formats shared by every store: lines, control characters and
// quoting for log lines, and the key-value store file with its cache.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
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

bool ParseDecimalInt(const std::string &text, int &value)
{
    errno = 0;
    char *stop = nullptr;
    long number = strtol(text.c_str(), &stop, 10);
    if (text.empty() || errno != 0 || !stop || *stop != '\0' || number < INT_MIN ||
        number > INT_MAX) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

namespace {

// FNV-1a: store keys are short words, hashed in a few instructions a byte.
size_t KeyHash(std::string_view key)
{
    size_t hash = 14695981039346656037ULL;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace

void KeyValueEntries::Index()
{
    size_t size = 8;
    while (size < 2 * entries.size()) {
        size *= 2;
    }
    slots.assign(size, 0);
    numbers.assign(entries.size(), Number());
    for (size_t i = 0; i < entries.size(); ++i) {
        numbers[i].valid = ParseDecimalInt(entries[i].second, numbers[i].value);
        size_t slot = KeyHash(entries[i].first) & (size - 1);
        while (slots[slot] != 0) {
            slot = (slot + 1) & (size - 1);
        }
        slots[slot] = static_cast<unsigned int>(i + 1);
    }
}

long KeyValueEntries::Position(std::string_view key) const
{
    if (slots.empty()) {
        return -1;
    }
    const size_t mask = slots.size() - 1;
    // At most half the slots are taken: every probe ends at an empty one.
    for (size_t slot = KeyHash(key) & mask; slots[slot] != 0; slot = (slot + 1) & mask) {
        const std::string &candidate = entries[slots[slot] - 1].first;
        if (candidate.size() == key.size() && candidate == key) {
            return static_cast<long>(slots[slot] - 1);
        }
    }
    return -1;
}

namespace {

// A parsed key-value file, shared with the files loaded from it.
struct SharedKeyValues {
    std::shared_ptr<const KeyValueEntries> entries;
};

bool ParseKeyValues(const std::string &content, SharedKeyValues &parsed)
{
    KeyValueFile file;
    for (const std::string &text : SplitLines(content)) {
        std::string line = Trim(text);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (!value.empty() && value[0] == '"') {
            if (value.size() < 2 || value.back() != '"') {
                SIM_ERROR(kErrBadFormat);
                return false;
            }
            value = value.substr(1, value.size() - 2);
        }
        file.Set(key, value);
    }
    auto entries = std::make_shared<KeyValueEntries>();
    entries->entries = file.Entries();
    entries->Index();
    parsed.entries = std::move(entries);
    return true;
}

// One cache per key-value store file, by device path. The caches live as
// long as the process; each thread keeps its own list of those it used
// (a device has a handful of stores), so that finding one again takes no
// lock and builds no string.
struct KnownCache {
    const std::string *devicePath;
    StoreCache<SharedKeyValues> *cache;
};

KnownCache KeyValueCache(std::string_view devicePath)
{
    thread_local std::vector<KnownCache> known;
    for (const KnownCache &entry : known) {
        if (*entry.devicePath == devicePath) {
            return entry;
        }
    }
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<StoreCache<SharedKeyValues>>, std::less<>> caches;
    std::lock_guard<std::mutex> hold(mutex);
    auto found = caches.find(devicePath);
    if (found == caches.end()) {
        found = caches
                    .emplace(std::string(devicePath),
                             std::unique_ptr<StoreCache<SharedKeyValues>>(
                                 new StoreCache<SharedKeyValues>(ParseKeyValues)))
                    .first;
    }
    // Map keys never move: the path stays valid as long as the process.
    known.push_back({&found->first, found->second.get()});
    return known.back();
}

}  // namespace

bool KeyValueFile::Load(std::string_view devicePath)
{
    RecoverCommitBeforeRead();
    const KnownCache known = KeyValueCache(devicePath);
    const SharedKeyValues *parsed = known.cache->Get(*known.devicePath);
    if (!parsed) {
        return false;
    }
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

const std::string *KeyValueFile::Find(std::string_view key) const
{
    if (loaded_) {
        long position = loaded_->Position(key);
        return position < 0 ? nullptr : &loaded_->entries[static_cast<size_t>(position)].second;
    }
    for (const auto &entry : entries_) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

bool KeyValueFile::Has(std::string_view key) const
{
    return Find(key) != nullptr;
}

std::string KeyValueFile::Get(std::string_view key, const std::string &fallback) const
{
    const std::string *value = Find(key);
    return value ? *value : fallback;
}

bool KeyValueFile::ReadInt(std::string_view key, int &value) const
{
    if (loaded_) {
        long position = loaded_->Position(key);
        if (position < 0 || !loaded_->numbers[static_cast<size_t>(position)].valid) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        value = loaded_->numbers[static_cast<size_t>(position)].value;
        return true;
    }
    const std::string *text = Find(key);
    if (!text || !ParseDecimalInt(*text, value)) {
        SIM_ERROR(kErrBadFormat);
        return false;
    }
    return true;
}

void KeyValueFile::Set(const std::string &key, const std::string &value)
{
    if (loaded_) {
        entries_ = loaded_->entries;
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
