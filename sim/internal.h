// Shared machinery of the simulator's units: the journal and fault hooks,
// the pending error, atomic files and the key-value store format.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/core.h"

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

// Starts a platform call: records it in the journal and answers whether an
// armed fault makes it fail now (the pending error is then set).
bool Enter(const char *name, const std::vector<std::string> &args);

// Journal forms of argument values.
std::string Arg(const char *text);
std::string Arg(int value);
std::string Hex(unsigned int value);

// Files under the root. Reads fail (pending error set) when the file is
// missing or unreadable; writes are atomic (temporary file, flush, rename).
bool ReadFile(const std::string &path, std::string &content);
bool WriteFileAtomic(const std::string &path, const std::string &content);
bool AppendLine(const std::string &path, const std::string &line);
bool MakeDirectories(const std::string &path);

// The lines of a text, without their line breaks; a final line break ends
// the last line rather than starting an empty one.
std::vector<std::string> SplitLines(const std::string &text);

// True when the text holds a line break or another control character.
bool HasControlCharacter(const std::string &text);
// A text in double quotes with backslash, quote and control characters
// escaped, for log lines.
std::string Quote(const std::string &text);

// A store file: lines of key="value" (quotes optional on reading), with
// blank lines and lines starting with '#' ignored. Keys keep file order.
class KeyValueFile {
public:
    // Loads the file at the device path; fails on a missing file or a line
    // that is not key=value.
    bool Load(const std::string &devicePath);
    // Writes the whole file atomically; refuses values with control
    // characters.
    bool Save(const std::string &devicePath) const;

    bool Has(const std::string &key) const;
    std::string Get(const std::string &key, const std::string &fallback = "") const;
    // Reads an integer value; fails (pending error set) when the key is
    // missing or its value is not a decimal integer.
    bool ReadInt(const std::string &key, int &value) const;
    void Set(const std::string &key, const std::string &value);
    void SetInt(const std::string &key, int value);
    const std::vector<std::pair<std::string, std::string>> &Entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// Writes a store file of the sample device: `entries` as key="value" lines.
bool SeedFile(const std::string &devicePath,
              const std::vector<std::pair<std::string, std::string>> &entries);

// Seeds of the sample device, one per store unit.
bool SeedServices();
bool SeedSystemInfo();
bool SeedPorts();
bool SeedSftp();
bool SeedFtp();
bool SeedShares();
bool SeedAccounts();
// The chroot rule store's seed; SeedAccounts() calls it.
bool SeedChrootRules();

// Account names by numeric id, outside the journal; false (pending error
// set) when no account has the id.
bool UserNameById(unsigned int uid, std::string &name);
bool GroupNameById(unsigned int gid, std::string &name);
// Reads a numeric account id: decimal digits only, within 32 bits.
bool ParseAccountId(const std::string &text, unsigned int &id);

// String lists for the simulator's own use, outside the journal: a new
// list, an append that may replace the list, and the release.
PVEXLCSZLIST NewList(int size);
bool PushList(PVEXLCSZLIST *plist, const char *text);
void FreeList(PVEXLCSZLIST list);

// The hash's entries in the order they were set, as KEY=value words.
std::string HashEntries(PVEXLCSZHASH hash);

// Whether the named service is enabled and whether it runs unpaused; false
// (pending error set) when it cannot be read.
bool ServiceState(const char *name, bool &enabled, bool &alive);

// Replaces the ports that the registry shows for `service`.
bool SetRegistryPorts(const char *service, const std::string &ports);

// Log files under the root.
extern const char kEventLogPath[];
extern const char kServiceActionLogPath[];
extern const char kFirewallLogPath[];

}  // namespace qarnsim
