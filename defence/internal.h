// The ban engine's parts: the reader of refused-login records, the failure
// counter, the bans list file and the firewall table.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "defence/defence.h"

namespace qarnsim {
namespace live {

// What the engine needs of one activity record (log/activity.log, one JSON
// object a line).
struct LoginRecord {
    long long timeMs = 0;
    std::string protocol;
    std::string address;  // canonical
    bool refused = false;  // a refused login; false for every other record
};
// False for a line that is no well-formed login record.
bool ParseLoginRecord(const std::string &line, LoginRecord &record);
// "2026-12-26T02:03:04.567Z" as Unix time in ms; false when malformed.
bool ParseUtcTime(const std::string &text, long long &ms);

// Refused logins per address within a sliding window. A success does not
// clear the count: an attacker who knows one password could otherwise
// keep guessing the others.
class FailureCounter {
public:
    // Counts a refused login at `timeMs`; true when it makes `maxFailures`
    // or more within the `windowMs` that end at it (the count then starts
    // again). Failures older than the window are forgotten.
    bool Refused(const std::string &address, long long timeMs, long long windowMs,
                 int maxFailures, int &counted);
    // Forgets the failures of `address` at or before `timeMs` (a lift).
    void ForgetUpTo(const std::string &address, long long timeMs);
    size_t Addresses() const { return failures_.size(); }

private:
    std::map<std::string, std::deque<long long>> failures_;
    long long lastPruneMs_ = 0;
    void Prune(long long nowMs, long long windowMs);
};

// The engine's files under <root>/live/defence/.
std::string DefenceDir();
std::string BansFile();     // bans in force: ADDRESS|SINCE|UNTIL|FAILURES|PROTOCOL
                            // (PROTOCOL "manual": an administrator's ban)
std::string LiftsFile();    // lifts: ADDRESS|TIME, which end counted failures
std::string EnginePidFile();
std::string EngineLog();
std::string ActivityLog();  // <root>/log/activity.log

// Holds the lock of the bans list for one scope.
class BansLock {
public:
    BansLock();
    ~BansLock();
    BansLock(const BansLock &) = delete;
    BansLock &operator=(const BansLock &) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The bans list; ReadBanList keeps ended bans too. Callers hold BansLock.
bool ReadBanList(std::vector<Ban> &bans);
bool WriteBanList(const std::vector<Ban> &bans);
// The lifts, newest per address.
bool ReadLifts(std::map<std::string, long long> &lifts);

// The firewall table of this root: "qarn_" and 16 hex digits of a hash of
// the root's path, in the inet family.
std::string FirewallTable();
// Runs nft with a script; refused (false, a line on stderr) where the test
// guard is on and this is not a namespace of a test's own.
bool RunNft(const std::string &script);
// Makes the table afresh (ports, empty ban sets, the rule) and puts the
// bans in force back.
bool SetUpFirewall(const std::vector<int> &ports, const std::vector<Ban> &bans);
bool SetFirewallPorts(const std::vector<int> &ports);
// Adds ports to the guarded set, leaving the others. An add is a short
// transaction; taking an element out makes the kernel wait for the set's
// readers, several times as long.
bool AddFirewallPorts(const std::vector<int> &ports);
bool AddFirewallBan(const std::string &address, long long seconds);
bool DeleteFirewallBan(const std::string &address);
// Puts `address` into its ban set with a timeout of `seconds`, replacing
// the timeout it had there.
bool ReplaceFirewallBan(const std::string &address, long long seconds);
// Removes the table when it exists; never touches another table.
bool RemoveFirewall();

// The ports to guard: FTP's control port and SFTP's port from the stores.
std::vector<int> GuardedPorts();

// The packets that the table's rule refused since the table was made
// (the rule's own counter); false when it cannot be read.
bool RefusedPackets(long long &packets);
// What the engine counts for /metrics, added to its counters file at most
// once a second (defence/counters.cpp).
// A failure is counted once: an engine that starts again reads the log
// from its start, and the failures up to the last one counted before
// ("counted_until", Unix ms) are not counted again.
class DefenceCounters {
public:
    DefenceCounters();
    void Failure(long long timeMs);
    void Banned() { ++bans_; changed_ = true; }
    void Flush(long long nowMs, bool now = false);

private:
    long long countedBefore_ = 0;  // of the engines before this one
    long long countedUntil_ = 0;
    long long failures_ = 0;
    long long bans_ = 0;
    bool changed_ = false;
    long long lastWriteMs_ = -1000000;
    long long lastPacketsMs_ = -1000000;
};

// The engine's loop (the qarn-defence program); returns its exit status.
int RunDefenceEngine();
// The engine's program name; the pid of this root's running engine, or 0.
constexpr char kEngineName[] = "qarn-defence";
int RunningEngine();
// Every running qarn-defence whose command line names this root, and
// whether `pid` is one.
std::vector<int> EngineProcesses();
bool EngineOfThisRoot(int pid);
// The engine's status files: why its last start failed, the table it made
// and the ports it guards.
std::string StartErrorFile();
std::string TableMarker();
std::string PortsFile();
long long NowUnixMs();

}  // namespace live
}  // namespace qarnsim
