// Live mode: real daemons behind the service control. On when QARN_SIM_LIVE=1.
//
// The FTP services ("ftpd", "ftpd-ssl", "ftpd-pure") share one pure-ftpd
// process, the SFTP service ("sftp") is a second OpenSSH sshd of its own.
// Each daemon's configuration, keys, pid file, log and account files live
// under <root>/live/<daemon>/, generated from the stores every time the
// daemon starts. Daemons run detached, in a private mount namespace where
// the generated account files are bind-mounted over /etc/passwd, /etc/group
// and /etc/shadow, so the device's accounts are the daemon's logins and
// the machine's own files stay untouched.
#pragma once

#include <string>
#include <vector>

#include "sim/sim.h"

namespace qarnsim {

// Pending error numbers of live mode.
enum LiveError {
    kErrDaemonMissing = 0x1600,  // the daemon's program is not installed
    kErrDaemonSetup = 0x1700,    // configuration, keys or accounts could not be made
    kErrDaemonStart = 0x1800,    // the daemon exited or never answered on its port
    kErrPortBusy = 0x1900,       // another process holds the daemon's port
};

bool LiveMode();

// The stored state of a service, without asking its daemon.
bool StoredServiceState(const char *name, bool &enabled, bool &alive);

// Brings the daemon behind `service` into the state that the stored
// service states ask for. True when live mode is off or the service has no
// daemon; false with the pending error set when a daemon cannot start.
bool LiveServiceChanged(const char *service);

// Whether the daemon behind `service` runs; true when live mode is off or
// the service has no daemon.
bool LiveServiceAlive(const char *service);

namespace live {

// One daemon: what to run and where its files live.
struct Daemon {
    std::string name;     // "ftpd" or "sftp": the directory under <root>/live/
    std::string program;  // absolute path of the executable
    std::vector<std::string> args;
    std::string address;  // where it listens
    int port = 0;
    // Directory bound at /run/qarn-volume inside the daemon's namespace;
    // empty for none.
    std::string volume;
};

// <root>/live/<name>, created when missing; empty when it cannot be.
std::string DaemonDir(const std::string &name);
std::string PidFile(const std::string &name);
std::string LogFile(const std::string &name);

// Starts the daemon detached and waits (bounded) until it answers on its
// port. The account files passwd, group and shadow must be in its
// directory. False with the pending error set and a line on stderr.
bool StartDaemon(const Daemon &daemon);
// Keeps why the last start of daemon `name` failed, for its status; a
// start that works drops it and keeps where the daemon listens.
void RecordStartError(const std::string &name, const std::string &why);
// The status of this root's daemon `name` (see qarnsim::DaemonStatus).
DaemonStatus ReadDaemonStatus(const std::string &name, const std::string &program);
// Stops the daemon of this root named `name`, and every process of its
// namespace, by pid. A stale pid file is removed. True when nothing of it
// runs afterwards.
bool StopDaemon(const std::string &name, const std::string &program);
// The pid of this root's running daemon `name`, or 0.
int RunningDaemon(const std::string &name, const std::string &program);

// Runs a program to completion (bounded), its output appended to `log`.
// True when it exits 0.
bool RunProgram(const std::vector<std::string> &argv, const std::string &log);

// Writes `content` to `path` atomically with the given mode.
bool WritePrivateFile(const std::string &path, const std::string &content, int mode);

// The device's accounts as live mode serves them.
struct Login {
    std::string name;
    unsigned int uid = 0;
    unsigned int gid = 0;
    std::string hash;  // crypt(3) hash; empty when the account has no password
};
bool LoadLogins(std::vector<Login> &logins);
// Stores a new password of a device account, as a hash.
bool SetLoginPassword(const std::string &user, const std::string &password);

// The directory of a share (an absolute path under the root); false when
// the share is not in the share store.
bool ShareDirectory(const std::string &share, std::string &directory);
// The directories of every share, and whether the user "ftp" (anonymous
// logins) may write to the share `share`.
bool ShareDirectories(std::vector<std::string> &directories);
bool AnonymousMayWrite(const std::string &share);

// The chroot rules: kind, account id and path, in stored order.
struct ChrootRule {
    bool isUser = false;
    unsigned int id = 0;
    std::string path;
};
bool LoadChrootRules(std::vector<ChrootRule> &rules);

// The unprivileged machine account that daemon sessions run as.
void SessionAccount(unsigned int &uid, unsigned int &gid);

// Lets the sessions' account write to a folder (a share's, a home) that
// root still owns: the sessions run as that account. The volume itself
// stays root's, as the SFTP confinement needs.
void HandToSessions(const std::string &path);
void HandSharesToSessions(const std::vector<std::string> &shares);

// The address daemons listen on: <root>/etc/live.conf key listen_address,
// 127.0.0.1 when the file or the key is missing.
bool ListenAddress(std::string &address);

// The generated account files of one daemon.
bool WriteAccountFiles(const std::string &dir, const std::string &passwd,
                       const std::string &group, const std::string &shadow);

// Daemon definitions from the stores, written to their directories.
bool PrepareFtpDaemon(bool plain, bool tls, Daemon &daemon);
bool PrepareSftpDaemon(Daemon &daemon);

}  // namespace live
}  // namespace qarnsim
