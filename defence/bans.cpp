// The ban engine's files under the device root, shared by the engine, live
// mode's control of it and the host's bans routes: the bans in force, the
// lifts, the engine's pid and status, and the ports it guards.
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

// A file of the engine's folder under the device root; empty when the
// folder cannot be made.
std::string DefenceFile(const char *name)
{
    std::string dir = DefenceDir();
    return dir.empty() ? "" : dir + "/" + name;
}

// Plain decimal digits only, with no sign or space. Eighteen digits give at most
// 999999999999999999, which fits a long long, so strtoll cannot overflow. On false, value is left
// alone.
bool ParseLong(const std::string &text, long long &value)
{
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = strtoll(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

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

std::string PortsFile()
{
    return DefenceFile("ports");
}

// The root is part of the match, so an engine serving another device root is not taken for this
// one's.
std::vector<int> EngineProcesses()
{
    return HelperProcesses(kEngineName, {"--root", Root()});
}

// The engine's pid: the pid file's when it names a running qarn-defence of
// this root, else the one its command line names as this root's (a pid
// file lost or not yet written), else 0.
int RunningEngine()
{
    std::string text;
    std::string pidFile = EnginePidFile();
    long long pid = 0;
    // The range is checked before the cast to int. Even a good number counts only when that
    // process is this root's engine, as a stale file may name a pid since given to another
    // program.
    if (pidFile.empty() || access(pidFile.c_str(), F_OK) != 0 || !ReadFile(pidFile, text) ||
        !ParseLong(text.substr(0, text.find('\n')), pid) || pid <= 1 || pid > INT_MAX ||
        !EngineOfThisRoot(static_cast<int>(pid))) {
        std::vector<int> engines = EngineProcesses();
        return engines.empty() ? 0 : engines.front();
    }
    return static_cast<int>(pid);
}

bool EngineOfThisRoot(int pid)
{
    return RunsHelper(pid, kEngineName, {"--root", Root()});
}

// Wall-clock time, because the bans and lifts files keep these values and later runs compare them
// with their own now. 1700000000 s and 250000000 ns give 1700000000250.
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

// Falls back to /dev/null when there is no folder, where the other files of the folder give an
// empty path.
std::string EngineLog()
{
    std::string dir = DefenceDir();
    return dir.empty() ? "/dev/null" : dir + "/engine.log";
}

std::string ActivityLog()
{
    return DevicePath("/log/activity.log");
}

// Waits for an exclusive lock that lasts until the object is destroyed. It does not nest: a second
// BansLock in the same process opens the file anew and would wait for the first forever, so
// ReadBans, CountBansInForce, LiftBan and BanAddress must not be called with one held. A failure
// only leaves fd_ at -1, so callers must test Held before they go on.
BansLock::BansLock()
{
    std::string dir = DefenceDir();
    if (!dir.empty()) {
        // Close-on-exec matters: a flock belongs to the open file, so a program started meanwhile
        // with a copy of the descriptor would keep the lock after the close.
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
    if (fd_ >= 0) {
        close(fd_);
    }
}

// No file means no bans and is a success. One bad line fails the whole read, so that a caller does
// not write the list back without the lines that did not parse; bans may then hold the lines
// before it. Bans that have ended are returned too.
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
        // The address must already be in canonical form, because LiftBan and BanAddress compare it
        // as text.
        if (fields.size() != 5 || !CanonicalAddress(fields[0], ban.address) ||
            ban.address != fields[0] || !ParseLong(fields[1], ban.sinceMs) ||
            !ParseLong(fields[2], ban.untilMs) || !ParseLong(fields[3], failures) ||
            failures > INT_MAX ||
            (fields[4] != "ftp" && fields[4] != "ftps" && fields[4] != "sftp" &&
             fields[4] != "manual")) {
            SIM_ERROR(kErrBadFormat);
            return false;
        }
        ban.failures = static_cast<int>(failures);
        ban.protocol = fields[4];
        bans.push_back(ban);
    }
    return true;
}

// Writes the five fields that ReadBanList checks: ADDRESS|1000|61000|5|ftp is a ban of one minute
// after five failures. The text is the whole new list, so a caller passes every ban it wants to
// keep.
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

// Maps each address to the time of its newest lift, in Unix milliseconds. No file is an empty
// list, and one bad line fails the whole read.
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
        // A new entry starts at 0, so the first time replaces it; when an address comes twice the
        // later time wins, as 5000 then 3000 keeps 5000.
        long long &kept = lifts[address];
        kept = kept > at ? kept : at;
    }
    return true;
}

// A store that does not load, or whose portnum is outside 1 to 65535, adds no port rather than
// failing, so the result may be empty. A port that both stores name is given once.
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

}  // namespace live

// The lock covers only the read; the bans are then sorted out on a copy. A ban whose end is
// exactly now is over. On failure bans keeps what it held.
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

// Counts straight from the text without building a Ban for each line. It checks only the UNTIL
// field, so a line that ReadBanList would refuse for its address or protocol is still counted
// here.
bool CountBansInForce(long long &count, std::string &error)
{
    count = 0;
    std::string text;
    {
        live::BansLock lock;
        std::string file = live::BansFile();
        bool missing = !file.empty() && access(file.c_str(), F_OK) != 0;
        if (!lock.Held() || file.empty() || (!missing && !ReadFile(file, text))) {
            error = "the bans list (live/defence/bans) cannot be read";
            return false;
        }
    }
    const long long now = live::NowUnixMs();
    // ADDRESS|SINCE|UNTIL|FAILURES|PROTOCOL
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        size_t first = text.find('|', start);
        // npos is the largest size_t, so a bar that is missing, or found only on a later line,
        // fails the test against end; that carries through to third and makes digits false.
        size_t second = first < end ? text.find('|', first + 1) : std::string::npos;
        size_t third = second < end ? text.find('|', second + 1) : std::string::npos;
        long long untilMs = 0;
        // At most 18 digits, so the sum cannot overflow. In "A|10|250|" the bars are at 1, 4 and
        // 8, the length is 3, and untilMs goes 2, 25, 250.
        bool digits = third < end && third > second + 1 && third - second - 1 <= 18;
        for (size_t i = second + 1; digits && i < third; ++i) {
            digits = text[i] >= '0' && text[i] <= '9';
            untilMs = untilMs * 10 + (text[i] - '0');
        }
        if (end > start && !digits) {
            error = "the bans list (live/defence/bans) does not parse";
            count = 0;
            return false;
        }
        if (end > start && untilMs > now) {
            ++count;
        }
        start = end + 1;
    }
    return true;
}

// The lock is held from reading the list to writing it, so no other holder's change is lost
// between. The bans list is written last: when an earlier step fails the ban is still listed, and
// the lift can be tried again.
LiftResult LiftBan(const std::string &address, std::string &error)
{
    std::string canonical;
    if (!CanonicalAddress(address, canonical)) {
        error = "\"" + address + "\" is not an IPv4 or IPv6 address";
        return LiftResult::Failed;
    }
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
        // A ban of this address that has already ended is not found, so lifting it answers
        // NotBanned and changes no file.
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
    // With no engine running there is no table to delete from, and the change of the files is
    // enough.
    if (live::RunningEngine() != 0 && !live::DeleteFirewallBan(canonical)) {
        error = "the ban of " + canonical + " cannot be removed from the firewall";
        return LiftResult::Failed;
    }
    if (!live::WriteBanList(kept)) {
        error = "the bans list (live/defence/bans) cannot be written";
        return LiftResult::Failed;
    }
    return LiftResult::Lifted;
}

// The address, the time and the policy are checked before the lock is taken, so a refusal there
// does not wait for another holder and leaves ban untouched. After that ban is filled in before
// the writes, so it describes a real ban only when the result is Banned.
BanResult BanAddress(const std::string &address, long long seconds, Ban &ban, std::string &error)
{
    std::string canonical;
    if (!CanonicalAddress(address, canonical)) {
        error = "\"" + address + "\" is not an IPv4 or IPv6 address";
        return BanResult::BadAddress;
    }
    if (seconds < 1 || seconds > kMaxBanSeconds) {
        error = "a ban lasts 1 to " + std::to_string(kMaxBanSeconds) + " seconds";
        return BanResult::BadTime;
    }
    DefencePolicy policy;
    if (!LoadDefencePolicy(policy, error)) {
        return BanResult::PolicyFailed;
    }
    if (InAllowList(policy, canonical)) {
        error = canonical + " is on the allow list (allow), whose addresses are never banned";
        return BanResult::Allowed;
    }
    if (!policy.enabled) {
        error = "bans are turned off (enabled is off in the defence settings)";
        return BanResult::BansOff;
    }
    live::BansLock lock;
    std::vector<Ban> bans;
    if (!lock.Held() || !live::ReadBanList(bans)) {
        error = "the bans list (live/defence/bans) cannot be read";
        return BanResult::Failed;
    }
    long long now = live::NowUnixMs();
    ban = Ban();
    ban.address = canonical;
    ban.sinceMs = now;
    // The range check above bounds the product. A ban of 60 seconds made at 1000 ends at 61000.
    ban.untilMs = now + seconds * 1000;
    ban.protocol = "manual";
    std::vector<Ban> kept;
    // The new ban replaces an old one of the same address, even one that would have lasted longer,
    // so the list holds the address once.
    for (const Ban &old : bans) {
        if (old.address != canonical) {
            kept.push_back(old);
        }
    }
    kept.push_back(ban);
    // Into the kernel first, as the engine's bans: it takes effect there.
    // Without a running engine there is no table; the engine puts the bans
    // of the list into the one it makes when it starts.
    bool inFirewall = live::RunningEngine() != 0;
    if (inFirewall && !live::ReplaceFirewallBan(canonical, seconds)) {
        error = canonical + " cannot be banned in the firewall";
        return BanResult::FirewallFailed;
    }
    if (!live::WriteBanList(kept)) {
        error = "the bans list (live/defence/bans) cannot be written";
        // Nothing half-done: a ban that is not listed would not be seen
        // nor lifted.
        if (inFirewall && !live::DeleteFirewallBan(canonical)) {
            error += "; " + canonical + " stays banned in the firewall until its timeout";
        }
        return BanResult::Failed;
    }
    return BanResult::Banned;
}

DefenceEngineStatus ReadDefenceEngineStatus()
{
    DefenceEngineStatus status;
    status.pid = live::RunningEngine();
    status.table = live::FirewallTable();
    std::string file = live::StartErrorFile();
    std::string text;
    if (!file.empty() && access(file.c_str(), F_OK) == 0 && ReadFile(file, text)) {
        status.startError = text.substr(0, text.find('\n'));
    }
    live::HelperRestarts restarts = live::ReadHelperRestarts("defence");
    status.restarts = restarts.restarts;
    // The error kept with the restarts is used only when no engine runs and the start error file
    // gave nothing.
    if (status.startError.empty() && status.pid == 0) {
        status.startError = restarts.error;
    }
    status.ftpdCollector = !live::CollectorProcesses("ftpd").empty();
    status.sftpCollector = !live::CollectorProcesses("sftp").empty();
    return status;
}

}  // namespace qarnsim
