// The store cache: the freshness check of cached store files, the
// simulator's own writes that make the next read fetch a file again, and
// the request scope within which a checked stamp is trusted.
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sim/internal.h"
#include "sim/service_hook.h"
#include "sim/sim.h"

namespace qarnsim {

namespace {

// A cache entry is trusted on its stamp alone only when the file had been
// left alone for this long before it was read: a later write then gets a
// later modification time even on a clock that ticks once per jiffy.
const long kSettleNanoseconds = 20L * 1000 * 1000;

// Bumped by Reset(): every cache entry made before is dropped.
std::atomic<unsigned long> gEpoch(1);

// The open request scopes of this thread, and the number of its outermost
// one (0: none open). Reading requests of parallel threads each have their
// own scope; the numbers are unique in the process.
thread_local int tScopeDepth = 0;
thread_local unsigned long tScopeSerial = 0;
std::atomic<unsigned long> gScopeCount(0);

// The parsed stores that this thread's open request uses, kept alive until
// the request ends even when another thread parses a newer version.
thread_local std::vector<std::shared_ptr<const void>> tPinned;

// Bumped by every write of the simulator's own and by Reset(): a parse
// remembered in a request scope before it is looked up again.
std::atomic<unsigned long> gWriteGeneration(1);

// The parses this thread's open request scope has looked up, by cache.
struct ScopeParse {
    const void *cache;
    const void *parsed;
    unsigned long generation;
};
thread_local std::vector<ScopeParse> tScopeParses;

// How often the simulator itself wrote each file, by absolute path.
std::mutex gWriteCountsMutex;
std::unordered_map<std::string, unsigned long> &WriteCounts()
{
    static std::unordered_map<std::string, unsigned long> counts;
    return counts;
}

unsigned long WriteCount(const std::string &path)
{
    std::lock_guard<std::mutex> hold(gWriteCountsMutex);
    auto found = WriteCounts().find(path);
    return found == WriteCounts().end() ? 0 : found->second;
}

long long Nanoseconds(const struct timespec &time)
{
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void NoteWrite(const std::string &path)
{
    std::lock_guard<std::mutex> hold(gWriteCountsMutex);
    ++WriteCounts()[path];
    ++gWriteGeneration;
}

const void *ParsedInScope(const void *cache)
{
    if (tScopeSerial == 0) {
        return nullptr;
    }
    unsigned long generation = gWriteGeneration.load(std::memory_order_acquire);
    for (const ScopeParse &entry : tScopeParses) {
        if (entry.cache == cache) {
            return entry.generation == generation ? entry.parsed : nullptr;
        }
    }
    return nullptr;
}

unsigned long WriteGeneration()
{
    return gWriteGeneration.load(std::memory_order_acquire);
}

void RememberInScope(const void *cache, const void *parsed, unsigned long generation)
{
    if (tScopeSerial == 0) {
        return;
    }
    for (ScopeParse &entry : tScopeParses) {
        if (entry.cache == cache) {
            entry.parsed = parsed;
            entry.generation = generation;
            return;
        }
    }
    tScopeParses.push_back({cache, parsed, generation});
}

void PinForRequest(const std::shared_ptr<const void> &parsed)
{
    if (tScopeSerial == 0) {
        return;
    }
    for (const auto &pinned : tPinned) {
        if (pinned == parsed) {
            return;
        }
    }
    tPinned.push_back(parsed);
}

void RecoverCommitBeforeRead()
{
    if (tScopeSerial == 0) {
        RecoverCommit();
    }
}

RequestScope::RequestScope()
{
    if (tScopeDepth++ == 0) {
        tScopeSerial = ++gScopeCount;
        RecoverCommit();
    }
}

RequestScope::~RequestScope()
{
    if (--tScopeDepth == 0) {
        tScopeSerial = 0;
        tPinned.clear();
        tScopeParses.clear();
        ServiceRequestEnded();
    }
}

bool InRequestScope()
{
    return tScopeDepth > 0;
}

const std::string &ResolvedPath(const void *cache, const std::string &devicePath)
{
    struct Resolved {
        const void *cache;
        unsigned long epoch;
        std::string devicePath;
        std::string path;
    };
    // A deque: references handed out stay valid as it grows.
    thread_local std::deque<Resolved> resolved;
    const unsigned long epoch = gEpoch.load(std::memory_order_acquire);
    for (Resolved &entry : resolved) {
        if (entry.cache == cache && entry.devicePath == devicePath) {
            if (entry.epoch != epoch || entry.path.empty()) {
                entry.path = DevicePath(devicePath);
                entry.epoch = epoch;
            }
            return entry.path;
        }
    }
    resolved.push_back({cache, epoch, devicePath, DevicePath(devicePath)});
    return resolved.back().path;
}

void DropFileCaches()
{
    ++gEpoch;
    ++gWriteGeneration;
    std::lock_guard<std::mutex> hold(gWriteCountsMutex);
    WriteCounts().clear();
}

CachedText::Freshness CachedText::Refresh(const std::string &devicePath, std::string &content,
                                          const struct stat *seen, const std::string *seenPath)
{
    // The root changes only with Reset(), which starts a new epoch.
    if (!valid_ || epoch_ != gEpoch || devicePath_ != devicePath) {
        Drop();
        devicePath_ = devicePath;
        path_ = DevicePath(devicePath);
    }
    const std::string &path = path_;
    if (path.empty()) {
        SIM_ERROR(kErrNoSuchFile);
        Drop();
        return kFailed;
    }
    // The simulator's write counts change only with the write generation:
    // while it stands, the count seen last time still holds.
    unsigned long generation = gWriteGeneration.load(std::memory_order_acquire);
    unsigned long writes = generation == seenGeneration_ ? seenWrites_ : WriteCount(path);
    seenGeneration_ = generation;
    seenWrites_ = writes;
    // Checked already in this request, and not written by us since.
    if (valid_ && tScopeSerial != 0 && checkedInScope_ == tScopeSerial && writes_ == writes) {
        return kFresh;
    }
    struct stat status;
    if (seen && seenPath && *seenPath == path) {
        status = *seen;
    } else if (stat(path.c_str(), &status) != 0) {
        SIM_ERROR(errno == ENOENT ? kErrNoSuchFile : kErrIo);
        Drop();
        return kFailed;
    }
    bool sameSource = valid_ && epoch_ == gEpoch && writes_ == writes;
    if (sameSource && settled_ && status.st_dev == dev_ && status.st_ino == ino_ &&
        status.st_size == size_ && SameTime(status.st_mtim, mtime_) &&
        SameTime(status.st_ctim, ctime_)) {
        checkedInScope_ = tScopeSerial;
        return kFresh;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SIM_ERROR(errno == ENOENT ? kErrNoSuchFile : kErrIo);
        Drop();
        return kFailed;
    }
    // The stamp is taken before the content: an edit during the read leaves
    // a newer stamp behind, and the next call reads again.
    bool read = fstat(fd, &status) == 0 && ReadAll(fd, content);
    close(fd);
    if (!read) {
        SIM_ERROR(kErrIo);
        Drop();
        return kFailed;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long changed = Nanoseconds(status.st_mtim) > Nanoseconds(status.st_ctim)
                            ? Nanoseconds(status.st_mtim)
                            : Nanoseconds(status.st_ctim);
    size_t hash = std::hash<std::string>{}(content);
    bool sameContent = sameSource && hash == hash_ && static_cast<off_t>(content.size()) == size_;
    valid_ = true;
    epoch_ = gEpoch;
    writes_ = writes;
    dev_ = status.st_dev;
    ino_ = status.st_ino;
    size_ = status.st_size;
    mtime_ = status.st_mtim;
    ctime_ = status.st_ctim;
    hash_ = hash;
    checkedInScope_ = tScopeSerial;
    settled_ = Nanoseconds(now) - changed > kSettleNanoseconds;
    return sameContent ? kFresh : kChanged;
}

void CachedText::Drop()
{
    valid_ = false;
    seenGeneration_ = 0;
    checkedInScope_ = 0;
    devicePath_.clear();
    path_.clear();
}

}  // namespace qarnsim
