// Starting a daemon's log collector (see log_collector.h).
#include "live/log_collector.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "live/internal.h"
#include "live/supervisor.h"
#include "sim/daemon_records.h"
#include "sim/sim.h"

#ifndef QARN_COLLECTOR_FROM_BINDIR
// Joined to the directory of the running program, so a program in /usr/bin looks for
// /usr/bin/../lib/qarn-webapi/qarn-live-log. A build with another layout can define its own value.
#define QARN_COLLECTOR_FROM_BINDIR "../lib/qarn-webapi/qarn-live-log"
#endif

namespace qarnsim {
namespace live {

namespace {

// Room for bursts of messages while the collector flushes records.
const int kReceiveBuffer = 4 * 1024 * 1024;

// readlink adds no terminating zero, so the string is built from the returned length. A program at
// /usr/bin/x gives "/usr/bin"; a failed read gives an empty string, which CollectorProgram passes
// on as not found.
std::string ProgramDirectory()
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return "";
    }
    std::string path(self, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The regular-file test matters because access with X_OK also succeeds on a directory that can be
// searched.
bool Executable(const std::string &path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// A datagram socket bound at `path` that passes the sender's credentials.
int BindSocket(const std::string &path)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero; a longer one is refused, since a cut path would
    // bind a different name.
    if (path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind fails when the name already exists, so a socket file left by an earlier start has to go
    // first. A collector still reading the old socket keeps it through its open descriptor.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    int size = kReceiveBuffer;
    // Forcing the size past the system limit needs a privilege, so the result is ignored: without
    // it the socket works with its default buffer.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    // Credentials are switched on before bind, so no datagram can arrive without them. Sending to
    // a socket file needs write permission on it, and the chmod grants that to senders under other
    // user ids whatever the umask.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0666) != 0) {
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

std::string LogSocketPath(const std::string &name)
{
    std::string dir = DaemonDir(name);
    return dir.empty() ? "" : dir + "/log.sock";
}

std::string CollectorProgram()
{
    std::string dir = ProgramDirectory();
    if (dir.empty()) {
        return "";
    }
    std::string beside = dir + "/" + kCollectorName;
    if (Executable(beside)) {
        return beside;
    }
    std::string installed = dir + "/" + QARN_COLLECTOR_FROM_BINDIR;
    return Executable(installed) ? installed : "";
}

LogCollector::~LogCollector()
{
    if (pidPipe_ >= 0) {
        close(pidPipe_);  // no daemon: the collector takes what came and exits
    }
}

namespace {

// Forks the collector detached (its parent exits at once), with the log
// socket as descriptor 3 and, when given, the pid stream as 4. `pidfd` is
// a descriptor of the collector's process, opened while the intermediate
// child still holds it, so that no other process can have its pid yet.
bool SpawnCollector(std::vector<std::string> words, const std::string &logFile, int socketFd,
                    int pidStream, int &pid, int &pidfd)
{
    pid = 0;
    pidfd = -1;
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    std::string rootEntry = "QARN_ROOT=" + Root();
    char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char env1[] = "LC_ALL=C";
    // Where the records also go (system_log.h), as this process was told.
    const char *systemLog = getenv("QARN_SYSTEM_LOG");
    std::string systemLogEntry = std::string("QARN_SYSTEM_LOG=") + (systemLog ? systemLog : "off");
    char *env[] = {env0, env1, &rootEntry[0], &systemLogEntry[0], nullptr};
    int report[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0) {
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls: the helper is detached from this
        // process and outlives it with the daemon.
        close(report[0]);
        if (setsid() < 0) {
            _exit(126);
        }
        pid_t helperPid = fork();
        if (helperPid != 0) {
            // Holds the helper (its child) until the starter has a pidfd.
            char done = 0;
            if (helperPid > 0 &&
                write(report[1], &helperPid, sizeof(helperPid)) == sizeof(helperPid)) {
                ssize_t got = read(report[1], &done, 1);
                (void)got;
            }
            _exit(helperPid < 0 ? 126 : 0);
        }
        int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
            dup2(socketFd, 3) < 0 || (pidStream >= 0 && dup2(pidStream, 4) < 0)) {
            _exit(126);
        }
        close_range(pidStream >= 0 ? 5 : 4, ~0U, 0);
        execve(argv[0], argv.data(), env);
        _exit(127);
    }
    close(report[1]);
    pid_t helperPid = 0;
    ssize_t got = 0;
    while ((got = read(report[0], &helperPid, sizeof(helperPid))) < 0 && errno == EINTR) {
    }
    if (got == sizeof(helperPid) && helperPid > 0) {
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, helperPid, 0));
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || pidfd < 0) {
        if (pidfd >= 0) {
            close(pidfd);
        }
        pidfd = -1;
        return false;
    }
    pid = helperPid;
    return true;
}

std::vector<std::string> CollectorWords(const std::string &helper, const std::string &name,
                                        const std::string &program, int port)
{
    // The command line names the root first: live mode finds this root's
    // collectors by it (sim/daemon_records.h, CollectorProcesses).
    return {helper, "--root", Root(), "--daemon", name, "--program", program,
            "--port", std::to_string(port)};
}

}  // namespace

bool LogCollector::Start(const std::string &name, const std::string &program, int port)
{
    std::string helper = CollectorProgram();
    if (helper.empty()) {
        fprintf(stderr, "live mode: the log collector %s is not installed\n", kCollectorName);
        return false;
    }
    std::string socketPath = LogSocketPath(name);
    int socketFd = socketPath.empty() ? -1 : BindSocket(socketPath);
    if (socketFd < 0) {
        fprintf(stderr, "live mode: cannot make the log socket of %s: %s\n", name.c_str(),
                strerror(errno));
        return false;
    }
    // A socket pair rather than a pipe: a write to a collector that is gone
    // fails with EPIPE instead of raising SIGPIPE in this process.
    int pipeFds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0) {
        close(socketFd);
        return false;
    }
    int pid = 0;
    int pidfd = -1;
    bool started = SpawnCollector(CollectorWords(helper, name, program, port),
                                  DaemonDir(name) + "/collector.log", socketFd, pipeFds[0], pid,
                                  pidfd);
    close(pipeFds[0]);
    if (!started) {
        close(socketFd);
        close(pipeFds[1]);
        return false;
    }
    // The supervisor (when a host keeps one) holds the socket too, so that
    // it outlives a collector that dies, with the messages queued in it.
    HandOverCollector(name, program, port, socketFd, pidfd);
    close(socketFd);
    close(pidfd);
    pidPipe_ = pipeFds[1];
    return true;
}

int RestartCollector(const std::string &name, const std::string &program, int port,
                     int socketFd, int daemonPid, int &pid)
{
    std::string helper = CollectorProgram();
    if (helper.empty()) {
        return -1;
    }
    std::vector<std::string> words = CollectorWords(helper, name, program, port);
    words.push_back("--daemon-pid");
    words.push_back(std::to_string(daemonPid));
    int pidfd = -1;
    if (!SpawnCollector(words, DaemonDir(name) + "/collector.log", socketFd, -1, pid, pidfd)) {
        return -1;
    }
    return pidfd;
}

// Sends the pid as one decimal line, so 4242 goes out as "4242" and a newline. Without a
// successful Start, or on a second call, it does nothing.
void LogCollector::Attach(int pid)
{
    if (pidPipe_ < 0) {
        return;
    }
    std::string line = std::to_string(pid) + "\n";
    // MSG_NOSIGNAL is what keeps a vanished collector from raising SIGPIPE; the failed send is
    // then ignored.
    ssize_t written = send(pidPipe_, line.data(), line.size(), MSG_NOSIGNAL);
    (void)written;
    // Closing ends the stream after the single line, and the reset to -1 keeps the destructor from
    // closing the descriptor again.
    close(pidPipe_);
    pidPipe_ = -1;
}

}  // namespace live
}  // namespace qarnsim
