// Defence of the live daemons against guessed passwords: the policy store
// (<root>/etc/defence.conf), the bans that the ban engine keeps, and the
// engine's control. Addresses that keep failing to log in are shut out of
// the FTP, FTPS and SFTP ports by an nftables table of this root's own.
#pragma once

#include <string>
#include <vector>

namespace qarnsim {

// One entry of the allow list: an address and its prefix length.
struct AddressRange {
    bool v6 = false;
    unsigned char bytes[16] = {};
    int prefix = 0;
    std::string text;  // as the user wrote it
};

struct DefencePolicy {
    bool enabled = true;
    int maxFailures = 5;       // refused logins that ban, within the window
    int windowSeconds = 600;
    int banSeconds = 1800;
    std::vector<AddressRange> allow;
    // sshd before login.
    int maxStartupsBegin = 10, maxStartupsRate = 30, maxStartupsFull = 100;
    int perSourceMaxStartups = 10;  // 0: no limit
    int maxAuthTries = 6;
    int loginGraceSeconds = 30;
    // pure-ftpd before login (0: no limit of the policy's own).
    int ftpMaxClients = 0;
    int ftpMaxPerAddress = 0;
};

// The store's path under the root.
extern const char kDefencePolicyPath[];

// Reads the policy; a missing store is the defaults. False with `error`
// when the store does not parse or holds a value out of range.
bool LoadDefencePolicy(DefencePolicy &policy, std::string &error);
// Checks every value; false with `error` naming the first bad one.
bool CheckDefencePolicy(const DefencePolicy &policy, std::string &error);
// Checks and writes the whole policy atomically; nothing is written when a
// value is bad.
bool StoreDefencePolicy(const DefencePolicy &policy, std::string &error);

// Parses "ADDRESS" or "ADDRESS/PREFIX" (IPv4 or IPv6). Refuses a range
// with bits set beyond its prefix and a prefix of 0 (every address).
bool ParseAddressRange(const std::string &text, AddressRange &range, std::string &error);
// The canonical text of a single address (IPv4-mapped IPv6 as IPv4);
// false when `text` is no numeric address.
bool CanonicalAddress(const std::string &text, std::string &canonical);
bool InAllowList(const DefencePolicy &policy, const std::string &address);

// A ban in force.
struct Ban {
    std::string address;  // canonical
    long long sinceMs = 0;  // when the ban began (Unix time, ms)
    long long untilMs = 0;  // when it ends
    int failures = 0;       // refused logins counted for it
    std::string protocol;   // of the last of them: ftp, ftps or sftp; "manual" for
                            // an administrator's ban (no failures)
};

// The bans in force now (ended ones are left out), oldest first.
bool ReadBans(std::vector<Ban> &bans, std::string &error);
// How many bans are in force now, reading of each line only its end time,
// so that a scrape of 10,000 bans stays cheap; false as ReadBans is.
bool CountBansInForce(long long &count, std::string &error);

enum class LiftResult { Lifted, NotBanned, Failed };
// Ends the ban of `address` at once (firewall and ban list) and forgets the
// failures counted for it so far.
LiftResult LiftBan(const std::string &address, std::string &error);

// The longest ban an administrator may set (as the policy's ban_time).
constexpr long long kMaxBanSeconds = 2592000;
enum class BanResult { Banned, BadAddress, Allowed, BadTime, BansOff, PolicyFailed, Failed,
                       FirewallFailed };
// Bans `address` for `seconds` from now at once, as the engine's bans are
// (firewall set, when the engine runs, and bans list, which the engine
// reads when it starts), replacing a ban of it in force. Refused for an
// address on the allow list, a time outside 1..kMaxBanSeconds and while
// bans are turned off. `ban` is the ban made.
BanResult BanAddress(const std::string &address, long long seconds, Ban &ban, std::string &error);

// The ban engine of this root: its pid (0 when it does not run) and why
// its last start failed (empty after a start that worked).
// How often serve's supervisor started it again after it died, and
// whether the log collectors whose records it follows run now (per
// daemon, "ftpd" and "sftp"; false while that daemon does not run).
struct DefenceEngineStatus {
    int pid = 0;
    std::string table;       // the firewall table's name
    std::string startError;
    int restarts = 0;
    bool ftpdCollector = false;
    bool sftpCollector = false;
};
DefenceEngineStatus ReadDefenceEngineStatus();

}  // namespace qarnsim
