// The firewall table of one device root: an nftables table "inet
// qarn_<hash of the root>" with the guarded ports, one set of banned
// addresses per family (elements carry their own timeout, so a ban ends in
// the kernel without the engine) and one rule that answers a banned
// address's packets to a guarded port with a TCP reset. Lookups in the
// sets are hash lookups: many bans do not slow the other addresses.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "defence/internal.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/programs.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const char kNft[] = "/usr/sbin/nft";

// Whether this process's network namespace has no interface but "lo".
bool OnlyLoopback()
{
    std::string devices;
    if (!ReadFile("/proc/self/net/dev", devices)) {
        return false;
    }
    std::vector<std::string> lines = SplitLines(devices);
    // Two lines of headings, then one line per interface: "  NAME: ...".
    for (size_t i = 2; i < lines.size(); ++i) {
        std::string name = lines[i].substr(0, lines[i].find(':'));
        name.erase(0, name.find_first_not_of(' '));
        if (name != "lo") {
            return false;
        }
    }
    return lines.size() >= 3;
}

// Tests turn the guard on for everything they start: nft then runs only in
// a network namespace that a test made for itself.
bool FirewallAllowedHere()
{
    const char *guard = getenv("QARN_FIREWALL_TEST_GUARD");
    if (!guard || strcmp(guard, "1") != 0) {
        return true;
    }
    const char *netns = getenv("QARN_TEST_NETNS");
    if (!netns || strcmp(netns, "1") != 0 || !OnlyLoopback()) {
        // Said by the engine in its log, or by live mode in the host's.
        fprintf(stderr, "%s: the firewall is not changed: under test, only in "
                        "a network namespace of the test's own with nothing but lo\n",
                strcmp(program_invocation_short_name, kEngineName) == 0 ? kEngineName
                                                                        : "live mode");
        return false;
    }
    return true;
}

bool IsV6(const std::string &address)
{
    return address.find(':') != std::string::npos;
}

std::string Table()
{
    return "inet " + FirewallTable();
}

std::string PortList(const std::vector<int> &ports)
{
    std::string list;
    for (int port : ports) {
        list += (list.empty() ? "" : ", ") + std::to_string(port);
    }
    return list;
}

std::string BanElement(const std::string &address, long long seconds)
{
    return "add element " + Table() + (IsV6(address) ? " ban6" : " ban4") + " { " + address +
           " timeout " + std::to_string(seconds < 1 ? 1 : seconds) + "s }\n";
}

}  // namespace

std::string FirewallTable()
{
    // FNV-1a, 64 bits: stable across builds and machines.
    unsigned long long hash = 14695981039346656037ULL;
    for (unsigned char c : Root()) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char name[32];
    snprintf(name, sizeof(name), "qarn_%016llx", hash);
    return name;
}

bool RunNft(const std::string &script)
{
    if (!FirewallAllowedHere()) {
        return false;
    }
    std::string dir = DefenceDir();
    if (dir.empty()) {
        return false;
    }
    static std::atomic<unsigned long> counter{0};
    std::string file = dir + "/nft." + std::to_string(getpid()) + "." + std::to_string(++counter);
    bool ran = WritePrivateFile(file, script, 0600) && RunProgram({kNft, "-f", file}, EngineLog());
    unlink(file.c_str());
    return ran;
}

bool SetUpFirewall(const std::vector<int> &ports, const std::vector<Ban> &bans)
{
    std::string table = Table();
    std::string script = "table " + table + " {}\n"
                         "delete table " + table + "\n"
                         "table " + table + " {\n"
                         "  set ports { type inet_service; }\n"
                         "  set ban4 { type ipv4_addr; flags timeout; }\n"
                         "  set ban6 { type ipv6_addr; flags timeout; }\n"
                         "  chain input {\n"
                         "    type filter hook input priority filter - 10; policy accept;\n"
                         "    ip saddr @ban4 tcp dport @ports counter reject with tcp reset\n"
                         "    ip6 saddr @ban6 tcp dport @ports counter reject with tcp reset\n"
                         "  }\n"
                         "}\n";
    if (!ports.empty()) {
        script += "add element " + table + " ports { " + PortList(ports) + " }\n";
    }
    long long now = NowUnixMs();
    for (const Ban &ban : bans) {
        if (ban.untilMs > now) {
            script += BanElement(ban.address, (ban.untilMs - now + 999) / 1000);
        }
    }
    return RunNft(script);
}

bool SetFirewallPorts(const std::vector<int> &ports)
{
    std::string script = "flush set " + Table() + " ports\n";
    if (!ports.empty()) {
        script += "add element " + Table() + " ports { " + PortList(ports) + " }\n";
    }
    return RunNft(script);
}

bool AddFirewallPorts(const std::vector<int> &ports)
{
    return ports.empty() || RunNft("add element " + Table() + " ports { " + PortList(ports) + " }\n");
}

bool AddFirewallBan(const std::string &address, long long seconds)
{
    return RunNft(BanElement(address, seconds));
}

bool DeleteFirewallBan(const std::string &address)
{
    // Added first (a no-op when it is there), so that the delete of an
    // address whose ban just ended in the kernel does not fail.
    std::string set = Table() + (IsV6(address) ? " ban6" : " ban4");
    return RunNft("add element " + set + " { " + address + " timeout 1s }\n"
                  "delete element " + set + " { " + address + " }\n");
}

bool ReplaceFirewallBan(const std::string &address, long long seconds)
{
    // One transaction: an element that is there keeps its old timeout on
    // "add", so it is made sure of, deleted and added anew.
    std::string set = Table() + (IsV6(address) ? " ban6" : " ban4");
    return RunNft("add element " + set + " { " + address + " timeout 1s }\n"
                  "delete element " + set + " { " + address + " }\n" +
                  BanElement(address, seconds));
}

bool RemoveFirewall()
{
    return RunNft("table " + Table() + " {}\ndelete table " + Table() + "\n");
}

}  // namespace live
}  // namespace qarnsim
