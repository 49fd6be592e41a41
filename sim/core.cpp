// Root directory, journal, fault injection, pending error, the files under
// the root (reads, atomic writes, multi-file commits, stale temporary files,
// the freshness check of cached stores) and the file formats shared by
// every store of the simulator.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <time.h>
#include <unordered_map>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core.h"
#include "sim/internal.h"
#include "sim/sim.h"

namespace qarnsim {

const char kEventLogPath[] = "/var/log/events.log";
const char kServiceActionLogPath[] = "/var/log/service-actions.log";
const char kFirewallLogPath[] = "/var/log/firewall.log";

namespace {

struct Fault {
    std::string name;
    int remaining;  // calls until the failing one, 1 = the next
};

struct State {
    bool configured = false;
    std::string root;
    // The journal in memory, kept only when a test asked for it.
    bool keepJournal = false;
    std::vector<std::string> journal;
    // The journal file of QARN_SIM_JOURNAL, written line by line; -1 when
    // none is set.
    int journalFd = -1;
    std::vector<Fault> faults;
    int errorNumber = 0;
    std::string errorFile;
    int errorLine = 0;
};

State &Sim()
{
    static State state;
    return state;
}

void ArmFaultsFromEnvironment(State &state)
{
    const char *armed = getenv("QARN_SIM_FAIL");
    if (!armed) {
        return;
    }
    std::string all(armed);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string item = all.substr(start, end - start);
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        // The count follows the last colon; a name may hold colons itself
        // (WebUtils::IsPortConflict).
        int nth = 1;
        size_t colon = item.rfind(':');
        std::string count = colon == std::string::npos ? "" : item.substr(colon + 1);
        if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) {
            char *stop = nullptr;
            long value = strtol(count.c_str(), &stop, 10);
            if (stop && *stop == '\0' && value > 0 && value <= INT_MAX) {
                nth = static_cast<int>(value);
            }
            item.resize(colon);
        }
        state.faults.push_back({item, nth});
    }
}

// Resolves the root once per configuration; seeds a missing root.
void Configure(State &state)
{
    if (state.configured) {
        return;
    }
    state.configured = true;
    ArmFaultsFromEnvironment(state);
    const char *journalFile = getenv("QARN_SIM_JOURNAL");
    if (journalFile && *journalFile) {
        state.journalFd = open(journalFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (state.journalFd < 0) {
            fprintf(stderr, "device simulator: cannot open the journal %s: %s\n", journalFile,
                    strerror(errno));
        }
    }

    const char *env = getenv("QARN_ROOT");
    std::string root = (env && *env) ? env : "var/device";
    bool fresh = access(root.c_str(), F_OK) != 0;
    if (fresh && !MakeDirectories(root)) {
        fprintf(stderr, "device simulator: cannot create the device root %s: %s\n", root.c_str(),
                strerror(errno));
        return;
    }
    char resolved[PATH_MAX];
    if (!realpath(root.c_str(), resolved)) {
        fprintf(stderr, "device simulator: cannot resolve the device root %s: %s\n", root.c_str(),
                strerror(errno));
        return;
    }
    state.root = resolved;
    if (fresh) {
        bool seeded = SeedServices() && SeedSystemInfo() && SeedPorts() && SeedSftp() &&
                      SeedFtp() && SeedShares() && SeedAccounts();
        if (!seeded) {
            fprintf(stderr, "device simulator: cannot seed the device root %s\n",
                    state.root.c_str());
        }
    } else {
        RecoverCommit();
    }
}

const char *BaseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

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

std::string Root()
{
    State &state = Sim();
    Configure(state);
    return state.root;
}

std::string DevicePath(const std::string &path)
{
    std::string root = Root();
    if (root.empty()) {
        // Without a root nothing resolves: no call may reach the host's own files.
        return "";
    }
    if (path.empty() || path[0] != '/') {
        return root + "/" + path;
    }
    return root + path;
}

void Reset()
{
    State &state = Sim();
    state.configured = false;
    state.root.clear();
    state.journal.clear();
    if (state.journalFd >= 0) {
        close(state.journalFd);
        state.journalFd = -1;
    }
    DropFileCaches();
    state.faults.clear();
    state.errorNumber = 0;
    state.errorFile.clear();
    state.errorLine = 0;
}

std::vector<std::string> Journal()
{
    return Sim().journal;
}

void KeepJournal(bool keep)
{
    Sim().keepJournal = keep;
    if (!keep) {
        Sim().journal.clear();
    }
}

void ClearJournal()
{
    Sim().journal.clear();
}

std::vector<std::string> JournalOf(const std::string &name)
{
    std::vector<std::string> lines;
    for (const std::string &line : Sim().journal) {
        if (line == name || line.compare(0, name.size() + 1, name + " ") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

void FailCall(const std::string &name, int nth)
{
    State &state = Sim();
    Configure(state);
    state.faults.push_back({name, nth < 1 ? 1 : nth});
}

void ClearFaults()
{
    Sim().faults.clear();
}

namespace {
std::vector<std::string> LogLines(const char *devicePath)
{
    std::string content;
    if (access(DevicePath(devicePath).c_str(), F_OK) != 0 ||
        !ReadFile(DevicePath(devicePath), content)) {
        return {};
    }
    return SplitLines(content);
}
}  // namespace

std::vector<std::string> EventLog()
{
    return LogLines(kEventLogPath);
}

std::vector<std::string> ServiceActionLog()
{
    return LogLines(kServiceActionLogPath);
}

std::vector<std::string> FirewallLog()
{
    return LogLines(kFirewallLogPath);
}

void SetPendingError(int number, const char *file, int line)
{
    State &state = Sim();
    state.errorNumber = number;
    state.errorFile = BaseName(file);
    state.errorLine = line;
}

bool JournalWanted()
{
    State &state = Sim();
    Configure(state);
    return state.keepJournal || state.journalFd >= 0;
}

bool EnterCall(const char *name, const std::vector<std::string> *args)
{
    State &state = Sim();
    Configure(state);
    if (args) {
        std::string line(name);
        for (const std::string &arg : *args) {
            line += ' ';
            line += arg;
        }
        if (state.journalFd >= 0) {
            // Straight to the file, so that a killed process loses nothing.
            std::string text = line + "\n";
            if (write(state.journalFd, text.data(), text.size()) < 0) {
                fprintf(stderr, "device simulator: cannot write the journal: %s\n",
                        strerror(errno));
            }
        }
        if (state.keepJournal) {
            state.journal.push_back(std::move(line));
        }
    }
    for (size_t i = 0; i < state.faults.size(); ++i) {
        Fault &fault = state.faults[i];
        if (fault.name != name) {
            continue;
        }
        if (--fault.remaining == 0) {
            state.faults.erase(state.faults.begin() + static_cast<long>(i));
            SIM_ERROR(kErrInjected);
            return true;
        }
    }
    return false;
}

bool Enter(const char *name, const std::vector<std::string> &args)
{
    return EnterCall(name, JournalWanted() ? &args : nullptr);
}

std::string Arg(const char *text)
{
    if (!text) {
        return "(null)";
    }
    std::string value(text);
    return HasControlCharacter(value) || value.empty() || value.find(' ') != std::string::npos
               ? Quote(value)
               : value;
}

std::string Arg(int value)
{
    return std::to_string(value);
}

std::string Hex(unsigned int value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

}  // namespace qarnsim

// Files under the root.
namespace qarnsim {

namespace {

// The pending multi-file commit, relative to the root.
const char kCommitPath[] = "/etc/commit.pending";
// Held while a commit is made or finished, so that a process starting up
// never finishes a commit that another process is still making.
const char kCommitLockPath[] = "/etc/commit.lock";

// An exclusive hold of the commit lock for one scope; without a root or a
// lock file it holds nothing, and the commit goes on as before.
class CommitLock {
public:
    explicit CommitLock(const std::string &root)
    {
        if (root.empty()) {
            return;
        }
        fd_ = open((root + kCommitLockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0644);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~CommitLock()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    CommitLock(const CommitLock &) = delete;
    CommitLock &operator=(const CommitLock &) = delete;

private:
    int fd_ = -1;
};

// Finishes the commit that `record` describes; the caller holds the lock.
void FinishCommit(const std::string &root, const std::string &record);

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

void NoteWrite(const std::string &path)
{
    ++WriteCounts()[path];
}

bool WriteAll(int fd, const std::string &content)
{
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads an open file to its end.
bool ReadAll(int fd, std::string &content)
{
    content.clear();
    char chunk[65536];
    while (true) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        content.append(chunk, static_cast<size_t>(n));
    }
}

std::string TemporaryName(const std::string &path)
{
    return path + ".tmp." + std::to_string(getpid());
}

// Writes `content` to a new temporary file next to `path`, flushed; its
// name in `temporary`.
bool WriteTemporary(const std::string &path, const std::string &content, std::string &temporary)
{
    temporary = TemporaryName(path);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SIM_ERROR(kErrIo);
        return false;
    }
    bool written = WriteAll(fd, content) && fsync(fd) == 0;
    if (close(fd) != 0) {
        written = false;
    }
    if (!written) {
        unlink(temporary.c_str());
        SIM_ERROR(kErrIo);
    }
    return written;
}

// Whether the text is a process id of a process that is gone.
bool IsDeadWriter(const char *pidText)
{
    if (!*pidText || strspn(pidText, "0123456789") != strlen(pidText) || strlen(pidText) > 9) {
        return false;
    }
    pid_t pid = static_cast<pid_t>(atol(pidText));
    if (pid <= 0 || pid == getpid()) {
        return false;
    }
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the temporary files of `path` whose writer is gone: what a write
// killed between creating and renaming its temporary file left behind.
void RemoveStaleTemporaries(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    std::string directory = path.substr(0, slash);
    std::string prefix = path.substr(slash + 1) + ".tmp.";
    DIR *dir = opendir(directory.c_str());
    if (!dir) {
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
            IsDeadWriter(entry->d_name + prefix.size())) {
            unlink((directory + "/" + entry->d_name).c_str());
        }
    }
    closedir(dir);
}

bool PrepareDirectory(const std::string &path)
{
    if (path.empty()) {
        SIM_ERROR(kErrNoSuchFile);
        return false;
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos || MakeDirectories(path.substr(0, slash));
}

// Root-relative form of an absolute path under the root.
std::string RelativeToRoot(const std::string &path, const std::string &root)
{
    return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1)
                                                              : path;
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

bool ReadFile(const std::string &path, std::string &content)
{
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SIM_ERROR(path.empty() || errno == ENOENT ? kErrNoSuchFile : kErrIo);
        return false;
    }
    bool read = ReadAll(fd, content);
    close(fd);
    if (!read) {
        SIM_ERROR(kErrIo);
    }
    return read;
}

bool MakeDirectories(const std::string &path)
{
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        partial = path.substr(0, end);
        start = end + 1;
        if (partial.empty()) {
            continue;
        }
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            SIM_ERROR(kErrIo);
            return false;
        }
    }
    return true;
}

bool WriteFileAtomic(const std::string &path, const std::string &content)
{
    return CommitFiles({{path, content}});
}

bool CommitFiles(const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string root = Root();
    for (const auto &file : files) {
        if (!PrepareDirectory(file.first)) {
            return false;
        }
    }
    CommitLock lock(root);
    FinishCommit(root, root.empty() ? "" : root + kCommitPath);
    for (const auto &file : files) {
        RemoveStaleTemporaries(file.first);
    }
    std::vector<std::string> temporaries;
    auto discard = [&temporaries]() {
        for (const std::string &temporary : temporaries) {
            unlink(temporary.c_str());
        }
    };
    for (const auto &file : files) {
        std::string temporary;
        if (!WriteTemporary(file.first, file.second, temporary)) {
            discard();
            return false;
        }
        temporaries.push_back(temporary);
    }
    // Several files change together through a commit record: once it is in
    // place the renames are done, by this process or, after a crash, by the
    // next one that touches the device (RecoverCommit).
    std::string record;
    if (files.size() > 1) {
        std::string intent;
        for (size_t i = 0; i < files.size(); ++i) {
            intent += RelativeToRoot(temporaries[i], root) + "\t" +
                      RelativeToRoot(files[i].first, root) + "\n";
        }
        record = DevicePath(kCommitPath);
        std::string recordTemporary;
        if (record.empty() || !WriteTemporary(record, intent, recordTemporary)) {
            discard();
            return false;
        }
        if (rename(recordTemporary.c_str(), record.c_str()) != 0) {
            unlink(recordTemporary.c_str());
            discard();
            SIM_ERROR(kErrIo);
            return false;
        }
    }
    bool renamed = true;
    for (size_t i = 0; i < files.size(); ++i) {
        NoteWrite(files[i].first);
        if (rename(temporaries[i].c_str(), files[i].first.c_str()) != 0) {
            renamed = false;
        }
    }
    if (!record.empty()) {
        unlink(record.c_str());
    }
    if (!renamed) {
        discard();
        SIM_ERROR(kErrIo);
    }
    return renamed;
}

void RecoverCommit()
{
    std::string root = Root();
    if (root.empty()) {
        return;
    }
    // The usual case, no record, costs one failed lookup and no lock.
    std::string record = root + kCommitPath;
    if (access(record.c_str(), F_OK) != 0) {
        return;
    }
    CommitLock lock(root);
    FinishCommit(root, record);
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

namespace {

void FinishCommit(const std::string &root, const std::string &record)
{
    if (record.empty()) {
        return;
    }
    std::string intent;
    int fd = open(record.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    bool read = ReadAll(fd, intent);
    close(fd);
    if (!read) {
        return;
    }
    // The record was renamed into place whole, so every line is complete.
    for (const std::string &line : SplitLines(intent)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) {
            continue;
        }
        std::string temporary = root + "/" + line.substr(0, tab);
        std::string target = root + "/" + line.substr(tab + 1);
        // A temporary that is gone was renamed before the crash.
        if (access(temporary.c_str(), F_OK) == 0) {
            NoteWrite(target);
            rename(temporary.c_str(), target.c_str());
        }
    }
    unlink(record.c_str());
}

}  // namespace

bool AppendLine(const std::string &path, const std::string &line)
{
    if (!PrepareDirectory(path)) {
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        SIM_ERROR(kErrIo);
        return false;
    }
    bool written = WriteAll(fd, line + "\n");
    close(fd);
    if (!written) {
        SIM_ERROR(kErrIo);
    }
    return written;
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
    parsed.entries = std::make_shared<const KeyValues>(file.Entries());
    return true;
}

// One cache per key-value store file, by device path.
StoreCache<SharedKeyValues> &KeyValueCache(const std::string &devicePath)
{
    static std::map<std::string, std::unique_ptr<StoreCache<SharedKeyValues>>> caches;
    std::unique_ptr<StoreCache<SharedKeyValues>> &cache = caches[devicePath];
    if (!cache) {
        cache.reset(new StoreCache<SharedKeyValues>(ParseKeyValues));
    }
    return *cache;
}

}  // namespace

bool KeyValueFile::Load(const std::string &devicePath)
{
    RecoverCommitBeforeRead();
    const SharedKeyValues *parsed = KeyValueCache(devicePath).Get(devicePath);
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
    errno = 0;
    char *stop = nullptr;
    long number = strtol(text.c_str(), &stop, 10);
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

bool SeedFile(const std::string &devicePath,
              const std::vector<std::pair<std::string, std::string>> &entries)
{
    KeyValueFile file;
    for (const auto &entry : entries) {
        file.Set(entry.first, entry.second);
    }
    return file.Save(devicePath);
}

}  // namespace qarnsim

// The pending error of the last failed call.
extern "C" int VEXLCErrGet(void)
{
    qarnsim::Enter("VEXLCErrGet", {});
    return qarnsim::Sim().errorNumber;
}

extern "C" const char *VEXLCErrorGetFile(void)
{
    qarnsim::Enter("VEXLCErrorGetFile", {});
    return qarnsim::Sim().errorFile.c_str();
}

extern "C" int VEXLCErrorGetLine(void)
{
    qarnsim::Enter("VEXLCErrorGetLine", {});
    return qarnsim::Sim().errorLine;
}
