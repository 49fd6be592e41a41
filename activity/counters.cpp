/*
 * Keeps named counts in small text files that several processes can update. Every change goes
 * through UpdateCounters, which reads the file, changes the values and writes them back under a
 * lock beside it. ActivityCounters gathers counts in memory as records are stored, and its Flush
 * merges them into the file at most once a second unless forced. Starts of a daemon are counted in
 * a separate file of the same format.
 */
#include "activity/counters.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const long long kWriteEveryMs = 1000;

// The lock beside a counters file, held for one scope.
class CountersLock {
public:
    // May wait for another holder. On failure nothing is locked, so callers must ask Held() before
    // touching the file.
    explicit CountersLock(const std::string &path)
    {
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~CountersLock()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    CountersLock(const CountersLock &) = delete;
    CountersLock &operator=(const CountersLock &) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// At most 18 digits, so the value always fits a long long; signs and blanks are refused, and
// `value` is left alone then.
bool ParseCount(const std::string &text, long long &value)
{
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = atoll(text.c_str());
    return true;
}

std::string Render(const CounterValues &values)
{
    std::string text;
    for (const auto &entry : values) {
        text += entry.first + " " + std::to_string(entry.second) + "\n";
    }
    return text;
}

bool IsTransfer(const std::string &action)
{
    return action == "upload" || action == "download";
}

}  // namespace

std::string CountersFile(const std::string &helper)
{
    return Root() + "/live/" + helper + "/counters";
}

CounterValues ReadCounters(const std::string &path)
{
    CounterValues values;
    std::string text;
    if (access(path.c_str(), F_OK) != 0 || !ReadFile(path, text)) {
        return values;
    }
    for (const std::string &line : SplitLines(text)) {
        // Keys contain spaces themselves, so the last one separates the number: "logins ftp ok 12"
        // is key "logins ftp ok" with 12. Lines that do not fit are skipped.
        size_t space = line.rfind(' ');
        long long value = 0;
        if (space == std::string::npos || space == 0 ||
            !ParseCount(line.substr(space + 1), value)) {
            continue;
        }
        values[line.substr(0, space)] = value;
    }
    return values;
}

// The lock spans both the read and the write, so additions by two processes do not overwrite each
// other. When `change` returns false nothing is written, and that still counts as success.
bool UpdateCounters(const std::string &path, const std::function<bool(CounterValues &)> &change)
{
    CountersLock lock(path);
    if (!lock.Held()) {
        return false;
    }
    CounterValues values = ReadCounters(path);
    if (!change(values)) {
        return true;
    }
    return WritePrivateFile(path, Render(values), 0644);
}

// Adds first and sets afterwards, so a key in both maps ends with the set value.
bool AddCounters(const std::string &path, const CounterValues &added, const CounterValues &set)
{
    return UpdateCounters(path, [&](CounterValues &values) {
        for (const auto &entry : added) {
            values[entry.first] += entry.second;
        }
        for (const auto &entry : set) {
            values[entry.first] = entry.second;
        }
        return true;
    });
}

void CountDaemonStart(const std::string &name)
{
    if (DaemonDir(name).empty()) {
        return;
    }
    AddCounters(Root() + "/live/" + name + "/starts", {{"starts", 1}}, {});
}

long long DaemonStarts(const std::string &name)
{
    CounterValues values = ReadCounters(Root() + "/live/" + name + "/starts");
    auto found = values.find("starts");
    return found == values.end() ? 0 : found->second;
}

// Maps anything unknown to "other", which keeps the number of keys small and stray text out of the
// file. The returned literal outlives the call.
const char *CountedProtocol(const std::string &protocol)
{
    for (const char *known : {"ftp", "ftps", "sftp"}) {
        if (protocol == known) {
            return known;
        }
    }
    return "other";
}

const char *CountedResult(const std::string &result)
{
    for (const char *known : {"ok", "refused", "aborted", "failed"}) {
        if (result == known) {
            return known;
        }
    }
    return "other";
}

// A record that could not be appended counts only as dropped, not as a login or transfer. A
// written sftp upload of 5 bytes adds 1 to "transfers sftp upload ok" and 5 to "bytes sftp
// upload".
void ActivityCounters::Count(const ActivityRecord &record, bool written)
{
    changed_ = true;
    if (!written) {
        ++added_["records_dropped"];
        return;
    }
    ++added_["records_written"];
    std::string protocol = CountedProtocol(record.protocol);
    std::string result = CountedResult(record.result);
    if (record.action == "login") {
        ++added_["logins " + protocol + " " + result];
    } else if (IsTransfer(record.action)) {
        ++added_["transfers " + protocol + " " + record.action + " " + result];
        if (record.bytes > 0) {
            added_["bytes " + protocol + " " + record.action] += record.bytes;
        }
    }
}

// A protocol missing from the map is set to 0, so its count drops when its last session ends. Only
// values that differ from the last ones given are queued for writing.
void ActivityCounters::SetOpenSessions(const std::map<std::string, long long> &byProtocol)
{
    for (const char *protocol : {"ftp", "ftps", "sftp"}) {
        auto found = byProtocol.find(protocol);
        long long count = found == byProtocol.end() ? 0 : found->second;
        std::string key = std::string("sessions ") + protocol;
        auto known = sessions_.find(key);
        if (known == sessions_.end() || known->second != count) {
            sessions_[key] = count;
            set_[key] = count;
            changed_ = true;
        }
    }
}

void ActivityCounters::Flush(const std::string &path, long long nowMs, bool now)
{
    if (!changed_ || path.empty() || (!now && nowMs - lastWriteMs_ < kWriteEveryMs)) {
        return;
    }
    // Set before the attempt, so a failing write is also retried no more than once a second,
    // unless `now` is given.
    lastWriteMs_ = nowMs;
    // Cleared only once written: after a failure the additions stay and go out with the next
    // flush, and after a success they must not be added again.
    if (AddCounters(path, added_, set_)) {
        added_.clear();
        set_.clear();
        changed_ = false;
    }
}

}  // namespace live
}  // namespace qarnsim
