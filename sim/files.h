// The device root's files as the simulator keeps them, for the simulator's
// units and for the programs beside it (live mode, the log collector, the
// ban engine): the pending error, reads and atomic writes, the text helpers
// and the key-value store format.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarnsim {

// Pending error numbers that the simulator sets.
enum SimError {
    kErrNoMemory = 0x0100,
    kErrBadArgument = 0x0200,
    kErrIo = 0x0300,
    kErrBadFormat = 0x0600,
    kErrNoSuchFile = 0x0700,
    kErrNotFound = 0x0E00,
    kErrServiceFailed = 0x1500,
    kErrInjected = 0x1F00,
};

void SetPendingError(int number, const char *file, int line);

#define SIM_ERROR(number) ::qarnsim::SetPendingError((number), __FILE__, __LINE__)

// Files under the root. Reads fail (pending error set) when the file is
// missing or unreadable; writes are atomic (temporary file, flush, rename),
// and each first removes the temporary files of the same file whose writer
// is gone.
bool ReadFile(const std::string &path, std::string &content);
bool WriteFileAtomic(const std::string &path, const std::string &content);

// Reads an open file to its end; writes all of `content`.
bool ReadAll(int fd, std::string &content);
bool WriteAll(int fd, const std::string &content);
bool AppendLine(const std::string &path, const std::string &line);
bool MakeDirectories(const std::string &path);

// The lines of a text, without their line breaks; a final line break ends
// the last line rather than starting an empty one.
std::vector<std::string> SplitLines(const std::string &text);
// The fields of a text between `separator`s; n separators give n+1 fields.
std::vector<std::string> Split(const std::string &text, char separator);

// True when the text holds a line break or another control character.
bool HasControlCharacter(const std::string &text);
bool HasControlCharacter(const char *text, size_t length);
// A text in double quotes with backslash, quote and control characters
// escaped, for log lines.
std::string Quote(const std::string &text);

// Reads a numeric account id: decimal digits only, within 32 bits.
bool ParseAccountId(const std::string &text, unsigned int &id);
bool ParseAccountId(const char *begin, const char *end, unsigned int &id);

// A parsed store file as the store cache shares it between readers: the
// entries in file order, a hash table of their positions by key, and each
// value read as a decimal integer once, so that a reader looks a key up
// without building a string and reads a number without parsing it again.
struct KeyValueEntries {
    struct Number {
        int value = 0;
        bool valid = false;
    };
    std::vector<std::pair<std::string, std::string>> entries;
    // Open addressing, a power of two at least twice the entries: each slot
    // holds a position in `entries` plus one, 0 for an empty slot.
    std::vector<unsigned int> slots;
    std::vector<Number> numbers;  // by position in `entries`

    // Fills slots and numbers from entries (whose keys are distinct).
    void Index();
    // The position of `key` in entries; -1 when it is not there.
    long Position(std::string_view key) const;
};

// Reads a decimal integer that fills the whole text and fits an int.
bool ParseDecimalInt(const std::string &text, int &value);

// A store file: lines of key="value" (quotes optional on reading), with
// blank lines and lines starting with '#' ignored. Keys keep file order.
class KeyValueFile {
public:
    // Loads the file at the device path; fails on a missing file or a line
    // that is not key=value.
    bool Load(std::string_view devicePath);
    // Writes the whole file atomically; refuses values with control
    // characters.
    bool Save(const std::string &devicePath) const;
    // The file's text; false (pending error set) on a control character.
    bool Render(std::string &content) const;

    bool Has(std::string_view key) const;
    // The value of `key`, or null; valid until the next Load() or Set().
    const std::string *Find(std::string_view key) const;
    std::string Get(std::string_view key, const std::string &fallback = "") const;
    // Reads an integer value; fails (pending error set) when the key is
    // missing or its value is not a decimal integer.
    bool ReadInt(std::string_view key, int &value) const;
    void Set(const std::string &key, const std::string &value);
    void SetInt(const std::string &key, int value);
    const std::vector<std::pair<std::string, std::string>> &Entries() const
    {
        return loaded_ ? loaded_->entries : entries_;
    }
    // The cached parse this file reads while unchanged since Load(); null
    // after a Set(). A reader that derives a record from the entries may
    // keep it while the same parse comes back.
    const std::shared_ptr<const KeyValueEntries> &Loaded() const { return loaded_; }

private:
    // A loaded file shares the cached entries until its first Set() copies
    // them: a reader of one setting copies nothing.
    std::shared_ptr<const KeyValueEntries> loaded_;
    std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace qarnsim
