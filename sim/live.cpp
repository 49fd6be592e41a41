// Live mode's link to the service control: after every change of a service
// state the daemon behind it is brought to what the stored states ask for.
//
// The FTP daemon runs while "ftpd" runs together with "ftpd-pure" (plain
// FTP) or "ftpd-ssl" (explicit TLS) or both; "ftpd-ssl" alone makes TLS
// compulsory. The SFTP daemon runs while "sftp" runs. A paused service
// counts as stopped: pause stops the daemon, resume starts it again from
// the stores, so that a port stored while paused is the one it serves.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "sim/internal.h"
#include "sim/live.h"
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
    std::string dir = live::DaemonDir(daemon.name);
    const char *files[] = {"/passwd", "/group", "/shadow", "/logins.passwd", "/sshd_config"};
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
        fprintf(stderr, "device simulator: cannot configure the %s daemon from the stores\n",
                name.c_str());
        live::RecordStartError(name, "cannot configure the daemon from the stores");
        return false;
    }
    std::string fingerprint = Fingerprint(daemon);
    std::string startedPath = live::DaemonDir(name) + "/started";
    std::string started;
    if (live::RunningDaemon(name, program) != 0 && access(startedPath.c_str(), F_OK) == 0 &&
        ReadFile(startedPath, started) && started == fingerprint) {
        return true;
    }
    unlink(startedPath.c_str());
    if (!live::StopDaemon(name, program) || !live::StartDaemon(daemon)) {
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
        return BringFtp();
    }
    if (name == "sftp") {
        RootLock lock;
        return BringSftp();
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

bool LiveDaemonStatus(const std::string &service, DaemonStatus &status)
{
    if (!LiveMode()) {
        return false;
    }
    if (IsFtpService(service)) {
        status = live::ReadDaemonStatus("ftpd", kPureFtpd);
        return true;
    }
    if (service == "sftp") {
        status = live::ReadDaemonStatus("sftp", kSshd);
        return true;
    }
    return false;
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
    bool ftp = BringFtp();
    bool sftp = BringSftp();
    return ftp && sftp;
}

void StopLiveDaemons()
{
    if (Root().empty()) {
        return;
    }
    RootLock lock;
    live::StopDaemon("ftpd", kPureFtpd);
    live::StopDaemon("sftp", kSshd);
}

}  // namespace qarnsim
