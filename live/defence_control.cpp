// Live mode's control of the ban engine: started when the policy is on and
// a daemon runs, stopped when not, and told of the ports it guards.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "defence/internal.h"
#include "live/internal.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

#ifndef QARN_DEFENCE_FROM_BINDIR
#define QARN_DEFENCE_FROM_BINDIR "qarn-defence"
#endif

namespace qarnsim {
namespace live {

namespace {

const int kEngineStartMs = 5000;
const int kEngineStopMs = 3000;

std::string EngineProgram()
{
    char self[PATH_MAX];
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
    fprintf(stderr, "live mode: the ban engine does not run: %s\n", why.c_str());
    std::string file = StartErrorFile();
    if (!file.empty()) {
        WriteFileAtomic(file, why + "\n");
    }
}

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
    unlink(pidFile.c_str());
    std::vector<std::string> argv = {program, "--root", Root()};
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                    "QARN_ROOT=" + Root(),
                                    EnvEntry("QARN_FIREWALL_TEST_GUARD"),
                                    EnvEntry("QARN_TEST_NETNS")};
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
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
            _exit(126);
        }
        close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (fork() != 0) {
            _exit(0);
        }
        execve(args[0], args.data(), envp.data());
        _exit(126);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    long long deadline = NowMs() + kEngineStartMs;
    while (NowMs() < deadline) {
        // Ready once it has written its pid file.
        int pid = ReadPid(pidFile);
        if (pid != 0 && EngineOfThisRoot(pid)) {
            return true;
        }
        SleepMs(5);
    }
    why = "qarn-defence did not start (see live/defence/engine.log)";
    return false;
}

std::string PortsText(const std::vector<int> &ports)
{
    std::string text;
    for (int port : ports) {
        text += std::to_string(port) + "\n";
    }
    return text;
}

// The ports the engine's set holds, as kept; false when none are kept.
bool KeptPorts(std::vector<int> &ports)
{
    std::string stored;
    std::string file = PortsFile();
    if (access(file.c_str(), F_OK) != 0 || !ReadFile(file, stored)) {
        return false;
    }
    ports.clear();
    for (const std::string &line : SplitLines(stored)) {
        if (!line.empty()) {
            ports.push_back(atoi(line.c_str()));
        }
    }
    return true;
}

bool SamePorts(const std::vector<int> &ports)
{
    std::vector<int> kept;
    return KeptPorts(kept) && PortsText(kept) == PortsText(ports);
}

bool Holds(const std::vector<int> &ports, int port)
{
    for (int held : ports) {
        if (held == port) {
            return true;
        }
    }
    return false;
}

// A record of what runs now, made again at each start: written whole under
// a new name and renamed, not flushed (after a power loss nothing of it
// runs, and the next start makes the set afresh).
void KeepPorts(const std::vector<int> &ports)
{
    WritePrivateFile(PortsFile(), PortsText(ports), 0644);
}

}  // namespace

void StopDefence()
{
    // Every engine of this root, by its command line: also one whose pid
    // file is gone or was never written (a start cut short).
    std::vector<int> engines = EngineProcesses();
    int pid = engines.empty() ? 0 : engines.front();
    std::vector<int> pidfds;
    for (int engine : engines) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, engine, 0));
        // Checked again through the pidfd: the pid is still the engine.
        if (pidfd >= 0 && EngineOfThisRoot(engine)) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
            pidfds.push_back(pidfd);
        } else if (pidfd >= 0) {
            close(pidfd);
        }
    }
    long long deadline = NowMs() + kEngineStopMs;
    bool killed = false;
    while (!pidfds.empty()) {
        std::vector<struct pollfd> waits;
        for (int pidfd : pidfds) {
            waits.push_back({pidfd, POLLIN, 0});
        }
        long long left = deadline - NowMs();
        if (left <= 0) {
            if (killed) {
                break;
            }
            for (int pidfd : pidfds) {
                syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            }
            killed = true;
            deadline = NowMs() + kEngineStopMs;
            continue;
        }
        poll(waits.data(), waits.size(), static_cast<int>(left));
        std::vector<int> alive;
        for (const struct pollfd &wait : waits) {
            if (wait.revents & POLLIN) {
                close(wait.fd);
            } else {
                alive.push_back(wait.fd);
            }
        }
        pidfds = alive;
    }
    for (int pidfd : pidfds) {
        close(pidfd);
    }
    std::string pidFile = EnginePidFile();
    if (pidFile.empty()) {
        return;
    }
    unlink(pidFile.c_str());
    unlink(PortsFile().c_str());
    std::string marker = TableMarker();
    if ((pid != 0 || access(marker.c_str(), F_OK) == 0) && RemoveFirewall()) {
        unlink(marker.c_str());
    }
}

void TrimGuardedPorts()
{
    std::vector<int> kept;
    if (RunningEngine() == 0 || !KeptPorts(kept)) {
        return;
    }
    std::vector<int> wanted = GuardedPorts();
    for (int port : wanted) {
        if (!Holds(kept, port)) {
            return;  // the host is still bringing the set along
        }
    }
    if (PortsText(kept) != PortsText(wanted) && SetFirewallPorts(wanted)) {
        KeepPorts(wanted);
    }
}

bool BringDefence(bool anyDaemon, bool trimLater)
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
    if (RunningEngine() != 0) {
        if (SamePorts(ports)) {
            return true;
        }
        std::vector<int> kept;
        if (trimLater && KeptPorts(kept)) {
            std::vector<int> missing;
            for (int port : ports) {
                if (!Holds(kept, port)) {
                    missing.push_back(port);
                }
            }
            if (AddFirewallPorts(missing)) {
                kept.insert(kept.end(), missing.begin(), missing.end());
                KeepPorts(kept);
                return true;
            }
            RecordEngineError("the guarded ports cannot be set in the firewall");
            return false;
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
        StopDefence();
        RecordEngineError(why);
        return false;
    }
    KeepPorts(ports);
    unlink(StartErrorFile().c_str());
    return true;
}

}  // namespace live
}  // namespace qarnsim
