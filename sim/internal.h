// Shared machinery of the simulator's units: the journal and fault hooks
// (core), the pending error, atomic files (commit), the store cache and the
// key-value store format.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <utility>
#include <vector>

#include "platform/core.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {

// Resolves the root once per configuration and seeds a missing one; every
// call's entry runs it first.
void ConfigureRoot();
// Arms the test instruments from the environment (QARN_SIM_FAIL,
// QARN_SIM_JOURNAL) at configuration, and forgets them again at Reset().
void ArmInstruments();
void ResetInstruments();

// Starts a platform call: records it in the journal and answers whether an
// armed fault makes it fail now (the pending error is then set).
bool Enter(const char *name, const std::vector<std::string> &args);

// The journal arguments of one call.
using Args = std::vector<std::string>;

// Whether a journal is kept (a test asked for it or QARN_SIM_JOURNAL is
// set); without one a call's arguments are never formatted.
bool JournalWanted();
// Records the call when `args` is given, then checks the armed faults.
bool EnterCall(const char *name, const std::vector<std::string> *args);

// Starts a platform call whose journal arguments `makeArgs()` formats, only
// when a journal is kept.
template <class MakeArgs, class = decltype(std::declval<MakeArgs &>()())>
bool Enter(const char *name, MakeArgs makeArgs)
{
    if (!JournalWanted()) {
        return EnterCall(name, nullptr);
    }
    const std::vector<std::string> args = makeArgs();
    return EnterCall(name, &args);
}

// Journal forms of argument values.
std::string Arg(const char *text);
std::string Arg(int value);
std::string Hex(unsigned int value);

// Replaces several files (absolute paths) at once: after a crash at any
// moment either all of them or none of them hold the new content, once
// RecoverCommit() has run; every write and every start of the simulator
// runs it.
bool CommitFiles(const std::vector<std::pair<std::string, std::string>> &files);
// Completes a commit that a crashed writer left half-done.
void RecoverCommit();
// Completes such a commit before a store is read, unless the open request
// scope did so when it began.
void RecoverCommitBeforeRead();
// Keeps a parsed store alive until the calling thread's request scope ends
// (nothing outside a scope), so that a pointer into it stays valid while
// another thread replaces the cache's entry.
void PinForRequest(const std::shared_ptr<const void> &parsed);
// A request reads each store's parse once under its cache's lock, then
// without any lock: the parse `cache` last handed this thread in its open
// request scope, while the simulator wrote no file since; null otherwise
// (also outside a scope).
const void *ParsedInScope(const void *cache);
// Counts the simulator's writes; taken before a lookup, so that a write
// during it makes the next lookup take the lock again.
unsigned long WriteGeneration();
void RememberInScope(const void *cache, const void *parsed, unsigned long generation);
// The absolute path of the store that `cache` reads, resolved once per
// thread while the root stands (Reset() starts a new epoch), so that a read
// builds no path string.
const std::string &ResolvedPath(const void *cache, const std::string &devicePath);
// Forgets every cached store; Reset() calls it.
void DropFileCaches();
// Notes a write of the simulator's own to the file at `path`, so that its
// cache reads the file again at the next use.
void NoteWrite(const std::string &path);

// The freshness check of a cached store file. The cache is trusted while
// the file keeps its identity and stamp (device, inode, size, modification
// and change times to the nanosecond) and the simulator did not write it
// itself. Two edits within one tick of the file system's clock can leave
// the same stamp behind, so a file read within a short time of its last
// change is read again at the next use (and parsed again only when its
// content differs).
class CachedText {
public:
    enum Freshness { kFresh, kChanged, kFailed };
    // kFresh: the cached parse still holds. kChanged: `content` holds the
    // file, to be parsed. kFailed: missing or unreadable, pending error set.
    // `seen`, when given, is the file's status at `seenPath`, taken by the
    // caller just before (outside its lock); it stands in for a stat of
    // the file when the path is still the one the cache reads.
    Freshness Refresh(const std::string &devicePath, std::string &content,
                      const struct stat *seen = nullptr, const std::string *seenPath = nullptr);
    void Drop();

private:
    bool valid_ = false;
    bool settled_ = false;
    unsigned long epoch_ = 0;
    unsigned long writes_ = 0;
    // The write generation and this file's write count at the last check.
    unsigned long seenGeneration_ = 0;
    unsigned long seenWrites_ = 0;
    // The request scope in which the stamp was last checked; 0 for none.
    unsigned long checkedInScope_ = 0;
    std::string devicePath_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    struct timespec mtime_ = {};
    struct timespec ctime_ = {};
    size_t hash_ = 0;
};

// A store file parsed at most once while it is unchanged: `parse` turns
// the file's content into a Parsed, or fails with the pending error set.
// Threads share it; the parse they were handed stays valid until the end
// of their request scope.
template <class Parsed>
class StoreCache {
public:
    using Parser = bool (*)(const std::string &content, Parsed &parsed);
    explicit StoreCache(Parser parse) : parse_(parse) {}

    // The parsed store at `devicePath`; null (pending error set) when the
    // file is missing, unreadable or does not parse.
    // Each cache serves one device path.
    const Parsed *Get(const std::string &devicePath)
    {
        if (const void *pinned = ParsedInScope(this)) {
            return static_cast<const Parsed *>(pinned);
        }
        unsigned long generation = WriteGeneration();
        // The file is looked at before the lock is taken, so that readers
        // of other requests do not wait on each other's stat. (Stores are
        // written under the device lock, which readers hold shared.)
        const std::string &path = ResolvedPath(this, devicePath);
        struct stat seen;
        const bool looked = !path.empty() && stat(path.c_str(), &seen) == 0;
        std::lock_guard<std::mutex> hold(mutex_);
        const Parsed *parsed = GetLocked(devicePath, looked ? &seen : nullptr, &path);
        if (parsed) {
            PinForRequest(parsed_);
            RememberInScope(this, parsed, generation);
        }
        return parsed;
    }

private:
    const Parsed *GetLocked(const std::string &devicePath, const struct stat *seen,
                            const std::string *seenPath)
    {
        std::string content;
        CachedText::Freshness freshness = text_.Refresh(devicePath, content, seen, seenPath);
        if (freshness == CachedText::kFresh && parsed_) {
            return parsed_.get();
        }
        if (freshness == CachedText::kFresh) {
            // Nothing parsed to reuse: read the file again.
            text_.Drop();
            freshness = text_.Refresh(devicePath, content);
        }
        if (freshness != CachedText::kChanged) {
            parsed_.reset();
            return nullptr;
        }
        std::shared_ptr<Parsed> parsed(new Parsed());
        if (!parse_(content, *parsed)) {
            text_.Drop();
            parsed_.reset();
            return nullptr;
        }
        parsed_ = std::move(parsed);
        return parsed_.get();
    }

    Parser parse_;
    std::mutex mutex_;  // guards text_ and parsed_
    CachedText text_;
    std::shared_ptr<Parsed> parsed_;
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

// Account names by numeric id, outside the journal; null (pending error
// set) when no account has the id. A name stays valid until the next
// lookup in its accounts file.
const std::string *UserNameOf(unsigned int uid);
const std::string *GroupNameOf(unsigned int gid);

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

// Saves a store and the ports that the registry shows for `service` in one
// commit: no crash leaves the two disagreeing.
bool SaveWithRegistryPorts(const KeyValueFile &store, const char *storePath,
                           const char *service, const std::string &ports);

// Log files under the root.
extern const char kEventLogPath[];
extern const char kServiceActionLogPath[];
extern const char kFirewallLogPath[];

}  // namespace qarnsim
