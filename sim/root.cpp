// The device root: where it is, its first set-up with the sample device,
// Reset() between test cases, and the readers of the device's logs.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "sim/internal.h"
#include "sim/sim.h"

namespace qarnsim {

const char kEventLogPath[] = "/var/log/events.log";
const char kServiceActionLogPath[] = "/var/log/service-actions.log";
const char kFirewallLogPath[] = "/var/log/firewall.log";

namespace {

struct RootState {
    bool configured = false;
    std::string root;
};

RootState &Roots()
{
    static RootState state;
    return state;
}

// True when `path` is a folder with nothing in it (a place prepared for the
// device, such as a service's fresh state folder); false when it holds
// anything or cannot be read.
bool IsEmptyDirectory(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        return false;
    }
    bool empty = true;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

// Resolves the root once per configuration; seeds a missing or empty root.
void Configure(RootState &state)
{
    if (state.configured) {
        return;
    }
    state.configured = true;
    ArmInstruments();

    const char *env = getenv("QARN_ROOT");
    std::string root = (env && *env) ? env : "var/device";
    bool missing = access(root.c_str(), F_OK) != 0;
    bool fresh = missing || IsEmptyDirectory(root);
    if (missing && !MakeDirectories(root)) {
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

}  // namespace

void ConfigureRoot()
{
    Configure(Roots());
}

std::string Root()
{
    RootState &state = Roots();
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
    RootState &state = Roots();
    state.configured = false;
    state.root.clear();
    ResetInstruments();
    DropFileCaches();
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
