// Keeping the status of this device root's daemons and stopping only what
// this root started, by pid.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "activity/counters.h"
#include "live/beneath.h"
#include "live/internal.h"
#include "live/live.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const int kStopTimeoutMs = 3000;
const char kStartErrorFile[] = "/start-error";
const char kListeningFile[] = "/listening";


}  // namespace

void RecordStartError(const std::string &name, const std::string &why)
{
    std::string dir = DaemonDir(name);
    if (!dir.empty()) {
        WriteFileAtomic(dir + kStartErrorFile, why.empty() ? "unknown\n" : why + "\n");
    }
}

// A daemon that answers: where it listens, and no start error any more.
void RecordStarted(const Daemon &daemon)
{
    std::string dir = DaemonDir(daemon.name);
    if (!dir.empty()) {
        unlink((dir + kStartErrorFile).c_str());
        // A record of what runs, made at each start: renamed into place
        // whole, not flushed (after a power loss nothing of it runs).
        WritePrivateFile(dir + kListeningFile,
                         daemon.address + "\n" + std::to_string(daemon.port) + "\n", 0644);
        CountDaemonStart(daemon.name);
    }
}

DaemonStatus ReadDaemonStatus(const std::string &name, const std::string &program)
{
    DaemonStatus status;
    std::string dir = DaemonDir(name);
    if (dir.empty()) {
        return status;
    }
    std::string text;
    if (access((dir + kStartErrorFile).c_str(), F_OK) == 0 &&
        ReadFile(dir + kStartErrorFile, text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        status.startError = text;
    }
    status.pid = RunningDaemon(name, program);
    if (status.pid != 0 && access((dir + kListeningFile).c_str(), F_OK) == 0 &&
        ReadFile(dir + kListeningFile, text)) {
        size_t newline = text.find('\n');
        if (newline != std::string::npos) {
            status.address = text.substr(0, newline);
            status.port = atoi(text.c_str() + newline + 1);
        }
    }
    return status;
}

namespace {

// Signals `members` (TERM, then KILL after the stop time) and waits until
// none is alive; false when one outlives the KILL too.
bool EndProcesses(const std::vector<int> &members)
{
    for (int pid : members) {
        kill(pid, SIGTERM);
    }
    long long deadline = NowMs() + kStopTimeoutMs;
    bool killed = false;
    while (true) {
        bool anyAlive = false;
        for (int pid : members) {
            anyAlive = anyAlive || ProcessAlive(pid);
        }
        if (!anyAlive) {
            return true;
        }
        if (NowMs() >= deadline) {
            if (killed) {
                return false;
            }
            for (int pid : members) {
                kill(pid, SIGKILL);
            }
            killed = true;
            deadline = NowMs() + kStopTimeoutMs;
        }
        SleepMs(1);
    }
}

// Ends every process of the mount namespace `ns`, looking again until it
// is empty; a descriptor of it keeps its id from naming another meanwhile.
bool EndNamespace(const std::string &ns)
{
    std::vector<int> members = NamespaceProcesses(ns, "");
    if (members.empty()) {
        return true;
    }
    Fd pin(open(("/proc/" + std::to_string(members.front()) + "/ns/mnt").c_str(),
                O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!pin.Valid() || fstat(pin.Get(), &st) != 0 ||
        std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                std::to_string(static_cast<unsigned long long>(st.st_ino)) !=
            ns) {
        return NamespaceProcesses(ns, "").empty();
    }
    const int kRounds = 16;
    for (int round = 0; !members.empty(); ++round) {
        if (round == kRounds || !EndProcesses(members)) {
            return false;
        }
        members = NamespaceProcesses(ns, "");
    }
    return true;
}

}  // namespace

bool StopDaemon(const std::string &name, const std::string &program)
{
    std::string recordPath = NamespaceRecordPath(name);
    Identity identity;
    std::vector<int> members;
    if (ReadIdentity(name, identity)) {
        // Every process of the namespace, whatever it runs: a helper started
        // beside the daemon (pure-ftpd's certificate agent) outlives a
        // daemon that died and must end with the namespace too.
        members = NamespaceMembers(identity, "");
    }
    if (!members.empty()) {
        // A descriptor of the namespace keeps it, and so its id, alive: the
        // id names no other namespace for as long as the stop runs (looked
        // at again once held, in case the first member ended before).
        Fd pin(open(("/proc/" + std::to_string(members.front()) + "/ns/mnt").c_str(),
                    O_RDONLY | O_CLOEXEC));
        struct stat st;
        bool pinned = pin.Valid() && fstat(pin.Get(), &st) == 0 &&
                      std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                              std::to_string(static_cast<unsigned long long>(st.st_ino)) ==
                          identity.ns &&
                      !NamespaceMembers(identity, "").empty();
        // A session forked while the daemon is being stopped (a connection it
        // accepted meanwhile, or a session's unprivileged half, whose chroot
        // may hide the namespace's marks) is found by looking again, until
        // no process is left in the namespace: only the daemon's own live
        // there, and one that is still exiting (its program no longer
        // readable) counts until it is gone.
        const int kRounds = 16;
        for (int round = 0; !members.empty(); ++round) {
            if (round == kRounds || !EndProcesses(members)) {
                SIM_ERROR(kErrServiceFailed);
                return false;
            }
            members = pinned ? NamespaceProcesses(identity.ns, "")
                             : NamespaceMembers(identity, "");
        }
    }
    // A namespace of this root's daemon that no record names any more (a
    // start cut short, files removed by hand) is found by its mounts and
    // ended whole as well: nothing of this root's is left running unseen.
    for (const std::string &ns : DaemonNamespacesOfRoot(name, program)) {
        if (!EndNamespace(ns)) {
            SIM_ERROR(kErrServiceFailed);
            return false;
        }
        fprintf(stderr, "live mode: stopped a %s daemon of this root that its records did not "
                        "name\n", name.c_str());
    }
    unlink(PidFile(name).c_str());
    unlink(recordPath.c_str());
    return true;
}
}  // namespace live
}  // namespace qarnsim
