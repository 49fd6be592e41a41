// The change log's journal (see changes_journal.h).
#include "host/changes_journal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "activity/activity_log.h"
#include "host/json_text.h"
#include "host/loader.h"
#include "sim/sim.h"

namespace {

// Keeps the journal as one JSON file next to the change log and works it off from the front.
// Saving rewrites the whole file under a temporary name and renames it; loading accepts the text
// only when every checked field has its type. Flushing decides for the head entry whether the log
// already holds its record, lets the caller's callback make one if not, appends it, then stores
// the shortened journal with the log's new end. That order matters: each later entry is judged
// against the position saved with it. The journal itself is the caller's object, and the only
// state kept here is the counter behind temporary names.
std::string RunFile(const char *name)
{
    std::string log = ChangeLogPath();
    // The + binds tighter than ?:, so without a log path the result is empty and not a bare name
    // in the working directory; callers test for that. The path must end in changes.log:
    // "/r/run/changes.log" has 18 characters, 11 are cut, and "/r/run/" stays.
    return log.empty() ? "" : log.substr(0, log.size() - strlen("changes.log")) + name;
}

std::string JournalPath()
{
    return RunFile("changes.journal");
}

// Owns a file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Closes now; false when closing reported an error.
    bool Close()
    {
        // The member is cleared before closing so that the destructor does not close the same
        // number again, which another open may have been given by then. A descriptor that was
        // never open counts as closed well.
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_;
};

bool WriteWhole(int fd, const std::string &text)
{
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from what was taken. An
    // interrupted call is repeated; a result of 0 counts as failure, as it would otherwise loop
    // forever.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Whether the text is the id of a process that is gone.
bool WriterGone(const std::string &pidText)
{
    // Nine digits at most, so that the number fits a 32-bit pid (999999999 does, ten digits may
    // not). Text that is no such number answers false, which leaves the file in place.
    if (pidText.empty() || pidText.size() > 9 ||
        pidText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    pid_t pid = static_cast<pid_t>(atol(pidText.c_str()));
    // To kill, 0 means the caller's whole process group, not one process.
    if (pid <= 0 || pid == getpid()) {
        return false;
    }
    // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists under
    // another user, so ESRCH alone counts as gone.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

void AddPosition(std::string &text, const LogPosition &position)
{
    text += "{\"regular\":";
    text += position.regular ? "true" : "false";
    text += ",\"device\":" + std::to_string(position.device) +
            ",\"inode\":" + std::to_string(position.inode) +
            ",\"size\":" + std::to_string(position.size) + "}";
}

// The journal as text; the states before are kept texts, not rendered again.
std::string JournalText(const ChangeJournal &journal)
{
    using qarnsim::live::JsonString;
    std::string text = "{\"log\":";
    AddPosition(text, journal.log);
    text += ",\"entries\":[";
    for (size_t i = 0; i < journal.entries.size(); ++i) {
        const WriteIntent &entry = journal.entries[i];
        text += i ? ",{" : "{";
        text += "\"time\":" + std::to_string(entry.timeMs);
        text += ",\"via\":" + JsonString(entry.origin.via);
        text += ",\"address\":" + JsonString(entry.origin.address);
        text += ",\"user_agent\":" + JsonString(entry.origin.userAgent);
        text += ",\"api\":" + JsonString(entry.api);
        text += ",\"version\":" + std::to_string(entry.version);
        text += ",\"method\":" + JsonString(entry.method);
        text += ",\"read\":" + JsonString(entry.readMethod);
        text += ",\"revision_before\":" + JsonString(entry.revisionBefore);
        text += ",\"stamp\":" + JsonString(entry.stamp);
        // A made record is stored without the state before, since flushing then appends the line
        // as it is.
        if (!entry.line.empty()) {
            text += ",\"line\":" + JsonString(entry.line);
        } else {
            // The text goes in unquoted because it is JSON already; an empty one would leave a key
            // without a value and make the whole journal unparsable.
            text += ",\"before\":" + (entry.beforeText.empty() ? std::string("null") : entry.beforeText);
        }
        text += "}";
    }
    text += "]}";
    return text;
}

// Types are tested before each conversion, as jsoncpp's conversions fail hard on a value of the
// wrong kind. On false the journal may be partly filled, so the caller must discard it.
bool ParseJournal(const std::string &text, ChangeJournal &journal)
{
    Json::Value value;
    if (ParseJsonText(text, value) != JsonStatus::Ok || !value.isObject() ||
        !value["log"].isObject() || !value["entries"].isArray()) {
        return false;
    }
    const Json::Value &log = value["log"];
    if (!log["regular"].isBool() || !log["device"].isUInt64() || !log["inode"].isUInt64() ||
        !log["size"].isInt64()) {
        return false;
    }
    journal.log.regular = log["regular"].asBool();
    journal.log.device = log["device"].asUInt64();
    journal.log.inode = log["inode"].asUInt64();
    journal.log.size = log["size"].asInt64();
    for (const Json::Value &item : value["entries"]) {
        if (!item.isObject() || !item["time"].isInt64() || !item["api"].isString() ||
            !item["version"].isInt() || !item["method"].isString() || !item["read"].isString() ||
            !item["revision_before"].isString() || !item["stamp"].isString() ||
            !item["via"].isString() || !item["address"].isString() ||
            !item["user_agent"].isString() || (item.isMember("line") && !item["line"].isString())) {
            return false;
        }
        WriteIntent entry;
        entry.timeMs = item["time"].asInt64();
        entry.origin = ChangeOrigin{item["via"].asString(), item["address"].asString(),
                                    item["user_agent"].asString()};
        entry.api = item["api"].asString();
        entry.version = item["version"].asInt();
        entry.method = item["method"].asString();
        entry.readMethod = item["read"].asString();
        entry.revisionBefore = item["revision_before"].asString();
        entry.stamp = item["stamp"].asString();
        // A missing line becomes empty, which flushing reads as a record still to be made.
        entry.line = item.get("line", "").asString();
        entry.beforeText = CompactJson(item["before"]);
        journal.entries.push_back(std::move(entry));
    }
    return true;
}

// The last byte of a file, or -1.
int LastByte(int fd, long long size)
{
    // Unsigned, so that a byte 0xFF comes back as 255 and is not mistaken for -1.
    unsigned char byte = 0;
    if (size <= 0 || pread(fd, &byte, 1, size - 1) != 1) {
        return -1;
    }
    return byte;
}

// Where the last whole line of the file ends (after its newline), 0 when
// it holds none.
long long EndOfLastLine(int fd, long long size)
{
    char block[4096];
    long long end = size;
    while (end > 0) {
        // Blocks are read from the end backwards. With a size of 5000 the first block covers 904
        // to 4999; a newline at its index 10 gives 904 + 10 + 1 = 915.
        long long start = std::max(0LL, end - static_cast<long long>(sizeof(block)));
        ssize_t n = pread(fd, block, static_cast<size_t>(end - start), start);
        if (n != end - start) {
            return 0;
        }
        for (long long i = n - 1; i >= 0; --i) {
            if (block[i] == '\n') {
                return start + i + 1;
            }
        }
        end = start;
    }
    return 0;
}

// Whether the first entry's record was appended after `position`: the
// current file grew past it (or is another file, made by a rotation), and
// ends with a whole record. A record cut short by a kill during its write
// is removed, so that the log holds whole records only.
bool RecordedSince(const LogPosition &position)
{
    std::string path = ChangeLogPath();
    // Opened for writing too, because a cut record is truncated through the same descriptor.
    Descriptor fd(path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat info;
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    bool sameFile = position.regular && info.st_dev == position.device &&
                    info.st_ino == position.inode;
    // In another file than the one noted, everything was written after the position, so the
    // comparison starts at 0.
    long long from = sameFile ? position.size : 0;
    if (info.st_size <= from) {
        return false;
    }
    if (LastByte(fd.get(), info.st_size) == '\n') {
        return true;
    }
    // With a noted size of 1000 and a file of 1040 bytes that lacks the final newline, the 40
    // bytes are the cut record and the file goes back to 1000. In a rotated file the noted size
    // means nothing, so the last newline decides.
    long long keep = sameFile ? from : EndOfLastLine(fd.get(), info.st_size);
    if (ftruncate(fd.get(), keep) == 0) {
        fdatasync(fd.get());
    }
    return false;
}

}  // namespace

std::string ChangeTemporaryName(const std::string &path)
{
    static std::atomic<unsigned long> counter{0};
    // The pid keeps processes apart, the atomic counter the calls within one.
    // RemoveGoneChangeTemporaries reads the pid back from this form, so the two must change
    // together.
    return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

bool ChangeJournalExists()
{
    std::string path = JournalPath();
    struct stat info;
    return !path.empty() && lstat(path.c_str(), &info) == 0;
}

ChangeJournal LoadChangeJournal()
{
    ChangeJournal journal;
    std::string path = JournalPath();
    Descriptor fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return journal;
    }
    std::string text;
    char block[65536];
    ssize_t n;
    while ((n = read(fd.get(), block, sizeof(block))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(block, static_cast<size_t>(n));
        }
    }
    // A rename replaces an earlier file of the same name, so just the latest unreadable journal is
    // kept.
    if (n < 0 || !ParseJournal(text, journal)) {
        // Never written so (it is renamed into place whole): kept for a
        // person to look at, out of the way of the writes that follow.
        rename(path.c_str(), RunFile("changes.journal.unreadable").c_str());
        return ChangeJournal();
    }
    return journal;
}

bool SaveChangeJournal(const ChangeJournal &journal)
{
    std::string path = JournalPath();
    if (path.empty()) {
        return false;
    }
    if (journal.entries.empty()) {
        // A journal that is already absent is as good as removed.
        return unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    // The temporary lies in the journal's own folder, since a rename replaces a file in one step
    // only within a file system.
    std::string temporary = ChangeTemporaryName(path);
    Descriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       0600));
    if (fd.get() < 0) {
        return false;
    }
    // Flushed before it is renamed into place, and so before the write
    // that it announces touches a store.
    bool ok = WriteWhole(fd.get(), JournalText(journal)) && fdatasync(fd.get()) == 0;
    // Close comes first in the expression so that it runs even after a failed write; it can also
    // report a write error that came late.
    ok = fd.Close() && ok;
    // Until the rename succeeds the previous journal stays untouched, so a failure costs only the
    // temporary.
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

LogPosition ChangeLogPosition()
{
    // The defaults stand when there is no regular log file; RecordedSince then counts whatever
    // file appears later from its start.
    LogPosition position;
    std::string path = ChangeLogPath();
    struct stat info;
    if (!path.empty() && lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        position.regular = true;
        position.device = info.st_dev;
        position.inode = info.st_ino;
        position.size = info.st_size;
    }
    return position;
}

std::string LandingStamp()
{
    std::string stamp;
    std::string folder = qarnsim::Root() + "/etc";
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        return stamp;
    }
    std::vector<std::string> entries;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        // Comparing 14 characters matches "commit.pending" as a prefix, so names that continue
        // after it are left out too.
        if (name[0] == '.' || strstr(name, ".tmp.") || strncmp(name, "commit.pending", 14) == 0) {
            continue;
        }
        Descriptor fd(openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat info;
        if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        // By content: a store written again with the same text (a service
        // paused that was paused) is no change.
        XXH3_state_t *state = XXH3_createState();
        if (!state) {
            continue;
        }
        XXH3_128bits_reset(state);
        char block[65536];
        ssize_t n;
        while ((n = read(fd.get(), block, sizeof(block))) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                XXH3_128bits_update(state, block, static_cast<size_t>(n));
            }
        }
        XXH128_hash_t hash = XXH3_128bits_digest(state);
        XXH3_freeState(state);
        char hex[40];
        snprintf(hex, sizeof(hex), "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                 static_cast<unsigned long long>(hash.low64));
        // A file whose reading fails gets a fixed word in place of its hash, so its stamp still
        // differs from that of a readable one.
        entries.push_back(std::string(name) + ":" + (n < 0 ? "unread" : hex));
    }
    closedir(dir);
    // readdir gives names in no fixed order; unsorted, the same files could yield two different
    // stamps.
    std::sort(entries.begin(), entries.end());
    for (const std::string &entry : entries) {
        stamp += entry + "/";
    }
    return stamp;
}

bool FlushChangeJournal(ChangeJournal &journal, const ResolveIntent &resolve)
{
    while (!journal.entries.empty()) {
        WriteIntent &head = journal.entries.front();
        std::string line = head.line;
        // Asked even when the line is already made: a writer killed between the append and the
        // save leaves both the record and its entry, and appending again would double it.
        bool drop = RecordedSince(journal.log);
        if (!drop && line.empty()) {
            bool landed = false;
            // The entry stays at the head and blocks those behind it, which keeps the records in
            // order.
            if (!resolve(head, landed, line)) {
                return false;
            }
            drop = !landed;
        }
        if (!drop && !AppendChangeLine(line)) {
            // Kept as made now, so that later writes do not count as its changes.
            head.line = line;
            SaveChangeJournal(journal);
            return false;
        }
        journal.entries.erase(journal.entries.begin());
        // Taken after the append and saved together with the removal. If the log ended at 1000 and
        // the record has 200 bytes, the next entry is judged from 1200; with the old position this
        // record would pass for the next entry's and that one would be dropped.
        journal.log = ChangeLogPosition();
        if (!SaveChangeJournal(journal)) {
            return false;
        }
    }
    return true;
}

void RemoveGoneChangeTemporaries()
{
    std::string folder = RunFile("");
    DIR *dir = folder.empty() ? nullptr : opendir(folder.c_str());
    if (!dir) {
        return;
    }
    static const char *const kPrefixes[] = {"changes.state.tmp.", "changes.journal.tmp."};
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        for (const char *prefix : kPrefixes) {
            size_t length = strlen(prefix);
            if (name.compare(0, length, prefix) != 0) {
                continue;
            }
            // For "changes.state.tmp.4242.7" the prefix has 18 characters and the next dot is at
            // 22, which gives the 4 characters "4242". Without a further dot the rest of the name
            // is taken.
            std::string pid = name.substr(length, name.find('.', length) - length);
            if (WriterGone(pid)) {
                unlinkat(dirfd(dir), entry->d_name, 0);
            }
        }
    }
    closedir(dir);
}
