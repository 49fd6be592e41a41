// Live mode's link to the service control: after every change of a service
// state the daemon behind it is brought to what the stored states ask for.
//
// The FTP daemon runs while "ftpd" runs together with "ftpd-pure" (plain
// FTP) or "ftpd-ssl" (explicit TLS) or both; "ftpd-ssl" alone makes TLS
// compulsory. The SFTP daemon runs while "sftp" runs. A paused service
// counts as stopped: pause stops the daemon, resume starts it again from
// the stores, so that a port stored while paused is the one it serves.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "defence/defence.h"
#include "defence/internal.h"
#include "live/internal.h"
#include "live/live.h"
#include "live/rights.h"
#include "live/supervisor.h"
#include "sim/files.h"
#include "sim/service_hook.h"
#include "sim/sim.h"

namespace qarnsim {

namespace {

const char kPureFtpd[] = "/usr/sbin/pure-ftpd";
const char kSshd[] = "/usr/sbin/sshd";

bool gLiveForced = false;

bool IsFtpService(const std::string &name)
{
    return name == "ftpd" || name == "ftpd-ssl" || name == "ftpd-pure";
}

// Serialises the daemon changes of concurrent calls on one root.
class RootLock {
public:
    RootLock()
    {
        std::string dir = live::DaemonDir("lock");
        if (!dir.empty()) {
            fd_ = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        }
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~RootLock()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

private:
    int fd_ = -1;
};

// The pid of the host whose daemons end with it (serve --live).
std::string OwnerPath()
{
    return live::DaemonDir("lock") + "/owner";
}

bool Running(const char *service)
{
    bool enabled = false;
    bool alive = false;
    return StoredServiceState(service, enabled, alive) && alive;
}

// What a daemon was started with, to leave an unchanged one alone.
std::string Fingerprint(const live::Daemon &daemon)
{
    std::string text = daemon.program + "\n";
    for (const std::string &arg : daemon.args) {
        text += arg + "\n";
    }
    for (const std::string &entry : daemon.environment) {
        text += entry + "\n";
    }
    std::string dir = live::DaemonDir(daemon.name);
    // The logins (logins.passwd, logins/) are not part of it: the daemons
    // read them at every login, and a change ends the changed logins'
    // sessions alone.
    const char *files[] = {"/passwd", "/group", "/shadow", "/sshd_config", "/openssl.cnf"};
    for (const char *file : files) {
        std::string content;
        if (access((dir + file).c_str(), F_OK) == 0 && ReadFile(dir + file, content)) {
            text += std::string(file) + "\n" + content;
        }
    }
    return text;
}

bool Bring(bool run, const std::string &name, const char *program,
           bool (*prepare)(bool, bool, live::Daemon &), bool plain, bool tls)
{
    if (!run) {
        return live::StopDaemon(name, program);
    }
    live::Daemon daemon;
    if (!prepare(plain, tls, daemon)) {
        fprintf(stderr, "live mode: cannot configure the %s daemon from the stores\n",
                name.c_str());
        live::RecordStartError(name, "cannot configure the daemon from the stores");
        return false;
    }
    std::string fingerprint = Fingerprint(daemon);
    std::string startedPath = live::DaemonDir(name) + "/started";
    std::string started;
    if (live::RunningDaemon(name, program) != 0 && access(startedPath.c_str(), F_OK) == 0 &&
        ReadFile(startedPath, started) && started == fingerprint) {
        live::EndChangedSessions(daemon);
        return true;
    }
    unlink(startedPath.c_str());
    // The share rights are renewed at each start, not at each comparison:
    // renewing walks every share.
    if (!live::StopDaemon(name, program) || !live::RenewShareRights() ||
        !live::StartDaemon(daemon)) {
        return false;
    }
    return live::WritePrivateFile(startedPath, fingerprint, 0600);
}

bool PrepareSftp(bool, bool, live::Daemon &daemon)
{
    return live::PrepareSftpDaemon(daemon);
}

bool BringFtp()
{
    bool plain = Running("ftpd-pure");
    bool tls = Running("ftpd-ssl");
    return Bring(Running("ftpd") && (plain || tls), "ftpd", kPureFtpd, live::PrepareFtpDaemon,
                 plain, tls);
}

bool BringSftp()
{
    return Bring(Running("sftp"), "sftp", kSshd, PrepareSftp, false, false);
}

// The ban engine runs while a daemon does. Its failure to start leaves the
// daemons running; the status and the bans answer say why.
void BringDefenceForDaemons(bool trimLater = false)
{
    bool anyDaemon = live::RunningDaemon("ftpd", kPureFtpd) != 0 ||
                     live::RunningDaemon("sftp", kSshd) != 0;
    live::BringDefence(anyDaemon, trimLater);
}

// Set by a service change within a request, whose ban engine is brought
// along once, when the request ends. A port move stops its daemon and
// starts it again within one request (the module stops the services,
// stores, and starts them): brought at each step, the engine and its
// firewall table went with the stop and came back with the start (two
// firewall runs and a new engine); brought at the end, the engine stays
// and its set gains the new port. Where a supervisor runs, it takes the old
// port out after the request (a removal waits for the set's readers).
thread_local bool tDefencePending = false;

// After the daemons were brought: the ban engine and the supervisor now,
// or at the end of the request when the change is one of a request's (the
// supervisor, woken at each step, would take the root's lock between them).
void BringHelpersAfterChange()
{
    if (InRequestScope()) {
        tDefencePending = true;
        return;
    }
    BringDefenceForDaemons();
    live::NotifySupervisor();
}

void LiveRequestEnded()
{
    if (!tDefencePending) {
        return;
    }
    tDefencePending = false;
    if (!LiveMode()) {
        return;
    }
    RootLock lock;
    BringDefenceForDaemons(live::SupervisorListens());
    live::NotifySupervisor();
}

// The collectors end by themselves once their daemon's namespace is empty
// (after reading its last messages); one that is still there after that
// is ended.
void EndCollectors()
{
    const int kCollectorEndMs = 3000;
    for (const char *name : {"ftpd", "sftp"}) {
        long long deadline = live::NowMs() + kCollectorEndMs;
        std::vector<int> left = live::CollectorProcesses(name);
        while (!left.empty() && live::NowMs() < deadline) {
            live::SleepMs(5);
            left = live::CollectorProcesses(name);
        }
        for (int pid : left) {
            int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd >= 0) {
                syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                close(pidfd);
            }
        }
    }
}

void StopEverything()
{
    live::StopDaemon("ftpd", kPureFtpd);
    live::StopDaemon("sftp", kSshd);
    live::StopDefence();
    EndCollectors();
}

}  // namespace

bool LiveMode()
{
    const char *flag = getenv("QARN_SIM_LIVE");
    return gLiveForced || (flag && strcmp(flag, "1") == 0);
}

bool LiveServiceChanged(const char *service)
{
    if (!LiveMode() || !service) {
        return true;
    }
    std::string name(service);
    if (IsFtpService(name)) {
        RootLock lock;
        bool brought = BringFtp();
        BringHelpersAfterChange();
        return brought;
    }
    if (name == "sftp") {
        RootLock lock;
        bool brought = BringSftp();
        BringHelpersAfterChange();
        return brought;
    }
    return true;
}

bool LiveServiceAlive(const char *service)
{
    if (!LiveMode() || !service) {
        return true;
    }
    std::string name(service);
    if (IsFtpService(name)) {
        return live::RunningDaemon("ftpd", kPureFtpd) != 0;
    }
    if (name == "sftp") {
        return live::RunningDaemon("sftp", kSshd) != 0;
    }
    return true;
}

void InstallLiveMode()
{
    static const ServiceHook hook = {LiveServiceChanged, LiveServiceAlive, LiveRequestEnded};
    SetServiceHook(&hook);
}

bool LiveDaemonStatus(const std::string &service, DaemonStatus &status)
{
    if (!LiveMode()) {
        return false;
    }
    std::string name = IsFtpService(service) ? "ftpd" : service == "sftp" ? "sftp" : "";
    if (name.empty()) {
        return false;
    }
    status = live::ReadDaemonStatus(name, name == "ftpd" ? kPureFtpd : kSshd);
    // Its log collector as it runs now, and what the supervisor did.
    if (status.pid != 0) {
        std::vector<int> collectors = live::CollectorProcesses(name);
        status.collectorPid = collectors.empty() ? 0 : collectors.back();
    }
    live::HelperRestarts restarts = live::ReadHelperRestarts(name);
    status.collectorRestarts = restarts.restarts;
    status.collectorError = restarts.error;
    return true;
}

void EnableLiveMode()
{
    gLiveForced = true;
}

bool StartLiveDaemons()
{
    if (!LiveMode()) {
        return true;
    }
    RootLock lock;
    // A host starting up takes the root's daemons over: whatever runs is
    // ended, sessions included, and started afresh from the stores.
    StopEverything();
    bool ftp = BringFtp();
    bool sftp = BringSftp();
    BringDefenceForDaemons();
    live::NotifySupervisor();
    return ftp && sftp;
}

bool TieLiveDaemonsToThisProcess()
{
    if (Root().empty()) {
        return false;
    }
    // The root's owner from now on: a watcher of an earlier host that wakes
    // late leaves this host's daemons alone.
    std::string owner = std::to_string(getpid());
    {
        RootLock lock;
        if (!live::WritePrivateFile(OwnerPath(), owner + "\n", 0600)) {
            fprintf(stderr, "live mode: cannot record the owner of the daemons\n");
            return false;
        }
    }
    // Where the starters hand the helpers over to the watcher, which
    // supervises them (live/supervisor.h).
    int listen = live::BindSupervisorSocket();
    if (listen < 0) {
        fprintf(stderr, "live mode: cannot make the supervisor's socket: %s\n", strerror(errno));
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "live mode: cannot watch the host: %s\n", strerror(errno));
        close(listen);
        return false;
    }
    pid_t watcher = fork();
    if (watcher < 0) {
        fprintf(stderr, "live mode: cannot watch the host: %s\n", strerror(errno));
        close(fds[0]);
        close(fds[1]);
        close(listen);
        return false;
    }
    if (watcher == 0) {
        // The watcher: out of the host's session (no terminal signals), with
        // nothing of the host open but the pipe's reading end and stderr.
        setsid();
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        // Both moved above 4 first: the host's socket may be descriptor 3
        // itself (a host with nothing else open), which a dup2 of the pipe
        // onto 3 would close before it is copied to 4.
        int hostEnd = fcntl(fds[0], F_DUPFD, 5);
        int socketEnd = fcntl(listen, F_DUPFD, 5);
        if (hostEnd < 0 || socketEnd < 0 || dup2(hostEnd, 3) != 3 || dup2(socketEnd, 4) != 4) {
            _exit(1);
        }
        close_range(5, ~0U, 0);
        // The host never writes: the pipe reads its end when the host's
        // last descriptor of it closes, which is when it has ended. Until
        // then the watcher supervises the helpers.
        live::Supervise(
            3, 4, [](const std::function<void()> &step) {
                RootLock lock;
                step();
            },
            kPureFtpd, kSshd, [] { BringDefenceForDaemons(); });
        RootLock lock;
        std::string current;
        if (access(OwnerPath().c_str(), F_OK) == 0 && ReadFile(OwnerPath(), current) &&
            current == owner + "\n") {
            StopEverything();
            unlink(OwnerPath().c_str());
            unlink(live::SupervisorSocketPath().c_str());
        }
        _exit(0);
    }
    close(fds[0]);
    close(listen);
    // The writing end stays open for the rest of this process's life.
    return true;
}

void StopLiveDaemons()
{
    if (Root().empty()) {
        return;
    }
    RootLock lock;
    StopEverything();
}

bool LiveAccountsChanged()
{
    if (!LiveMode()) {
        return true;
    }
    RootLock lock;
    // The new logins are written where the daemons read them at each
    // login; a daemon that runs on ends the changed logins' sessions.
    bool ftp = BringFtp();
    bool sftp = BringSftp();
    BringDefenceForDaemons();
    return ftp && sftp;
}

bool DefencePolicyChanged(std::string &error)
{
    if (!LiveMode()) {
        return true;
    }
    RootLock lock;
    // The daemons' limits come from the policy: a daemon whose generated
    // configuration changed starts again; the firewall table and its bans
    // stay as they are.
    bool ftp = BringFtp();
    bool sftp = BringSftp();
    BringDefenceForDaemons();
    live::NotifySupervisor();
    if (!ftp || !sftp) {
        error = "a daemon did not start again with the new limits";
        return false;
    }
    return true;
}

bool DeviceCertificateChanged(std::string &error)
{
    if (!LiveMode()) {
        return true;
    }
    RootLock lock;
    int running = live::RunningDaemon("ftpd", kPureFtpd);
    bool plain = Running("ftpd-pure");
    bool tls = Running("ftpd-ssl");
    if (running == 0 || !Running("ftpd") || !tls) {
        return true;  // a daemon's next start reads the certificate in force
    }
    live::Daemon daemon;
    std::string why;
    if (live::PrepareFtpDaemon(plain, tls, daemon) && live::HandOverDaemon(daemon, running, why)) {
        live::WritePrivateFile(live::DaemonDir("ftpd") + "/started", Fingerprint(daemon), 0600);
        live::NotifySupervisor();
        return true;
    }
    fprintf(stderr, "live mode: the FTP daemon's listener was not handed over (%s); it starts again\n",
            why.empty() ? "cannot configure the daemon from the stores" : why.c_str());
    unlink((live::DaemonDir("ftpd") + "/started").c_str());
    bool ok = BringFtp();
    BringDefenceForDaemons();
    live::NotifySupervisor();
    if (!ok) {
        error = "the FTP daemon did not start again with the certificate";
    }
    return ok;
}

}  // namespace qarnsim
