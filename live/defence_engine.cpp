// The ban engine: a small process per device root (qarn-defence) that
// follows log/activity.log, counts refused logins per address and bans an
// address in the root's firewall table once it has failed too often; and
// its control from live mode (started and stopped with the daemons).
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

#include "live/daemon_identity.h"
#include "live/defence_internal.h"
#include "live/internal.h"
#include "sim/internal.h"
#include "sim/sim.h"

#ifndef QARN_DEFENCE_FROM_BINDIR
// Path to the engine relative to the directory of the running program; EngineProgram tries it
// after that directory itself, and a build can define another value.
#define QARN_DEFENCE_FROM_BINDIR "qarn-defence"
#endif

namespace qarnsim {
namespace live {

namespace {

const char kEngineName[] = "qarn-defence";
// Upper bounds for the two waits: StartEngine gives the engine 5 s to write its pid file,
// StopDefence gives it 3 s to go after SIGTERM before it sends SIGKILL.
const int kEngineStartMs = 5000;
const int kEngineStopMs = 3000;
const int kPollMs = 50;
// Bounds the memory that one unfinished log line can take; LogFollower drops a longer line up to
// its newline.
const size_t kMaxLineBytes = 64 * 1024;

// Written in the signal handler and read by the main loop, hence the type: a sig_atomic_t is
// stored in one piece, and volatile makes the loop load it anew each round.
volatile sig_atomic_t gStop = 0;

void OnStop(int)
{
    gStop = 1;
}

// A file of the engine's folder under the device root; empty when the
// folder cannot be made.
std::string DefenceFile(const char *name)
{
    std::string dir = DefenceDir();
    return dir.empty() ? "" : dir + "/" + name;
}

// Its first line is what ReadDefenceEngineStatus reports. BringDefence removes it after a start
// that worked and when the defence is switched off.
std::string StartErrorFile()
{
    return DefenceFile("start_error");
}

// Present while this root's table exists: the table is removed only by
// the one who made it, and nothing is run when there is none.
std::string TableMarker()
{
    return DefenceFile("table");
}

// Holds the ports last given to the firewall, one per line, so that BringDefence can tell whether
// a running engine's table still fits the configuration.
std::string PortsFile()
{
    return DefenceFile("ports");
}

// Takes unsigned decimal digits alone: an empty text, a sign or a space is refused and leaves
// `value` as it was. The limit of 18 digits keeps strtoll from overflowing, since the largest long
// long has 19.
bool ParseLong(const std::string &text, long long &value)
{
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = strtoll(text.c_str(), nullptr, 10);
    return true;
}

// The engine's pid when the pid file names a running qarn-defence of this
// root, else 0.
int RunningEngine()
{
    std::string text;
    std::string pidFile = EnginePidFile();
    if (pidFile.empty() || access(pidFile.c_str(), F_OK) != 0 || !ReadFile(pidFile, text)) {
        return 0;
    }
    long long pid = 0;
    // A pid file without a newline is taken whole, because substr accepts npos as a length. Pids 0
    // and 1 are refused, and the upper bound makes the cast to int at the end exact.
    if (!ParseLong(text.substr(0, text.find('\n')), pid) || pid <= 1 || pid > INT_MAX) {
        return 0;
    }
    std::string cmdline;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) {
        return 0;
    }
    // The kernel may have given the pid to another process since the file was written, so the
    // command line must match the one StartEngine builds: program, "--root", this root. An engine
    // of another root fails the third word.
    std::vector<std::string> words = Split(cmdline, '\0');
    if (words.size() < 3 || words[1] != "--root" || words[2] != Root()) {
        return 0;
    }
    const std::string &program = words[0];
    size_t slash = program.rfind('/');
    if (program.substr(slash == std::string::npos ? 0 : slash + 1) != kEngineName) {
        return 0;
    }
    return static_cast<int>(pid);
}

// Finds the engine by the location of the running executable, not through PATH. Empty when neither
// candidate can be executed, which StartEngine reports as not installed.
std::string EngineProgram()
{
    char self[PATH_MAX];
    // readlink writes no terminating zero; one byte of the buffer is held back for the one added
    // below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return "";
    }
    self[length] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string candidates[] = {dir + "/" + kEngineName,
                                      dir + "/" + QARN_DEFENCE_FROM_BINDIR};
    for (const std::string &candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

void RecordEngineError(const std::string &why)
{
    fprintf(stderr, "device simulator: the ban engine does not run: %s\n", why.c_str());
    std::string file = StartErrorFile();
    if (!file.empty()) {
        WriteFileAtomic(file, why + "\n");
    }
}

// Gives "NAME=value", or "" for an unset variable; StartEngine leaves empty entries out, so an
// unset variable stays unset in the engine.
std::string EnvEntry(const char *name)
{
    const char *value = getenv(name);
    return value ? std::string(name) + "=" + value : "";
}

// Starts the engine detached (twice forked, so no host keeps a zombie of
// it) and waits, bounded, until it has written its pid file.
bool StartEngine(std::string &why)
{
    std::string program = EngineProgram();
    if (program.empty()) {
        why = "the program qarn-defence is not installed beside the host";
        return false;
    }
    std::string pidFile = EnginePidFile();
    std::string log = EngineLog();
    // A pid file left by an earlier engine must not satisfy the wait below, which takes a pid file
    // naming a running engine as the sign of readiness.
    unlink(pidFile.c_str());
    std::vector<std::string> argv = {program, "--root", Root()};
    // The engine gets this list as its whole environment; nothing else is inherited from the host
    // process.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                    "QARN_ROOT=" + Root(),
                                    EnvEntry("QARN_FIREWALL_TEST_GUARD"),
                                    EnvEntry("QARN_TEST_NETNS")};
    // The pointer arrays point into the strings of `argv` and `env`, which therefore must not
    // change or go away before execve. They are built before the fork because allocating memory in
    // the child is not async-signal-safe.
    std::vector<char *> args;
    for (std::string &word : argv) {
        args.push_back(&word[0]);
    }
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &entry : env) {
        if (!entry.empty()) {
            envp.push_back(&entry[0]);
        }
    }
    envp.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        why = std::string("cannot fork: ") + strerror(errno);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        setsid();
        // The close-on-exec flag stays on these two descriptors only: the copies dup2 puts on 0, 1
        // and 2 do not carry it, so the engine keeps its log as output and error.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
            _exit(126);
        }
        // Closes every other descriptor inherited from the host, such as sockets or lock files,
        // which a long-lived engine would otherwise keep open.
        close_range(3, ~0U, 0);
        // A blocked signal stays blocked across execve. Without the empty mask a host that blocks
        // SIGTERM would pass that on, and StopDefence could end the engine only with SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The middle process exits at once and is reaped by the waitpid below; its child goes on
        // as the engine and is no longer a child of the host. If this second fork fails, the host
        // learns of it by the wait running out.
        if (fork() != 0) {
            _exit(0);
        }
        execve(args[0], args.data(), envp.data());
        _exit(126);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    long long deadline = NowMs() + kEngineStartMs;
    // The outcome of execve is not passed back: a program that cannot run or exits early shows
    // only as a pid file that does not appear before the deadline.
    while (NowMs() < deadline) {
        if (RunningEngine() != 0) {
            return true;
        }
        SleepMs(5);
    }
    why = "qarn-defence did not start (see live/defence/engine.log)";
    return false;
}

// Compares the text KeepPorts would write, so the order counts too: ports 21 and 22 match
// "21\n22\n" and nothing else. GuardedPorts gives a fixed order; a missing file counts as a
// difference.
bool SamePorts(const std::vector<int> &ports)
{
    std::string text;
    for (int port : ports) {
        text += std::to_string(port) + "\n";
    }
    std::string stored;
    std::string file = PortsFile();
    return access(file.c_str(), F_OK) == 0 && ReadFile(file, stored) && stored == text;
}

// Called only once the firewall has taken the ports. After a failed change the old list stays,
// SamePorts goes on saying false, and the next BringDefence tries again.
void KeepPorts(const std::vector<int> &ports)
{
    std::string text;
    for (int port : ports) {
        text += std::to_string(port) + "\n";
    }
    WriteFileAtomic(PortsFile(), text);
}

// What the engine follows: an open log file, where it stands in it, and
// the part of a line not yet ended.
struct LogFollower {
    int fd = -1;
    // Inode and device together identify the open file; the main loop compares them with those of
    // the log's path to notice a rotation.
    ino_t inode = 0;
    dev_t device = 0;
    // Position of the next byte to read. It also covers the bytes already held in `partial`, so a
    // line that arrives in two pieces is joined there and not read twice.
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
    // Starts at the beginning of the file, dropping any unfinished line of the one before. A
    // missing file or a symbolic link leaves `fd` at -1; Read then does nothing and the main loop
    // tries to open it again on its next round.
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
            // End of file for now, or a read error: either way the position is kept and the next
            // round goes on from there.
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
                    // With the limit at 65536 bytes, the 65537th discards what was gathered; from
                    // there to the next newline nothing is stored, and that newline ends the
                    // skipping without calling `take`.
                    if (partial.size() > kMaxLineBytes) {
                        partial.clear();
                        skipping = true;
                    }
                }
            }
        }
    }
};

// Tells cheaply whether a file changed between two polls. The inode is compared as well, so that a
// replacement of equal size and time is still seen; a default stamp stands for a missing file.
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

// Any failure of stat gives the stamp of a missing file.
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
void ImposeBan(const LoginRecord &record, int failures, const DefencePolicy &policy)
{
    long long now = NowUnixMs();
    struct Ban ban;
    ban.address = record.address;
    ban.sinceMs = record.timeMs;
    // The ban runs from the time of the refused login, not from when the engine read it. With 1800
    // s, a record read 10 minutes late leaves 1200 s for the firewall.
    ban.untilMs = record.timeMs + static_cast<long long>(policy.banSeconds) * 1000;
    ban.failures = failures;
    ban.protocol = record.protocol;
    if (ban.untilMs <= now) {
        return;  // a ban that would already have ended
    }
    // Rounded up to whole seconds so that the firewall does not let the address in before the list
    // says so: 1500 ms left become (1500 + 999) / 1000 = 2 s.
    if (!AddFirewallBan(ban.address, (ban.untilMs - now + 999) / 1000)) {
        fprintf(stderr, "qarn-defence: cannot ban %s in the firewall\n", ban.address.c_str());
        return;
    }
    // Held from reading to writing, so that a LiftBan in another process cannot change the list in
    // between and have its change overwritten.
    BansLock lock;
    std::vector<struct Ban> bans;
    if (!lock.Held() || !ReadBanList(bans)) {
        fprintf(stderr, "qarn-defence: the bans list cannot be read; %s is banned in the "
                        "firewall only\n", ban.address.c_str());
        return;
    }
    std::vector<struct Ban> kept;
    for (const struct Ban &old : bans) {
        // Ended bans stay a window long: their failures must not ban again
        // when the engine starts again and reads the log once more.
        bool current = old.untilMs > now ||
                       old.sinceMs > now - static_cast<long long>(policy.windowSeconds) * 1000;
        // An older entry of the same address is dropped here, which leaves the new ban as its
        // single one.
        if (old.address != ban.address && current) {
            kept.push_back(old);
        }
    }
    kept.push_back(ban);
    if (!WriteBanList(kept)) {
        fprintf(stderr, "qarn-defence: the bans list cannot be written\n");
    }
    fprintf(stderr, "qarn-defence: banned %s for %d s after %d refused logins (last over %s)\n",
            ban.address.c_str(), policy.banSeconds, failures, ban.protocol.c_str());
}

}  // namespace

// Wall-clock time, because the log records, the bans and the lifts all carry Unix times that must
// compare across processes and restarts.
long long NowUnixMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string DefenceDir()
{
    return DaemonDir("defence");
}

std::string BansFile()
{
    return DefenceFile("bans");
}

std::string LiftsFile()
{
    return DefenceFile("lifts");
}

std::string EnginePidFile()
{
    return DefenceFile("engine.pid");
}

// Falls back to /dev/null so that the child in StartEngine still has something to open as its
// output.
std::string EngineLog()
{
    std::string dir = DefenceDir();
    return dir.empty() ? "/dev/null" : dir + "/engine.log";
}

std::string ActivityLog()
{
    return DevicePath("/log/activity.log");
}

// Waits until the lock is free; when it cannot be had, `fd_` is -1, so callers ask Held() before
// touching the list. An flock belongs to the open file, and each BansLock opens its own: a second
// one taken in the same thread while the first is held would wait forever.
BansLock::BansLock()
{
    std::string dir = DefenceDir();
    if (!dir.empty()) {
        fd_ = open((dir + "/bans.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd_ >= 0) {
        int result;
        while ((result = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (result != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
}

BansLock::~BansLock()
{
    // Closing the descriptor gives up the lock.
    if (fd_ >= 0) {
        close(fd_);
    }
}

// The caller holds a BansLock. A missing file is an empty list, but one bad line fails the whole
// read, and `bans` may then hold the entries before it. Each line is address, since, until,
// failures and protocol, parted by "|".
bool ReadBanList(std::vector<Ban> &bans)
{
    bans.clear();
    std::string file = BansFile();
    if (file.empty()) {
        return false;
    }
    if (access(file.c_str(), F_OK) != 0) {
        return true;
    }
    std::string text;
    if (!ReadFile(file, text)) {
        return false;
    }
    for (const std::string &line : SplitLines(text)) {
        std::vector<std::string> fields = Split(line, '|');
        Ban ban;
        long long failures = 0;
        // The address must already stand in its canonical form, since ImposeBan, LiftBan and the
        // engine's floors compare addresses as plain strings.
        if (fields.size() != 5 || !CanonicalAddress(fields[0], ban.address) ||
            ban.address != fields[0] || !ParseLong(fields[1], ban.sinceMs) ||
            !ParseLong(fields[2], ban.untilMs) || !ParseLong(fields[3], failures) ||
            failures > INT_MAX ||
            (fields[4] != "ftp" && fields[4] != "ftps" && fields[4] != "sftp")) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        ban.failures = static_cast<int>(failures);
        ban.protocol = fields[4];
        bans.push_back(ban);
    }
    return true;
}

// Writes the form that ReadBanList accepts. The caller holds a BansLock and passes the whole list,
// as the file is replaced, not extended.
bool WriteBanList(const std::vector<Ban> &bans)
{
    std::string text;
    for (const Ban &ban : bans) {
        text += ban.address + "|" + std::to_string(ban.sinceMs) + "|" +
                std::to_string(ban.untilMs) + "|" + std::to_string(ban.failures) + "|" +
                ban.protocol + "\n";
    }
    std::string file = BansFile();
    return !file.empty() && WriteFileAtomic(file, text);
}

// Reads "address|time" lines into one time per address. A missing file means no lifts; a bad line
// fails the read.
bool ReadLifts(std::map<std::string, long long> &lifts)
{
    lifts.clear();
    std::string file = LiftsFile();
    if (file.empty()) {
        return false;
    }
    if (access(file.c_str(), F_OK) != 0) {
        return true;
    }
    std::string text;
    if (!ReadFile(file, text)) {
        return false;
    }
    for (const std::string &line : SplitLines(text)) {
        std::vector<std::string> fields = Split(line, '|');
        long long at = 0;
        std::string address;
        if (fields.size() != 2 || !CanonicalAddress(fields[0], address) ||
            !ParseLong(fields[1], at)) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        // A new entry starts at 0, so the first time is taken as it is; of repeated lines for an
        // address the latest time wins.
        long long &kept = lifts[address];
        kept = kept > at ? kept : at;
    }
    return true;
}

// A store that does not load, or whose port is outside 1 to 65535, adds nothing. Two stores naming
// the same port give it once: 2121 in both yields a list of one.
std::vector<int> GuardedPorts()
{
    std::vector<int> ports;
    const char *stores[] = {"/etc/ftp.conf", "/etc/sftp.conf"};
    for (const char *store : stores) {
        KeyValueFile file;
        int port = 0;
        if (file.Load(store) && file.ReadInt("portnum", port) && port >= 1 && port <= 65535) {
            bool known = false;
            for (int old : ports) {
                known = known || old == port;
            }
            if (!known) {
                ports.push_back(port);
            }
        }
    }
    return ports;
}

// Ends the engine first and removes the table after it, so that no running engine is left adding
// bans to a table that is gone. Calling it when nothing runs is fine and clears leftover files.
void StopDefence()
{
    int pid = RunningEngine();
    if (pid != 0) {
        // A pidfd stays tied to one process. The pid could pass to another process between the
        // check and the signal; opening the pidfd and then checking again closes that gap.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        // Checked again through the pidfd: the pid is still the engine.
        if (pidfd >= 0 && RunningEngine() == pid) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
            long long deadline = NowMs() + kEngineStopMs;
            // SIGTERM makes the engine leave its loop and remove its pid file, which is enough for
            // RunningEngine to give 0.
            while (RunningEngine() == pid && NowMs() < deadline) {
                SleepMs(2);
            }
            if (RunningEngine() == pid) {
                syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            }
        }
        if (pidfd >= 0) {
            close(pidfd);
        }
    }
    std::string pidFile = EnginePidFile();
    if (pidFile.empty()) {
        return;
    }
    // An engine ended by SIGKILL had no chance to remove its own pid file.
    unlink(pidFile.c_str());
    unlink(PortsFile().c_str());
    std::string marker = TableMarker();
    // The marker is removed only once the table is gone; when the removal fails it stays, and the
    // next StopDefence tries again.
    if ((pid != 0 || access(marker.c_str(), F_OK) == 0) && RemoveFirewall()) {
        unlink(marker.c_str());
    }
}

// Makes the engine and the table fit the policy and the daemons, and can be called repeatedly: it
// stops, adjusts, leaves alone or starts. True means the wanted state is reached, which includes
// the defence being off.
bool BringDefence(bool anyDaemon)
{
    DefencePolicy policy;
    std::string error;
    if (!LoadDefencePolicy(policy, error)) {
        // The engine keeps the last policy it could read.
        RecordEngineError(error);
        return false;
    }
    if (!policy.enabled || !anyDaemon) {
        StopDefence();
        unlink(StartErrorFile().c_str());
        return true;
    }
    std::vector<int> ports = GuardedPorts();
    // A running engine needs only the ports from here, as it watches the policy file itself. The
    // table is kept, and with it the bans in force.
    if (RunningEngine() != 0) {
        if (SamePorts(ports)) {
            return true;
        }
        if (SetFirewallPorts(ports)) {
            KeepPorts(ports);
            return true;
        }
        RecordEngineError("the guarded ports cannot be set in the firewall");
        return false;
    }
    std::vector<Ban> bans;
    {
        // The inner block gives the lock back before StartEngine. The engine takes the same lock
        // before it writes its pid file, so holding it here would make the start run into its time
        // limit.
        BansLock lock;
        if (!lock.Held() || !ReadBanList(bans)) {
            RecordEngineError("the bans list (live/defence/bans) cannot be read");
            return false;
        }
    }
    std::string why;
    // The marker goes first, so that a table is never left without one; nft
    // runs its script as one transaction, so a failed one made nothing.
    if (!WritePrivateFile(TableMarker(), FirewallTable() + "\n", 0600) ||
        !SetUpFirewall(ports, bans)) {
        unlink(TableMarker().c_str());
        RecordEngineError("the firewall table cannot be made (see live/defence/engine.log)");
        return false;
    }
    if (!StartEngine(why)) {
        // Without an engine the new table must not stay: this removes it with its marker. The
        // error is recorded afterwards.
        StopDefence();
        RecordEngineError(why);
        return false;
    }
    KeepPorts(ports);
    unlink(StartErrorFile().c_str());
    return true;
}

// Prepares everything before the pid file is written, then polls until a signal sets gStop. Each
// round applies policy changes, then lifts, then new log lines, so a record is judged by the
// newest policy and lifts that round saw.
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
    // Left at the stamp of a missing file, unlike the policy's: a lifts file that already exists
    // then differs in the first round and is applied before any log line is read.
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
    LogFollower follower;
    follower.Open(logPath);

    // Ready: the pid file tells the starter so.
    if (!WritePrivateFile(EnginePidFile(), std::to_string(getpid()) + "\n", 0600)) {
        fprintf(stderr, "qarn-defence: cannot write the pid file\n");
        return 1;
    }
    fprintf(stderr, "qarn-defence: following %s, table inet %s\n", logPath.c_str(),
            FirewallTable().c_str());
    // Passes on only refused logins that are newer than the address's floor, within the window and
    // not on the allow list. The log is read from its start on each engine start, so old records
    // come through here again.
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
        // With a window of 600 s, a refusal read 600 s or more after it happened is not counted.
        if (record.timeMs <= NowUnixMs() - windowMs || InAllowList(policy, record.address)) {
            return;
        }
        int counted = 0;
        if (counter.Refused(record.address, record.timeMs, windowMs, policy.maxFailures,
                            counted)) {
            ImposeBan(record, counted, policy);
            // Refusals up to this one are used up; a later ban of the address needs newer ones.
            floors[record.address] = record.timeMs;
        }
    };
    while (!gStop) {
        FileStamp nowPolicy = StampOf(policyPath);
        if (!(nowPolicy == policyStamp)) {
            // Stored before loading, so that a policy that does not parse is reported once per
            // change and not at every poll.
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
                    // A floor only rises, so a lift older than the last ban does not bring back
                    // failures that ban already used.
                    floor = floor > lift.second ? floor : lift.second;
                }
            }
        }
        follower.Read(take);
        // A rotated log: the rest of the old file was read above; the new
        // one is read from its start. A truncated one is read again.
        struct stat st;
        // While the path does not exist, as in the middle of a rotation, the follower stays with
        // the file it has open.
        if (stat(logPath.c_str(), &st) == 0) {
            if (follower.fd < 0 || st.st_ino != follower.inode || st.st_dev != follower.device) {
                follower.Open(logPath);
                follower.Read(take);
            } else if (st.st_size < follower.offset) {
                follower.offset = 0;
                follower.partial.clear();
            }
        }
        SleepMs(kPollMs);
    }
    unlink(EnginePidFile().c_str());
    return 0;
}

}  // namespace live

// Leaves out ended bans, which ImposeBan may keep in the file for a while. On failure `bans` is
// left as it was.
bool ReadBans(std::vector<Ban> &bans, std::string &error)
{
    std::vector<Ban> all;
    {
        live::BansLock lock;
        if (!lock.Held() || !live::ReadBanList(all)) {
            error = "the bans list (live/defence/bans) cannot be read";
            return false;
        }
    }
    bans.clear();
    long long now = live::NowUnixMs();
    for (const Ban &ban : all) {
        if (ban.untilMs > now) {
            bans.push_back(ban);
        }
    }
    return true;
}

LiftResult LiftBan(const std::string &address, std::string &error)
{
    std::string canonical;
    if (!CanonicalAddress(address, canonical)) {
        error = "\"" + address + "\" is not an IPv4 or IPv6 address";
        return LiftResult::Failed;
    }
    // Held to the end of the function, so ImposeBan cannot rewrite the list between the read here
    // and the write at the end.
    live::BansLock lock;
    std::vector<Ban> bans;
    if (!lock.Held() || !live::ReadBanList(bans)) {
        error = "the bans list (live/defence/bans) cannot be read";
        return LiftResult::Failed;
    }
    long long now = live::NowUnixMs();
    std::vector<Ban> kept;
    bool found = false;
    for (const Ban &ban : bans) {
        // An ended entry of the same address does not count as found and stays in the list; the
        // engine still needs its time as a floor.
        if (ban.address == canonical && ban.untilMs > now) {
            found = true;
        } else {
            kept.push_back(ban);
        }
    }
    if (!found) {
        error = "no ban of " + canonical + " is in force";
        return LiftResult::NotBanned;
    }
    // The lift first, so that the engine counts those failures no more
    // before the address can try again.
    std::map<std::string, long long> lifts;
    if (!live::ReadLifts(lifts)) {
        error = "the lifts list (live/defence/lifts) cannot be read";
        return LiftResult::Failed;
    }
    lifts[canonical] = now;
    std::string text;
    for (const auto &lift : lifts) {
        text += lift.first + "|" + std::to_string(lift.second) + "\n";
    }
    if (!WriteFileAtomic(live::LiftsFile(), text)) {
        error = "the lifts list (live/defence/lifts) cannot be written";
        return LiftResult::Failed;
    }
    if (live::RunningEngine() != 0 && !live::DeleteFirewallBan(canonical)) {
        error = "the ban of " + canonical + " cannot be removed from the firewall";
        return LiftResult::Failed;
    }
    // Last, so that after a failure in the firewall the ban is still listed and lifting it can be
    // tried again.
    if (!live::WriteBanList(kept)) {
        error = "the bans list (live/defence/bans) cannot be written";
        return LiftResult::Failed;
    }
    return LiftResult::Lifted;
}

DefenceEngineStatus ReadDefenceEngineStatus()
{
    DefenceEngineStatus status;
    status.pid = live::RunningEngine();
    status.table = live::FirewallTable();
    std::string file = live::StartErrorFile();
    std::string text;
    // No file means no recorded failure, which leaves `startError` empty.
    if (!file.empty() && access(file.c_str(), F_OK) == 0 && ReadFile(file, text)) {
        status.startError = text.substr(0, text.find('\n'));
    }
    return status;
}

}  // namespace qarnsim
