// The supervisor of live mode's helpers (see supervisor.h).
#include "live/supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "defence/internal.h"
#include "live/beneath.h"
#include "live/ftp_tls.h"
#include "live/internal.h"
#include "live/log_collector.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// Deaths within this window count towards the back-off and the limit.
const long long kStartWindowMs = 60 * 1000;
// Deaths within the window after which the helper is left stopped.
const size_t kStartLimit = 6;
const long long kFirstBackOffMs = 1000;
const long long kMaxBackOffMs = 30 * 1000;
const size_t kMaxMessage = 512;

bool SocketAddress(const std::string &path, struct sockaddr_un &address)
{
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Sends one message (with descriptors) to the supervisor without waiting;
// false when none listens.
bool Send(const std::string &text, const int *fds, size_t count)
{
    struct sockaddr_un address;
    if (!SocketAddress(SupervisorSocketPath(), address)) {
        return false;
    }
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        return false;
    }
    struct iovec part = {const_cast<char *>(text.data()), text.size()};
    struct msghdr header;
    memset(&header, 0, sizeof(header));
    header.msg_name = &address;
    header.msg_namelen = sizeof(address);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    char control[CMSG_SPACE(2 * sizeof(int))];
    memset(control, 0, sizeof(control));
    if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(count * sizeof(int));
        struct cmsghdr *c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    return sendmsg(fd.Get(), &header, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

struct Message {
    std::string text;
    std::vector<int> fds;  // owned by the receiver
};

// One waiting message, from root only; false when none waits.
bool Receive(int listenFd, Message &message)
{
    char buffer[kMaxMessage];
    char control[CMSG_SPACE(4 * sizeof(int)) + CMSG_SPACE(sizeof(struct ucred))];
    struct iovec part = {buffer, sizeof(buffer)};
    struct msghdr header;
    memset(&header, 0, sizeof(header));
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t length = recvmsg(listenFd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (length < 0) {
        return false;
    }
    message.text.assign(buffer, static_cast<size_t>(length));
    message.fds.clear();
    bool fromRoot = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                message.fds.push_back(fd);
            }
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            struct ucred credentials;
            memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
            fromRoot = credentials.uid == 0;
        }
    }
    if (!fromRoot || (header.msg_flags & (MSG_CTRUNC | MSG_TRUNC))) {
        for (int fd : message.fds) {
            close(fd);
        }
        message.fds.clear();
        message.text.clear();
    }
    return true;
}

// What the supervisor keeps of one helper.
struct Helper {
    std::string program;   // a collector's daemon program
    int port = 0;          // a collector's daemon port
    std::string socketId;  // the log socket's file, as its daemon's /dev/log is bound
    Fd socket;             // a collector's log socket
    Fd pidfd;              // the helper's process, while it runs
    int pid = 0;
    bool pending = false;  // to be started again at restartAt
    long long restartAt = 0;
    std::deque<long long> deaths;
    int restarts = 0;
    bool gaveUp = false;
    std::string error;
};

class Supervisor {
public:
    Supervisor(const std::string &ftpdProgram, const std::string &sftpProgram,
               const std::function<void()> &bringDefence)
        : ftpdProgram_(ftpdProgram), sftpProgram_(sftpProgram), bringDefence_(bringDefence)
    {
        for (const char *helper : {"ftpd", "sftp", "defence", "certd"}) {
            unlink(HelperStatusFile(helper).c_str());
        }
    }

    // The descriptors to wait on besides the host's and the socket, and
    // which helper each belongs to.
    void Waits(std::vector<struct pollfd> &waits, std::vector<std::string> &owners)
    {
        for (auto &entry : helpers_) {
            if (entry.second.pidfd.Valid()) {
                waits.push_back({entry.second.pidfd.Get(), POLLIN, 0});
                owners.push_back(entry.first);
            }
        }
    }
    // Until the next restart that waits for its back-off; -1 for none.
    int Timeout() const
    {
        long long soonest = -1;
        for (const auto &entry : helpers_) {
            if (entry.second.pending) {
                long long left = entry.second.restartAt - NowMs();
                left = left < 0 ? 0 : left;
                soonest = soonest < 0 || left < soonest ? left : soonest;
            }
        }
        return soonest < 0 ? -1 : static_cast<int>(soonest > 60000 ? 60000 : soonest);
    }

    void Take(Message &message)
    {
        std::vector<std::string> lines = SplitLines(message.text);
        if (lines.size() >= 5 && lines[0] == "collector" && message.fds.size() == 2 &&
            (lines[1] == "ftpd" || lines[1] == "sftp")) {
            // A fresh start by live mode: what ran before on the old socket
            // is no longer supervised (it ends with its namespace).
            Helper &helper = helpers_[lines[1]];
            helper.program = lines[2];
            helper.port = atoi(lines[3].c_str());
            helper.socketId = lines[4];
            helper.socket.Reset(message.fds[0]);
            helper.pidfd.Reset(message.fds[1]);
            helper.pid = lines.size() > 5 ? atoi(lines[5].c_str()) : 0;
            helper.pending = false;
            Fresh(lines[1], helper);
            return;
        }
        for (int fd : message.fds) {
            close(fd);
        }
    }

    // A helper's process ended: started again unless it is no longer
    // wanted (its daemon stopped, the engine stopped by live mode).
    void Ended(const std::string &name)
    {
        Helper &helper = helpers_[name];
        struct pollfd gone = {helper.pidfd.Get(), POLLIN, 0};
        if (!helper.pidfd.Valid() || poll(&gone, 1, 0) != 1) {
            return;  // replaced meanwhile by a fresh start of live mode
        }
        helper.pidfd.Reset();
        if (name == "certd") {
            if (AgentWanted(helper) == 0) {
                Forget(name);
            } else {
                Died(name, helper, helper.pid);
            }
            return;
        }
        int engine = name == "defence" ? RunningEngine() : 0;
        if (engine != 0) {
            Follow(helper, engine);  // live mode started another meanwhile
            return;
        }
        bool wanted = name == "defence" ? EngineWanted() : CollectorWanted(name, helper) != 0;
        if (!wanted) {
            Forget(name);
            return;
        }
        Died(name, helper, helper.pid);
    }

    // Starts what waits for it and its back-off is over, and takes up an
    // engine that live mode started.
    void Step()
    {
        for (auto &entry : helpers_) {
            Helper &helper = entry.second;
            if (!helper.pending || NowMs() < helper.restartAt) {
                continue;
            }
            helper.pending = false;
            if (entry.first == "defence") {
                RestartEngine(helper);
            } else if (entry.first == "certd") {
                RestartAgent(helper);
            } else {
                RestartCollector(entry.first, helper);
            }
        }
        Helper &engine = helpers_["defence"];
        if (!engine.pidfd.Valid() && !engine.pending) {
            int pid = RunningEngine();
            if (pid != 0 && Follow(engine, pid)) {
                engine.gaveUp = false;
                engine.deaths.clear();
                Fresh("defence", engine);
            }
        }
        FollowAgent();
        std::vector<std::string> gone;
        for (auto &entry : helpers_) {
            if (entry.first != "defence" && !entry.second.pidfd.Valid() && !entry.second.pending &&
                !entry.second.gaveUp) {
                gone.push_back(entry.first);
            }
        }
        for (const std::string &name : gone) {
            Forget(name);
        }
    }

private:
    static std::string Describe(const std::string &name)
    {
        if (name == "certd") {
            return "the certificate agent pure-certd of ftpd";
        }
        return name == "defence" ? std::string("the ban engine qarn-defence")
                                 : "the log collector qarn-live-log of " + name;
    }

    bool Follow(Helper &helper, int pid)
    {
        helper.pidfd.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        helper.pid = pid;
        return helper.pidfd.Valid();
    }

    // The pid of the running daemon whose /dev/log is this helper's
    // socket, or 0.
    int CollectorWanted(const std::string &name, const Helper &helper)
    {
        if (!helper.socket.Valid()) {
            return 0;
        }
        int daemon = RunningDaemon(name, helper.program);
        if (daemon == 0 ||
            FileId("/proc/" + std::to_string(daemon) + "/root/dev/log") != helper.socketId) {
            return 0;
        }
        return daemon;
    }

    // The pid of the running FTP daemon that this agent served (the same
    // start of it: its mount namespace), or 0.
    int AgentWanted(const Helper &helper)
    {
        int daemon = RunningDaemon("ftpd", ftpdProgram_);
        return daemon != 0 && NamespaceOf(daemon) == helper.socketId ? daemon : 0;
    }

    // Takes up the agent of a daemon that live mode started (a new start
    // of pure-ftpd comes with an agent of its own).
    void FollowAgent()
    {
        Helper &agent = helpers_["certd"];
        if (agent.pidfd.Valid() || agent.pending) {
            return;
        }
        int daemon = RunningDaemon("ftpd", ftpdProgram_);
        int pid = daemon != 0 ? CertificateAgentPid(daemon) : 0;
        if (pid == 0) {
            return;
        }
        std::string ns = NamespaceOf(daemon);
        bool fresh = ns != agent.socketId;
        agent.socketId = ns;
        if (Follow(agent, pid) && fresh) {
            Fresh("certd", agent);
        }
    }

    void RestartAgent(Helper &helper)
    {
        int daemon = AgentWanted(helper);
        if (daemon == 0) {
            return;  // its daemon stopped meanwhile; Step forgets it
        }
        std::string error;
        int pid = RestartCertificateAgent(daemon, DaemonDir("ftpd"), error);
        if (pid == 0 || !Follow(helper, pid)) {
            fprintf(stderr, "live mode: %s could not be started again: %s\n",
                    Describe("certd").c_str(), error.c_str());
            Died("certd", helper, 0);
            return;
        }
        ++helper.restarts;
        helper.error.clear();
        fprintf(stderr, "live mode: %s started again (pid %d) in its daemon's namespace\n",
                Describe("certd").c_str(), pid);
        Keep("certd", helper);
    }

    bool EngineWanted()
    {
        DefencePolicy policy;
        std::string error;
        bool anyDaemon = RunningDaemon("ftpd", ftpdProgram_) != 0 ||
                         RunningDaemon("sftp", sftpProgram_) != 0;
        return anyDaemon && (!LoadDefencePolicy(policy, error) || policy.enabled);
    }

    void Died(const std::string &name, Helper &helper, int pid)
    {
        long long now = NowMs();
        while (!helper.deaths.empty() && helper.deaths.front() <= now - kStartWindowMs) {
            helper.deaths.pop_front();
        }
        helper.deaths.push_back(now);
        long long delay = 0;
        if (helper.deaths.size() > 1) {
            delay = kFirstBackOffMs << (helper.deaths.size() - 2);
            delay = delay > kMaxBackOffMs ? kMaxBackOffMs : delay;
        }
        helper.pending = true;
        if (helper.deaths.size() >= kStartLimit) {
            // Over the start limit: tried again only at the longest back-off
            // (a daemon whose collector is gone waits on its log socket once
            // the socket's queue is full, so it is never given up for good).
            delay = kMaxBackOffMs;
            helper.restartAt = now + delay;
            helper.error = "ended " + std::to_string(helper.deaths.size()) +
                           " times within " + std::to_string(kStartWindowMs / 1000) +
                           " s; started again only every " +
                           std::to_string(kMaxBackOffMs / 1000) + " s";
            fprintf(stderr, "live mode: %s (pid %d) ended %zu times within %lld s; it is "
                            "started again only every %lld s\n",
                    Describe(name).c_str(), pid, helper.deaths.size(), kStartWindowMs / 1000,
                    kMaxBackOffMs / 1000);
            Keep(name, helper);
            return;
        }
        helper.restartAt = now + delay;
        if (delay == 0) {
            fprintf(stderr, "live mode: %s (pid %d) ended unexpectedly; starting it again\n",
                    Describe(name).c_str(), pid);
        } else {
            fprintf(stderr, "live mode: %s (pid %d) ended unexpectedly again; starting it again "
                            "in %lld s\n",
                    Describe(name).c_str(), pid, delay / 1000);
        }
    }

    void RestartCollector(const std::string &name, Helper &helper)
    {
        int daemon = CollectorWanted(name, helper);
        if (daemon == 0) {
            return;  // its daemon stopped meanwhile; Step forgets it
        }
        int pid = 0;
        int pidfd = live::RestartCollector(name, helper.program, helper.port, helper.socket.Get(),
                                           daemon, pid);
        if (pidfd < 0) {
            fprintf(stderr, "live mode: %s could not be started again\n", Describe(name).c_str());
            Died(name, helper, 0);
            return;
        }
        helper.pidfd.Reset(pidfd);
        helper.pid = pid;
        ++helper.restarts;
        fprintf(stderr, "live mode: %s started again (pid %d) on the same log socket\n",
                Describe(name).c_str(), pid);
        Keep(name, helper);
    }

    void RestartEngine(Helper &helper)
    {
        int pid = RunningEngine();
        if (pid == 0 && EngineWanted()) {
            bringDefence_();
            pid = RunningEngine();
            if (pid == 0) {
                fprintf(stderr, "live mode: %s could not be started again\n",
                        Describe("defence").c_str());
                Died("defence", helper, 0);
                return;
            }
            ++helper.restarts;
            helper.error.clear();
            fprintf(stderr, "live mode: %s started again (pid %d); the bans in force stay\n",
                    Describe("defence").c_str(), pid);
        }
        if (pid != 0) {
            Follow(helper, pid);
        }
        Keep("defence", helper);
    }

    // A start by live mode itself lifts the start limit.
    void Fresh(const std::string &name, Helper &helper)
    {
        helper.gaveUp = false;
        helper.deaths.clear();
        helper.error.clear();
        Keep(name, helper);
    }

    void Forget(const std::string &name)
    {
        Helper &helper = helpers_[name];
        helper.socket.Reset();
        helper.pidfd.Reset();
        helper.pending = false;
        helper.gaveUp = false;
        helper.deaths.clear();
        helper.error.clear();
        Keep(name, helper);
    }

    void Keep(const std::string &name, const Helper &helper)
    {
        std::string text = "restarts " + std::to_string(helper.restarts) + "\n";
        if (!helper.error.empty()) {
            text += "error " + helper.error + "\n";
        }
        WriteFileAtomic(HelperStatusFile(name), text);
    }

    std::string ftpdProgram_;
    std::string sftpProgram_;
    std::function<void()> bringDefence_;
    std::map<std::string, Helper> helpers_;
};

}  // namespace

std::string SupervisorSocketPath()
{
    std::string dir = DaemonDir("lock");
    return dir.empty() ? "" : dir + "/supervisor.sock";
}

int BindSupervisorSocket()
{
    std::string path = SupervisorSocketPath();
    struct sockaddr_un address;
    if (!SocketAddress(path, address)) {
        return -1;
    }
    unlink(path.c_str());
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!fd.Valid() || setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        bind(fd.Get(), reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0600) != 0) {
        unlink(path.c_str());
        return -1;
    }
    return fd.Release();
}

void HandOverCollector(const std::string &name, const std::string &program, int port,
                       int socketFd, int pidfd)
{
    // The pid, for the journal's lines, as this pid namespace names it.
    std::string pid;
    std::string fdinfo;
    if (ReadText("/proc/self/fdinfo/" + std::to_string(pidfd), fdinfo)) {
        size_t at = fdinfo.find("Pid:");
        if (at != std::string::npos) {
            pid = std::to_string(atoi(fdinfo.c_str() + at + 4));
        }
    }
    std::string text = "collector\n" + name + "\n" + program + "\n" + std::to_string(port) +
                       "\n" + FileId(LogSocketPath(name)) + "\n" + pid + "\n";
    int fds[2] = {socketFd, pidfd};
    if (!Send(text, fds, 2) && errno != ENOENT && errno != ECONNREFUSED) {
        fprintf(stderr, "live mode: the supervisor did not take the log socket of %s: %s\n",
                name.c_str(), strerror(errno));
    }
}

void NotifySupervisor()
{
    Send("changed\n", nullptr, 0);
}

bool SupervisorListens()
{
    struct sockaddr_un address;
    if (!SocketAddress(SupervisorSocketPath(), address)) {
        return false;
    }
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return fd.Valid() &&
           connect(fd.Get(), reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0;
}

void Supervise(int hostFd, int listenFd,
               const std::function<void(const std::function<void()> &)> &underLock,
               const std::string &ftpdProgram, const std::string &sftpProgram,
               const std::function<void()> &bringDefence)
{
    Supervisor supervisor(ftpdProgram, sftpProgram, bringDefence);
    auto takeMessages = [&] {
        Message message;
        for (int n = 0; n < 1000 && Receive(listenFd, message); ++n) {
            supervisor.Take(message);
        }
    };
    while (true) {
        std::vector<struct pollfd> waits = {{hostFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        std::vector<std::string> owners;
        supervisor.Waits(waits, owners);
        int count = poll(waits.data(), waits.size(), supervisor.Timeout());
        if (count < 0 && errno != EINTR) {
            return;
        }
        if (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char byte;
            ssize_t got = read(hostFd, &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                return;  // the host is gone
            }
        }
        std::vector<std::string> ended;
        for (size_t i = 2; i < waits.size(); ++i) {
            if (waits[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ended.push_back(owners[i - 2]);
            }
        }
        underLock([&] {
            // Under the lock every start that live mode made has handed its
            // collector over already: a death is judged against those.
            takeMessages();
            for (const std::string &name : ended) {
                supervisor.Ended(name);
            }
            supervisor.Step();
            // A port move added its new port to the engine's set and left
            // the old one: taken out here, off the host's request.
            TrimGuardedPorts();
        });
    }
}

}  // namespace live
}  // namespace qarnsim
