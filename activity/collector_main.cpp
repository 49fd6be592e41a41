// qarn-live-log --root ROOT --daemon NAME --program PATH --port N [--daemon-pid PID]:
// the log collector of one live daemon start (see log_collector.h). File
// descriptor 3 is the bound log socket, 4 the stream on which the starter
// sends the daemon's pid; a collector started again after one died (by
// live mode's supervisor) is given the daemon's pid instead and takes the
// same socket, with the messages that waited in it. Each message is read
// with its sender's pid and handed to the daemon's log reader; every
// record it makes is appended to the activity log.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "activity/activity_log.h"
#include "activity/counters.h"
#include "activity/daemon_log.h"
#include "activity/key_logins.h"
#include "activity/sessions.h"
#include "activity/system_log.h"
#include "sim/daemon_records.h"
#include "sim/sim.h"

namespace {

using namespace qarnsim::live;

const int kSocketFd = 3;
const int kPidFd = 4;
// How long the collector waits for the daemon's pid.
const long long kAttachTimeoutMs = 60 * 1000;
// How often the daemon's namespace is looked at once its main process is gone.
const int kMemberCheckMs = 250;
// How often the sessions' processes are looked at.
const long long kEndCheckMs = 1000;

struct Options {
    std::string root;
    std::string daemon;
    std::string program;
    int port = 0;
    int daemonPid = 0;  // given when started again: no pid stream
};

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--root") {
            options.root = argv[i + 1];
        } else if (key == "--daemon-pid") {
            options.daemonPid = atoi(argv[i + 1]);
            if (options.daemonPid <= 1) {
                return false;
            }
        } else if (key == "--daemon") {
            options.daemon = argv[i + 1];
        } else if (key == "--program") {
            options.program = argv[i + 1];
        } else if (key == "--port") {
            options.port = atoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    return (options.daemon == "ftpd" || options.daemon == "sftp") && !options.program.empty() &&
           !options.root.empty() && options.root[0] == '/';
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

SessionTable gSessions;
std::string gSessionFile;
// What /metrics reads of this collector: its counts, written at most once
// a second.
ActivityCounters gCounters;
std::string gCountersFile;

void Store(const std::vector<ActivityRecord> &records, bool tableChanged = false)
{
    bool sessionsChanged = tableChanged;
    for (const ActivityRecord &record : records) {
        sessionsChanged = gSessions.Take(record) || sessionsChanged;
        bool written = AppendActivity(record);
        if (!written) {
            fprintf(stderr, "qarn-live-log: cannot append to the activity log: %s\n",
                    strerror(errno));
        }
        gCounters.Count(record, written);
        SendToSystemLog(ActivitySystemLogEntry(record));
    }
    if (sessionsChanged && !gSessionFile.empty()) {
        gCounters.SetOpenSessions(gSessions.OpenByProtocol());
        if (!WritePrivateFile(gSessionFile, gSessions.Render(), 0600)) {
            fprintf(stderr, "qarn-live-log: cannot write %s\n", gSessionFile.c_str());
        }
    }
    // A key removed or revoked, or a password login turned off, after this
    // login and before its record was read: the session is listed now, and
    // ends as the listed ones did.
    for (const ActivityRecord &record : records) {
        int withdrawn = gSessionFile.empty() ? 0 : WithdrawnKeySession(record);
        if (withdrawn > 0 && CloseLiveSession(withdrawn) == CloseOutcome::kClosed) {
            fprintf(stderr, "qarn-live-log: the key or password of a login of %s no longer "
                            "logs in: its session ended\n",
                    record.login.c_str());
        }
    }
}

// The daemon's namespace once it is known: messages from a process that is
// seen outside it are no daemon's and are dropped (a session that sent its
// last message and ended is no longer seen at all, and counts).
std::string gNamespace;

void DrainSocket(DaemonLogReader &reader)
{
    std::string message;
    int sender = 0;
    // Bounded: at most what the socket's buffer can hold at a time.
    for (int n = 0; n < 100000 && Receive(message, sender); ++n) {
        std::string senderNamespace = gNamespace.empty() ? "" : NamespaceOf(sender);
        if (!senderNamespace.empty() && senderNamespace != gNamespace) {
            continue;
        }
        Store(reader.Take(message, sender, WallClockMs()));
    }
}

// A new main process of the daemon in the namespace this collector reads
// (its listener handed over, the sessions kept): the pid file names it.
// Followed in place of the old one; false while there is none.
bool FollowNewMain(const Options &options, const Identity &identity, int &daemonPid, int &pidfd)
{
    int next = ReadPid(PidFile(options.daemon));
    if (next <= 1 || next == daemonPid || identity.ns.empty() ||
        NamespaceOf(next) != identity.ns || !RunsProgram(next, options.program)) {
        return false;
    }
    int followed = static_cast<int>(syscall(SYS_pidfd_open, next, 0));
    if (followed < 0) {
        return false;
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    pidfd = followed;
    daemonPid = next;
    return true;
}

// Whether live mode is handing the daemon's listener over now (its mark
// is at most 30 s old): a namespace without sessions is not given up then.
bool HandOverUnderWay(const Options &options)
{
    struct stat info;
    return stat((DaemonDir(options.daemon) + "/handover").c_str(), &info) == 0 &&
           time(nullptr) - info.st_mtime < 30;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        fprintf(stderr, "usage: qarn-live-log --root ABSOLUTE-DEVICE-ROOT --daemon ftpd|sftp "
                        "--program PATH --port N [--daemon-pid PID]\n");
        return 2;
    }
    // The root its command line names is the one it serves.
    setenv("QARN_ROOT", options.root.c_str(), 1);
    qarnsim::Reset();
    if (qarnsim::Root() != options.root) {
        fprintf(stderr, "qarn-live-log: %s is no device root\n", options.root.c_str());
        return 2;
    }
    DaemonLogReader reader(
        options.daemon == "ftpd" ? DaemonLogReader::kPureFtpd : DaemonLogReader::kSshd,
        SystemLogContext(options.daemon, options.port));
    // The session table of this daemon start; a start before it left its
    // sessions with it.
    gSessionFile = SessionFilePath(options.daemon);
    if (!gSessionFile.empty() && options.daemonPid == 0) {
        WritePrivateFile(gSessionFile, "", 0600);
        gCounters.SetOpenSessions({});
    }
    gCountersFile = CountersFile(options.daemon);
    int daemonPid = 0;
    int pidfd = -1;
    std::string pidText;
    bool pidStreamOpen = options.daemonPid == 0;
    if (!pidStreamOpen) {
        pidText = std::to_string(options.daemonPid) + "\n";
        close(kPidFd);  // nothing there; the pid is known
    }
    long long attachDeadline = NowMs() + kAttachTimeoutMs;
    bool mainGone = false;
    long long nextEndCheck = NowMs() + kEndCheckMs;
    Identity identity;

    while (true) {
        struct pollfd ready[2] = {{kSocketFd, POLLIN, 0}, {-1, POLLIN, 0}};
        // The pidfd may get the pid stream's number once that is closed:
        // which of the two was polled is kept apart.
        bool pollsPidfd = false;
        if (pidStreamOpen) {
            ready[1].fd = kPidFd;
        } else if (pidfd >= 0 && !mainGone) {
            ready[1].fd = pidfd;
            pollsPidfd = true;
        }
        // A given pid is taken first, so that the namespace is known before
        // the first message is read.
        bool pidGiven = daemonPid == 0 && options.daemonPid != 0;
        int timeout = pidGiven ? 0 : mainGone ? kMemberCheckMs : 1000;
        int count = poll(ready, 2, timeout);
        if (count < 0 && errno != EINTR) {
            break;
        }
        if ((ready[0].revents & POLLIN) && !pidGiven) {
            DrainSocket(reader);
        }
        gCounters.Flush(gCountersFile, NowMs());
        // A session whose process went without a logout message (closed
        // from outside, killed) gets its end recorded; its last messages
        // are read first.
        if (NowMs() >= nextEndCheck) {
            DrainSocket(reader);
            std::vector<ActivityRecord> ended = gSessions.TakeEnded(WallClockMs());
            if (!ended.empty()) {
                for (const ActivityRecord &record : ended) {
                    reader.Forget(atoi(record.extra.back().second.c_str()));
                }
                Store(ended, true);
            }
            nextEndCheck = NowMs() + kEndCheckMs;
        }
        bool given = pidGiven;
        if (given || (pidStreamOpen && (ready[1].revents & (POLLIN | POLLHUP | POLLERR)))) {
            char chunk[32];
            ssize_t got = given ? 0 : read(kPidFd, chunk, sizeof(chunk));
            if (got > 0) {
                pidText.append(chunk, static_cast<size_t>(got));
            }
            if (given || got <= 0 || pidText.find('\n') != std::string::npos) {
                if (pidStreamOpen) {
                    close(kPidFd);
                }
                pidStreamOpen = false;
                daemonPid = atoi(pidText.c_str());
                if (daemonPid <= 0) {
                    break;  // the daemon did not start
                }
                pidfd = static_cast<int>(syscall(SYS_pidfd_open, daemonPid, 0));
                if (pidfd >= 0 && ReadIdentity(options.daemon, identity)) {
                    gNamespace = identity.ns;
                }
                if (pidfd < 0 || identity.ns.empty()) {
                    fprintf(stderr, "qarn-live-log: cannot follow the daemon %d: %s\n", daemonPid,
                            pidfd < 0 ? strerror(errno) : "no namespace record");
                    mainGone = true;
                }
            }
        } else if (pidStreamOpen && NowMs() > attachDeadline) {
            break;
        }
        if (pollsPidfd && !mainGone && (ready[1].revents & POLLIN)) {
            mainGone = true;  // the daemon's main process ended
        }
        if (mainGone && FollowNewMain(options, identity, daemonPid, pidfd)) {
            mainGone = false;  // its listener was handed over in the same namespace
            gSessionFile = SessionFilePath(options.daemon);
            WritePrivateFile(gSessionFile, gSessions.Render(), 0600);
        }
        if (mainGone) {
            gSessionFile.clear();  // a new start's collector keeps the table now
        }
        if (mainGone && NamespaceMembers(identity, options.program).empty() &&
            !HandOverUnderWay(options)) {
            break;
        }
    }
    DrainSocket(reader);
    Store(reader.Finish(WallClockMs()));
    gCounters.Flush(gCountersFile, NowMs(), true);
    return 0;
}
