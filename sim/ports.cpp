// The registry of ports held by services, /etc/ports.conf: one line per
// service, its value a comma-separated list of ports and FIRST:LAST ranges.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "sim/internal.h"
#include "sim/sim.h"

namespace qarnsim {

namespace {

// Keeps which ports each service claims and tells whether a wanted range collides with another
// service's claim. Seeding writes the first entries; later changes go through
// SaveWithRegistryPorts, which commits a service's own store and its registry entry together.
// PortRegistryConflict loads the registry anew at each check and compares ranges entry by entry
// through HoldsPortIn and ParsePort.
const char kPortsPath[] = "/etc/ports.conf";

bool ParsePort(const std::string &text, long &port)
{
    // strtol reports overflow only through errno and leaves an old value there on success, so it
    // must be cleared first.
    errno = 0;
    char *stop = nullptr;
    port = strtol(text.c_str(), &stop, 10);
    return !text.empty() && errno == 0 && stop && *stop == '\0' && port >= 0 && port <= 65535;
}

// Whether the list of ports `value` has a port in first..last; false with
// `valid` cleared when the list cannot be read.
bool HoldsPortIn(const std::string &value, long first, long last, bool &valid)
{
    size_t start = 0;
    // With <=, an empty value or a trailing comma still yields one empty item, which ParsePort
    // rejects: "21," is unreadable unless 21 already matched.
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        std::string item = value.substr(start, end - start);
        start = end + 1;
        size_t colon = item.find(':');
        long low = 0;
        long high = 0;
        bool parsed = colon == std::string::npos
                          ? ParsePort(item, low) && ParsePort(item, high)
                          : ParsePort(item.substr(0, colon), low) &&
                                ParsePort(item.substr(colon + 1), high);
        if (!parsed) {
            valid = false;
            return false;
        }
        // Two inclusive ranges overlap when each starts no later than the other ends: 5000:5010
        // meets 5005..5020 since 5000 <= 5020 and 5005 <= 5010.
        if (low <= last && first <= high) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool SeedPorts()
{
    return SeedFile(kPortsPath, {
                                    {"ftp", "21"},
                                    {"ssh", "22"},
                                    {"smb", "445"},
                                    {"http", "5000"},
                                    {"https", "5001"},
                                });
}

bool SaveWithRegistryPorts(const KeyValueFile &store, const char *storePath,
                           const char *service, const std::string &ports)
{
    KeyValueFile registry;
    if (!registry.Load(kPortsPath)) {
        return false;
    }
    registry.Set(service, ports);
    std::string storeText;
    std::string registryText;
    // Both texts are rendered before the commit, so a failure here leaves both files as they were.
    if (!store.Render(storeText) || !registry.Render(registryText)) {
        return false;
    }
    return CommitFiles({{DevicePath(storePath), storeText}, {DevicePath(kPortsPath), registryText}});
}

int PortRegistryConflict(const char *service, int first, int last)
{
    // An injected fault makes the check fail as an unreadable registry does.
    if (Enter("WebUtils::IsPortConflict", [&] {
            return Args{Arg(service), Arg(first), Arg(last)};
        })) {
        return -1;
    }
    KeyValueFile file;
    if (!service || !file.Load(kPortsPath)) {
        return -1;
    }
    // Bounds given in reverse are swapped, so 30..20 is checked as 20..30.
    long low = first < last ? first : last;
    long high = first < last ? last : first;
    for (const auto &entry : file.Entries()) {
        // A service never conflicts with itself, and its own entry is not even parsed.
        if (entry.first == service) {
            continue;
        }
        bool valid = true;
        if (HoldsPortIn(entry.second, low, high, valid)) {
            return 1;
        }
        // Reached only without a match, so a conflict found earlier wins over a malformed item
        // after it.
        if (!valid) {
            SIM_ERROR(kErrBadFormat);
            return -1;
        }
    }
    return 0;
}

}  // namespace qarnsim
