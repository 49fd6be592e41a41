// qarn-live-log --daemon NAME --program PATH --port N: the log collector of one live
// daemon start (see log_collector.h). File descriptor 3 is the bound log
// socket, 4 the stream on which the starter sends the daemon's pid. Each
// message is read with its sender's pid and handed to the daemon's log
// reader; every record it makes is appended to the activity log.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "live/activity_log.h"
#include "live/daemon_identity.h"
#include "live/daemon_log.h"
#include "live/system_log.h"

namespace {

using namespace qarnsim::live;

const int kSocketFd = 3;
const int kPidFd = 4;
// How long the collector waits for the daemon's pid.
const long long kAttachTimeoutMs = 60 * 1000;
// How often the daemon's namespace is looked at once its main process is gone.
const int kMemberCheckMs = 250;

struct Options {
    std::string daemon;
    std::string program;
    int port = 0;
};

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--daemon") {
            options.daemon = argv[i + 1];
        } else if (key == "--program") {
            options.program = argv[i + 1];
        } else if (key == "--port") {
            options.port = atoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    return (options.daemon == "ftpd" || options.daemon == "sftp") && !options.program.empty();
}

// Reads one datagram with its sender's pid; false when none is waiting.
bool Receive(std::string &message, int &senderPid)
{
    static char buffer[65536];
    char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec part = {buffer, sizeof(buffer)};
    struct msghdr header;
    memset(&header, 0, sizeof(header));
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t length = recvmsg(kSocketFd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (length < 0) {
        return false;
    }
    senderPid = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            struct ucred credentials;
            memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
            senderPid = static_cast<int>(credentials.pid);
        }
    }
    message.assign(buffer, static_cast<size_t>(length));
    return true;
}

void Store(const std::vector<ActivityRecord> &records)
{
    for (const ActivityRecord &record : records) {
        if (!AppendActivity(record)) {
            fprintf(stderr, "qarn-live-log: cannot append to the activity log: %s\n",
                    strerror(errno));
        }
        SendToSystemLog(ActivitySystemLogLine(record));
    }
}

void DrainSocket(DaemonLogReader &reader)
{
    std::string message;
    int sender = 0;
    // Bounded: at most what the socket's buffer can hold at a time.
    for (int n = 0; n < 100000 && Receive(message, sender); ++n) {
        Store(reader.Take(message, sender, WallClockMs()));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        fprintf(stderr, "usage: qarn-live-log --daemon ftpd|sftp --program PATH --port N\n");
        return 2;
    }
    DaemonLogReader reader(
        options.daemon == "ftpd" ? DaemonLogReader::kPureFtpd : DaemonLogReader::kSshd,
        SystemLogContext(options.daemon, options.port));
    int daemonPid = 0;
    int pidfd = -1;
    std::string pidText;
    bool pidStreamOpen = true;
    long long attachDeadline = NowMs() + kAttachTimeoutMs;
    bool mainGone = false;
    Identity identity;

    while (true) {
        struct pollfd ready[2] = {{kSocketFd, POLLIN, 0}, {-1, POLLIN, 0}};
        if (pidStreamOpen) {
            ready[1].fd = kPidFd;
        } else if (pidfd >= 0 && !mainGone) {
            ready[1].fd = pidfd;
        }
        int timeout = mainGone ? kMemberCheckMs : 1000;
        int count = poll(ready, 2, timeout);
        if (count < 0 && errno != EINTR) {
            break;
        }
        if (ready[0].revents & POLLIN) {
            DrainSocket(reader);
        }
        if (pidStreamOpen && (ready[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char chunk[32];
            ssize_t got = read(kPidFd, chunk, sizeof(chunk));
            if (got > 0) {
                pidText.append(chunk, static_cast<size_t>(got));
            }
            if (got <= 0 || pidText.find('\n') != std::string::npos) {
                pidStreamOpen = false;
                close(kPidFd);
                daemonPid = atoi(pidText.c_str());
                if (daemonPid <= 0) {
                    break;  // the daemon did not start
                }
                pidfd = static_cast<int>(syscall(SYS_pidfd_open, daemonPid, 0));
                if (pidfd < 0 || !ReadIdentity(options.daemon, identity)) {
                    mainGone = true;
                }
            }
        } else if (pidStreamOpen && NowMs() > attachDeadline) {
            break;
        }
        if (!pidStreamOpen && pidfd >= 0 && !mainGone && (ready[1].revents & POLLIN)) {
            mainGone = true;
        }
        if (mainGone && NamespaceMembers(identity, options.program).empty()) {
            break;
        }
    }
    DrainSocket(reader);
    Store(reader.Finish(WallClockMs()));
    return 0;
}
