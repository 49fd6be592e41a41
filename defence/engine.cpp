// The ban engine: a small process per device root (qarn-defence) that
// follows log/activity.log, counts refused logins per address and bans an
// address in the root's firewall table once it has failed too often.
//
// The bans list (live/defence/bans) mirrors what the kernel's sets hold,
// with since, until, the failures counted and the last protocol, so that
// the table can be made again with the bans in force when the engine
// starts again.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "defence/internal.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {
const int kPollMs = 50;
const size_t kMaxLineBytes = 64 * 1024;

volatile sig_atomic_t gStop = 0;

void OnStop(int)
{
    gStop = 1;
}

// What the engine follows: an open log file, where it stands in it, and
// the part of a line not yet ended.
struct LogFollower {
    int fd = -1;
    ino_t inode = 0;
    dev_t device = 0;
    off_t offset = 0;
    std::string partial;
    bool skipping = false;  // inside a line over the length limit

    ~LogFollower() { Close(); }
    void Close()
    {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
        partial.clear();
        skipping = false;
    }
    void Open(const std::string &path)
    {
        Close();
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            inode = st.st_ino;
            device = st.st_dev;
            offset = 0;
        } else if (fd >= 0) {
            Close();
        }
    }
    // Hands every whole line that arrived to `take`.
    template <class Take>
    void Read(Take take)
    {
        char buffer[16384];
        while (fd >= 0) {
            ssize_t got = pread(fd, buffer, sizeof(buffer), offset);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return;
            }
            offset += got;
            for (ssize_t i = 0; i < got; ++i) {
                char c = buffer[i];
                if (c == '\n') {
                    if (!skipping) {
                        take(partial);
                    }
                    partial.clear();
                    skipping = false;
                } else if (!skipping) {
                    partial += c;
                    if (partial.size() > kMaxLineBytes) {
                        partial.clear();
                        skipping = true;
                    }
                }
            }
        }
    }
};

struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime = {};
    bool operator==(const FileStamp &other) const
    {
        return exists == other.exists && inode == other.inode && size == other.size &&
               mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

FileStamp StampOf(const std::string &path)
{
    FileStamp stamp;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.mtime = st.st_mtim;
    }
    return stamp;
}

// One ban: into the kernel first (it takes effect there), then the list.
// False when the firewall did not take it.
bool ImposeBan(const LoginRecord &record, int failures, const DefencePolicy &policy)
{
    long long now = NowUnixMs();
    struct Ban ban;
    ban.address = record.address;
    ban.sinceMs = record.timeMs;
    ban.untilMs = record.timeMs + static_cast<long long>(policy.banSeconds) * 1000;
    ban.failures = failures;
    ban.protocol = record.protocol;
    if (ban.untilMs <= now) {
        return false;  // a ban that would already have ended
    }
    if (!AddFirewallBan(ban.address, (ban.untilMs - now + 999) / 1000)) {
        fprintf(stderr, "qarn-defence: cannot ban %s in the firewall\n", ban.address.c_str());
        return false;
    }
    BansLock lock;
    std::vector<struct Ban> bans;
    if (!lock.Held() || !ReadBanList(bans)) {
        fprintf(stderr, "qarn-defence: the bans list cannot be read; %s is banned in the "
                        "firewall only\n", ban.address.c_str());
        return true;
    }
    std::vector<struct Ban> kept;
    for (const struct Ban &old : bans) {
        // Ended bans stay a window long: their failures must not ban again
        // when the engine starts again and reads the log once more.
        bool current = old.untilMs > now ||
                       old.sinceMs > now - static_cast<long long>(policy.windowSeconds) * 1000;
        if (old.address != ban.address && current) {
            kept.push_back(old);
        } else if (old.address == ban.address && old.untilMs > ban.untilMs) {
            // A longer ban in force (an administrator's) is kept as it is;
            // the firewall keeps its timeout too, as "add" leaves an
            // element that is there alone.
            ban = old;
        }
    }
    kept.push_back(ban);
    if (!WriteBanList(kept)) {
        fprintf(stderr, "qarn-defence: the bans list cannot be written\n");
    }
    fprintf(stderr, "qarn-defence: banned %s for %d s after %d refused logins (last over %s)\n",
            ban.address.c_str(), policy.banSeconds, failures, ban.protocol.c_str());
    return true;
}

}  // namespace

int RunDefenceEngine()
{
    struct sigaction stop = {};
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    DefencePolicy policy;
    std::string error;
    if (!LoadDefencePolicy(policy, error)) {
        fprintf(stderr, "qarn-defence: %s\n", error.c_str());
        return 1;
    }
    std::string policyPath = DevicePath(kDefencePolicyPath);
    std::string liftsPath = LiftsFile();
    std::string logPath = ActivityLog();
    FileStamp policyStamp = StampOf(policyPath);
    FileStamp liftsStamp;
    // Failures at or before these times count no more: a lift, or a ban
    // they already led to (so that reading the log again after a restart
    // bans nobody twice).
    std::map<std::string, long long> floors;
    {
        BansLock lock;
        std::vector<struct Ban> bans;
        if (lock.Held() && ReadBanList(bans)) {
            for (const struct Ban &ban : bans) {
                long long &floor = floors[ban.address];
                floor = floor > ban.sinceMs ? floor : ban.sinceMs;
            }
        }
    }
    FailureCounter counter;
    DefenceCounters counts;
    LogFollower follower;
    follower.Open(logPath);

    // Ready: the pid file tells the starter so.
    if (!WritePrivateFile(EnginePidFile(), std::to_string(getpid()) + "\n", 0600)) {
        fprintf(stderr, "qarn-defence: cannot write the pid file\n");
        return 1;
    }
    fprintf(stderr, "qarn-defence: following %s, table inet %s\n", logPath.c_str(),
            FirewallTable().c_str());
    auto take = [&](const std::string &line) {
        LoginRecord record;
        if (!ParseLoginRecord(line, record) || !record.refused) {
            return;
        }
        auto floor = floors.find(record.address);
        if (floor != floors.end() && record.timeMs <= floor->second) {
            return;
        }
        long long windowMs = static_cast<long long>(policy.windowSeconds) * 1000;
        if (record.timeMs <= NowUnixMs() - windowMs || InAllowList(policy, record.address)) {
            return;
        }
        int counted = 0;
        counts.Failure(record.timeMs);
        if (counter.Refused(record.address, record.timeMs, windowMs, policy.maxFailures,
                            counted)) {
            if (ImposeBan(record, counted, policy)) {
                counts.Banned();
            }
            floors[record.address] = record.timeMs;
        }
    };
    while (!gStop) {
        FileStamp nowPolicy = StampOf(policyPath);
        if (!(nowPolicy == policyStamp)) {
            policyStamp = nowPolicy;
            DefencePolicy changed;
            if (LoadDefencePolicy(changed, error)) {
                policy = changed;
            } else {
                fprintf(stderr, "qarn-defence: keeping the last policy: %s\n", error.c_str());
            }
        }
        FileStamp nowLifts = StampOf(liftsPath);
        if (!(nowLifts == liftsStamp)) {
            liftsStamp = nowLifts;
            std::map<std::string, long long> lifts;
            if (ReadLifts(lifts)) {
                for (const auto &lift : lifts) {
                    counter.ForgetUpTo(lift.first, lift.second);
                    long long &floor = floors[lift.first];
                    floor = floor > lift.second ? floor : lift.second;
                }
            }
        }
        follower.Read(take);
        // A rotated log: the rest of the old file was read above; the new
        // one is read from its start. A truncated one is read again.
        struct stat st;
        if (stat(logPath.c_str(), &st) == 0) {
            if (follower.fd < 0 || st.st_ino != follower.inode || st.st_dev != follower.device) {
                follower.Open(logPath);
                follower.Read(take);
            } else if (st.st_size < follower.offset) {
                follower.offset = 0;
                follower.partial.clear();
            }
        }
        counts.Flush(NowMs());
        SleepMs(kPollMs);
    }
    counts.Flush(NowMs(), true);
    unlink(EnginePidFile().c_str());
    return 0;
}

}  // namespace live
}  // namespace qarnsim
