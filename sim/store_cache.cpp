// The store cache: the freshness check of cached store files, the
// simulator's own writes that make the next read fetch a file again, and
// the request scope within which a checked stamp is trusted.
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

#include "sim/internal.h"
#include "sim/sim.h"

namespace qarnsim {

namespace {

// A cache entry is trusted on its stamp alone only when the file had been
// left alone for this long before it was read: a later write then gets a
// later modification time even on a clock that ticks once per jiffy.
const long kSettleNanoseconds = 20L * 1000 * 1000;

// Bumped by Reset(): every cache entry made before is dropped.
unsigned long gEpoch = 1;

// The open request scopes, and the number of the outermost one (0: none
// open). Hosts call the module one request at a time.
int gScopeDepth = 0;
unsigned long gScopeSerial = 0;
unsigned long gScopeCount = 0;

// How often the simulator itself wrote each file, by absolute path.
std::unordered_map<std::string, unsigned long> &WriteCounts()
{
    static std::unordered_map<std::string, unsigned long> counts;
    return counts;
}

unsigned long WriteCount(const std::string &path)
{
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
    ++WriteCounts()[path];
}

void RecoverCommitBeforeRead()
{
    if (gScopeSerial == 0) {
        RecoverCommit();
    }
}

RequestScope::RequestScope()
{
    if (gScopeDepth++ == 0) {
        gScopeSerial = ++gScopeCount;
        RecoverCommit();
    }
}

RequestScope::~RequestScope()
{
    if (--gScopeDepth == 0) {
        gScopeSerial = 0;
    }
}

void DropFileCaches()
{
    ++gEpoch;
    WriteCounts().clear();
}

CachedText::Freshness CachedText::Refresh(const std::string &devicePath, std::string &content)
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
    unsigned long writes = WriteCount(path);
    // Checked already in this request, and not written by us since.
    if (valid_ && gScopeSerial != 0 && checkedInScope_ == gScopeSerial && writes_ == writes) {
        return kFresh;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        SIM_ERROR(errno == ENOENT ? kErrNoSuchFile : kErrIo);
        Drop();
        return kFailed;
    }
    bool sameSource = valid_ && epoch_ == gEpoch && writes_ == writes;
    if (sameSource && settled_ && status.st_dev == dev_ && status.st_ino == ino_ &&
        status.st_size == size_ && SameTime(status.st_mtim, mtime_) &&
        SameTime(status.st_ctim, ctime_)) {
        checkedInScope_ = gScopeSerial;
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
    checkedInScope_ = gScopeSerial;
    settled_ = Nanoseconds(now) - changed > kSettleNanoseconds;
    return sameContent ? kFresh : kChanged;
}

void CachedText::Drop()
{
    valid_ = false;
    checkedInScope_ = 0;
    devicePath_.clear();
    path_.clear();
}

}  // namespace qarnsim
