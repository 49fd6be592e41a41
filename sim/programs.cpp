// Running the short programs that live mode and its helpers need (key
// generation, the firewall's nft), bounded, their output appended to a log;
// and the steps of a forked child that every start shares.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/programs.h"

namespace qarnsim {
namespace live {

namespace {

const int kProgramTimeoutMs = 30000;

}  // namespace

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
// The wait sleeps on the child's pidfd, so it returns the moment the child
// ends rather than at the next tick of a polling loop.
int WaitChild(pid_t child, int timeoutMs)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    long long deadline = NowMs() + timeoutMs;
    int result = -1;
    while (true) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            break;
        }
        if (done < 0 && errno != EINTR) {
            result = 128;
            break;
        }
        long long left = deadline - NowMs();
        if (left <= 0) {
            break;
        }
        if (pidfd >= 0) {
            struct pollfd ready = {pidfd, POLLIN, 0};
            poll(&ready, 1, static_cast<int>(left));
        } else {
            SleepMs(1);
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return result;
}

// In a forked child, in the daemon's mount namespace: a /dev of its own
// with the few device nodes a daemon uses and, at /dev/log, the socket
// that live mode's log collector reads. The machine's /dev, its syslog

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

}  // namespace live
}  // namespace qarnsim
