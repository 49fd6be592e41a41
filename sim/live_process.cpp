// Process control of live mode: starting a daemon detached in its own mount
// namespace, finding it again from its pid file in a later process, telling
// a stale pid file from a running daemon, and stopping only what this
// device root started, by pid.
//
// A daemon is this root's when its pid file names a process whose
// executable is the daemon's program and whose mount namespace is the one
// recorded under the root when it started. Every process of that namespace
// running the same program (the daemon's sessions) belongs to it as well.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sim/internal.h"
#include "sim/live.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const char kVolumeMount[] = "/run/qarn-volume";
const int kStartTimeoutMs = 10000;
const int kStopTimeoutMs = 3000;
const int kProgramTimeoutMs = 30000;

long long NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

std::string NamespaceRecordPath(const std::string &name)
{
    std::string dir = DaemonDir(name);
    return dir.empty() ? "" : dir + "/namespace";
}

// The mount namespace of a process as "DEV:INODE"; empty when unknown.
std::string NamespaceOf(int pid)
{
    struct stat st;
    std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The file at `path` as "DEV:INODE"; empty when it cannot be seen.
std::string FileId(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// What identifies a daemon's namespace: its id, and the account file of
// this root that is bound over /etc/passwd in it. A namespace id can be
// given again to a new namespace once the old one is gone; the bound file
// tells ours from such a newcomer.
struct Identity {
    std::string ns;
    std::string passwd;
};

bool ReadIdentity(const std::string &name, Identity &identity);

// Whether the process sees this root's account file as its /etc/passwd
// (not knowable for a process confined by chroot).
bool SeesOurAccounts(int pid, const Identity &identity)
{
    std::string seen = FileId("/proc/" + std::to_string(pid) + "/root/etc/passwd");
    return !seen.empty() && seen == identity.passwd;
}

// Whether the process runs `program` (also when the file was replaced since).
bool RunsProgram(int pid, const std::string &program)
{
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    std::string exe(target);
    return exe == program || exe == program + " (deleted)";
}

// Alive and not a zombie.
bool ProcessAlive(int pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
        return false;
    }
    std::string stat;
    FILE *in = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!in) {
        return false;
    }
    char line[512];
    bool zombie = false;
    if (fgets(line, sizeof(line), in)) {
        const char *close = strrchr(line, ')');
        zombie = close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
    }
    fclose(in);
    return !zombie;
}

bool ReadText(const std::string &path, std::string &text)
{
    if (access(path.c_str(), F_OK) != 0) {
        return false;
    }
    return ReadFile(path, text);
}

int ReadPid(const std::string &path)
{
    std::string text;
    if (!ReadText(path, text)) {
        return 0;
    }
    char *stop = nullptr;
    long pid = strtol(text.c_str(), &stop, 10);
    if (!stop || stop == text.c_str() || pid <= 1 || pid > 4194304) {
        return 0;
    }
    return static_cast<int>(pid);
}

// The processes of namespace `ns` that run `program`.
std::vector<int> NamespaceProcesses(const std::string &ns, const std::string &program)
{
    std::vector<int> members;
    DIR *proc = opendir("/proc");
    if (!proc) {
        return members;
    }
    while (struct dirent *entry = readdir(proc)) {
        char *stop = nullptr;
        long pid = strtol(entry->d_name, &stop, 10);
        if (!stop || *stop != '\0' || pid <= 1) {
            continue;
        }
        int id = static_cast<int>(pid);
        if (NamespaceOf(id) == ns && RunsProgram(id, program)) {
            members.push_back(id);
        }
    }
    closedir(proc);
    return members;
}

// The processes of this root's daemon namespace: none unless one of them
// shows the namespace to be ours.
std::vector<int> NamespaceMembers(const Identity &identity, const std::string &program)
{
    std::vector<int> members = NamespaceProcesses(identity.ns, program);
    for (int pid : members) {
        if (SeesOurAccounts(pid, identity)) {
            return members;
        }
    }
    return {};
}

bool ReadIdentity(const std::string &name, Identity &identity)
{
    std::string text;
    if (!ReadText(NamespaceRecordPath(name), text)) {
        return false;
    }
    std::vector<std::string> lines = SplitLines(text);
    if (lines.size() < 2 || lines[0].empty() || lines[1].empty()) {
        return false;
    }
    identity.ns = lines[0];
    identity.passwd = lines[1];
    return true;
}

// The last lines of a log, for error messages.
std::string LogTail(const std::string &log)
{
    std::string text;
    if (!ReadText(log, text)) {
        return "(no log)";
    }
    std::vector<std::string> lines = SplitLines(text);
    std::string tail;
    size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
    for (size_t i = first; i < lines.size(); ++i) {
        tail += (tail.empty() ? "" : " | ") + lines[i];
    }
    return tail.empty() ? "(empty log)" : tail;
}

bool ParseAddress(const std::string &address, int port, struct sockaddr_in &socketAddress)
{
    memset(&socketAddress, 0, sizeof(socketAddress));
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) == 1;
}

// Whether a TCP port can be bound now (nobody listens on it).
bool PortFree(const std::string &address, int port)
{
    struct sockaddr_in socketAddress;
    if (!ParseAddress(address, port, socketAddress)) {
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bool free = bind(fd, reinterpret_cast<struct sockaddr *>(&socketAddress),
                     sizeof(socketAddress)) == 0;
    close(fd);
    return free;
}

bool Answers(const std::string &address, int port)
{
    struct sockaddr_in socketAddress;
    if (!ParseAddress(address, port, socketAddress)) {
        return false;
    }
    // A daemon bound to every address answers on loopback.
    if (socketAddress.sin_addr.s_addr == htonl(INADDR_ANY)) {
        socketAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool connected = connect(fd, reinterpret_cast<struct sockaddr *>(&socketAddress),
                             sizeof(socketAddress)) == 0;
    close(fd);
    return connected;
}

// Words for execve, kept alive by the owner of the strings.
std::vector<char *> Words(std::vector<std::string> &words)
{
    std::vector<char *> pointers;
    for (std::string &word : words) {
        pointers.push_back(&word[0]);
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In a forked child: only async-signal-safe calls from here on.
void ChildFail(const char *message)
{
    ssize_t ignored = write(2, message, strlen(message));
    (void)ignored;
    _exit(126);
}

void ChildOutputTo(const char *log)
{
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null < 0 || dup2(null, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
        _exit(126);
    }
    close_range(3, ~0U, 0);
}

// Waits for a child, at most `timeoutMs`; -1 when it did not end in time.
int WaitChild(pid_t child, int timeoutMs)
{
    long long deadline = NowMs() + timeoutMs;
    while (true) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        if (done < 0 && errno != EINTR) {
            return 128;
        }
        if (NowMs() >= deadline) {
            return -1;
        }
        SleepMs(10);
    }
}

const char kStartErrorFile[] = "/start-error";
const char kListeningFile[] = "/listening";

bool Fail(int number, const std::string &name, const std::string &why)
{
    fprintf(stderr, "device simulator: the %s daemon did not start: %s\n", name.c_str(),
            why.c_str());
    RecordStartError(name, why);
    SIM_ERROR(number);
    return false;
}

}  // namespace

std::string DaemonDir(const std::string &name)
{
    std::string root = Root();
    if (root.empty()) {
        return "";
    }
    std::string live = root + "/live";
    std::string dir = live + "/" + name;
    if (!MakeDirectories(dir)) {
        return "";
    }
    // Keys, hashes and configuration are for root alone.
    chmod(live.c_str(), 0700);
    chmod(dir.c_str(), 0700);
    return dir;
}

void RecordStartError(const std::string &name, const std::string &why)
{
    std::string dir = DaemonDir(name);
    if (!dir.empty()) {
        WriteFileAtomic(dir + kStartErrorFile, why.empty() ? "unknown\n" : why + "\n");
    }
}

// A daemon that answers: where it listens, and no start error any more.
static void RecordStarted(const Daemon &daemon)
{
    std::string dir = DaemonDir(daemon.name);
    if (!dir.empty()) {
        unlink((dir + kStartErrorFile).c_str());
        WriteFileAtomic(dir + kListeningFile,
                        daemon.address + "\n" + std::to_string(daemon.port) + "\n");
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

std::string PidFile(const std::string &name)
{
    std::string dir = DaemonDir(name);
    return dir.empty() ? "" : dir + "/daemon.pid";
}

std::string LogFile(const std::string &name)
{
    std::string dir = DaemonDir(name);
    return dir.empty() ? "" : dir + "/daemon.log";
}

bool WritePrivateFile(const std::string &path, const std::string &content, int mode)
{
    if (!WriteFileAtomic(path, content)) {
        return false;
    }
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        SIM_ERROR(kErrIo);
        return false;
    }
    return true;
}

int RunningDaemon(const std::string &name, const std::string &program)
{
    int pid = ReadPid(PidFile(name));
    Identity identity;
    if (pid == 0 || !ReadIdentity(name, identity)) {
        return 0;
    }
    if (!ProcessAlive(pid) || !RunsProgram(pid, program) || NamespaceOf(pid) != identity.ns ||
        !SeesOurAccounts(pid, identity)) {
        return 0;
    }
    return pid;
}

bool StopDaemon(const std::string &name, const std::string &program)
{
    std::string recordPath = NamespaceRecordPath(name);
    Identity identity;
    std::vector<int> members;
    if (ReadIdentity(name, identity)) {
        members = NamespaceMembers(identity, program);
    }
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
            break;
        }
        if (NowMs() >= deadline) {
            if (killed) {
                SIM_ERROR(kErrServiceFailed);
                return false;
            }
            for (int pid : members) {
                kill(pid, SIGKILL);
            }
            killed = true;
            deadline = NowMs() + kStopTimeoutMs;
        }
        SleepMs(10);
    }
    unlink(PidFile(name).c_str());
    unlink(recordPath.c_str());
    return true;
}

bool RunProgram(const std::vector<std::string> &argv, const std::string &log)
{
    std::vector<std::string> words = argv;
    std::vector<char *> pointers = Words(words);
    std::string logPath = log;
    char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char env1[] = "LC_ALL=C";
    char *env[] = {env0, env1, nullptr};
    pid_t child = fork();
    if (child < 0) {
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    if (child == 0) {
        ChildOutputTo(logPath.c_str());
        execve(pointers[0], pointers.data(), env);
        ChildFail("cannot run the program\n");
    }
    int status = WaitChild(child, kProgramTimeoutMs);
    if (status < 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (status != 0) {
        fprintf(stderr, "device simulator: %s failed: %s\n", argv[0].c_str(),
                LogTail(log).c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    return true;
}

bool StartDaemon(const Daemon &daemon)
{
    std::string dir = DaemonDir(daemon.name);
    if (dir.empty()) {
        return Fail(kErrDaemonSetup, daemon.name, "no directory under the device root");
    }
    if (access(daemon.program.c_str(), X_OK) != 0) {
        return Fail(kErrDaemonMissing, daemon.name,
                    daemon.program + " is not installed (scripts/install-deps installs it)");
    }
    if (!PortFree(daemon.address, daemon.port)) {
        return Fail(kErrPortBusy, daemon.name,
                    daemon.address + ":" + std::to_string(daemon.port) +
                        " is taken by another process or is not a local IPv4 address");
    }
    std::string pidFile = PidFile(daemon.name);
    std::string logFile = LogFile(daemon.name);
    unlink(pidFile.c_str());
    unlink(NamespaceRecordPath(daemon.name).c_str());

    // Everything the child needs is made before the fork.
    std::vector<std::string> words;
    words.push_back(daemon.program);
    words.insert(words.end(), daemon.args.begin(), daemon.args.end());
    std::vector<char *> argv = Words(words);
    std::string passwd = dir + "/passwd";
    std::string group = dir + "/group";
    std::string shadow = dir + "/shadow";
    std::string volume = daemon.volume;
    char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char env1[] = "LC_ALL=C";
    char *env[] = {env0, env1, nullptr};
    AppendLine(logFile, "-- starting " + daemon.program);

    pid_t child = fork();
    if (child < 0) {
        return Fail(kErrDaemonStart, daemon.name, strerror(errno));
    }
    if (child == 0) {
        ChildOutputTo(logFile.c_str());
        if (setsid() < 0) {
            ChildFail("setsid failed\n");
        }
        if (unshare(CLONE_NEWNS) != 0) {
            ChildFail("cannot make a mount namespace (live mode needs root)\n");
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
            mkdir("/run/sshd", 0755) != 0) {
            ChildFail("cannot set up /run in the daemon's namespace\n");
        }
        if (!volume.empty() &&
            (mkdir(kVolumeMount, 0755) != 0 ||
             mount(volume.c_str(), kVolumeMount, nullptr, MS_BIND, nullptr) != 0)) {
            ChildFail("cannot bind the device volume\n");
        }
        if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
            mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
            ChildFail("cannot bind the device's account files\n");
        }
        execve(argv[0], argv.data(), env);
        ChildFail("cannot run the daemon\n");
    }

    // The child ends when the daemon has gone into the background.
    int status = WaitChild(child, kStartTimeoutMs);
    if (status != 0) {
        if (status < 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        return Fail(kErrDaemonStart, daemon.name, LogTail(logFile));
    }
    long long deadline = NowMs() + kStartTimeoutMs;
    std::string own = NamespaceOf(static_cast<int>(getpid()));
    bool recorded = false;
    while (NowMs() < deadline) {
        int pid = ReadPid(pidFile);
        if (pid != 0 && !recorded) {
            if (!ProcessAlive(pid)) {
                break;
            }
            std::string ns = NamespaceOf(pid);
            if (ProcessAlive(pid) && RunsProgram(pid, daemon.program) && !ns.empty() &&
                ns != own) {
                std::string accounts = FileId(passwd);
                if (accounts.empty() || !WriteFileAtomic(NamespaceRecordPath(daemon.name),
                                                         ns + "\n" + accounts + "\n")) {
                    // Just started by this call, in a namespace of its own.
                    kill(pid, SIGKILL);
                    return Fail(kErrDaemonSetup, daemon.name, "cannot record its namespace");
                }
                recorded = true;
            }
        }
        if (recorded) {
            if (RunningDaemon(daemon.name, daemon.program) == 0) {
                break;
            }
            if (Answers(daemon.address, daemon.port)) {
                RecordStarted(daemon);
                return true;
            }
        }
        SleepMs(20);
    }
    std::string why = LogTail(logFile);
    if (recorded) {
        StopDaemon(daemon.name, daemon.program);
    } else {
        // A daemon of this call that never became recordable.
        int pid = ReadPid(pidFile);
        std::string ns = pid ? NamespaceOf(pid) : "";
        if (pid && RunsProgram(pid, daemon.program) && !ns.empty() && ns != own &&
            FileId("/proc/" + std::to_string(pid) + "/root/etc/passwd") == FileId(passwd)) {
            kill(pid, SIGKILL);
        }
        unlink(pidFile.c_str());
    }
    return Fail(kErrDaemonStart, daemon.name, why + " (no answer on its port)");
}

}  // namespace live
}  // namespace qarnsim
