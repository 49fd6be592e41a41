// Live mode's units: real daemons behind the service control.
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

#include "live/live.h"
#include "sim/daemon_records.h"
#include "sim/programs.h"
#include "sim/sim.h"

namespace qarnsim {

// Brings the daemon behind `service` into the state that the stored
// service states ask for. True when live mode is off or the service has no
// daemon; false with the pending error set when a daemon cannot start.
bool LiveServiceChanged(const char *service);

// Whether the daemon behind `service` runs; true when live mode is off or
// the service has no daemon.
bool LiveServiceAlive(const char *service);

namespace live {

// Where a daemon's login folder (Daemon::logins) is bound in its
// namespace: libnss-extrausers reads passwd, group and shadow there.
constexpr char kExtraUsersFolder[] = "/var/lib/extrausers";

// A login whose account data changed: its name and the session id its
// sessions ran with (0 when not known).
struct ChangedLogin {
    std::string name;
    unsigned int sessionId = 0;
    // Which of its sessions end: all of them; only those that may have
    // logged in by password (its password was taken away, the rest of its
    // account data is as it was); none (a password given back).
    enum class Ends { kAll, kPasswordSessions, kNone };
    Ends ends = Ends::kAll;
    bool operator==(const ChangedLogin &other) const
    {
        return name == other.name && sessionId == other.sessionId;
    }
};
// A key that no longer logs in (removed from its account, or revoked):
// the sessions that logged in with it end. An empty login is any login.
struct EndedKey {
    std::string login;
    std::string fingerprint;  // "SHA256:..."
};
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
    // The daemon's login folder, bound at /var/lib/extrausers inside its
    // namespace together with the nsswitch.conf beside it, so that a
    // change replaces a file there and the next login reads it; empty for
    // none.
    std::string logins;
    // The logins whose account data this preparation changed (or removed)
    // while the daemon may run on: their sessions are ended, no other.
    std::vector<ChangedLogin> changedLogins;
    // Entries added to the daemon's environment ("NAME=VALUE").
    std::vector<std::string> environment;
    // A helper started in the daemon's namespace just before it, that goes
    // into the background by itself, and the socket it serves the daemon
    // on, waited for (bounded); empty for none. It ends with the namespace.
    std::vector<std::string> companion;
    std::string companionSocket;
    // The keys this preparation took away: their sessions end, no other.
    std::vector<EndedKey> endedKeys;
};

// The logins of `before` whose line is gone or different in `after`. Both
// are account texts of "NAME:...:ID:..." lines whose field `idField`
// (counted from 0) is the session id; `extraBefore` and `extraAfter`, when
// given, are texts of "NAME:..." lines that count with their name's line
// (a shadow beside a passwd).
std::vector<ChangedLogin> ChangedLogins(const std::string &before, const std::string &after,
                                        int idField, const std::string &extraBefore = "",
                                        const std::string &extraAfter = "");
// Ends the open sessions of the changed logins of a running daemon, and
// only theirs.
void EndChangedSessions(const Daemon &daemon);

// Starts the daemon detached and waits (bounded) until it answers on its
// port. The account files passwd, group and shadow must be in its
// directory. False with the pending error set and a line on stderr.
bool StartDaemon(const Daemon &daemon);
// Hands the listening port of the running daemon `oldPid` over to a new
// main process started with `daemon` in the same namespace: the old one
// ends (it shuts its listening socket) while its session processes go on,
// then the new one listens. False with `error` when the old one did not end
// or the new one does not answer (the daemon then does not listen).
bool HandOverDaemon(const Daemon &daemon, int oldPid, std::string &error);
// A daemon that answers: where it listens, and no start error any more.
void RecordStarted(const Daemon &daemon);
// Keeps why the last start of daemon `name` failed, for its status; a
// start that works drops it and keeps where the daemon listens.
void RecordStartError(const std::string &name, const std::string &why);
// The status of this root's daemon `name` (see qarnsim::DaemonStatus).
DaemonStatus ReadDaemonStatus(const std::string &name, const std::string &program);
// Stops the daemon of this root named `name`, and every process of its
// namespace, by pid. A stale pid file is removed. True when nothing of it
// runs afterwards.
bool StopDaemon(const std::string &name, const std::string &program);
// Stops this root's ban engine and removes its table.
void StopDefence();
// Starts the engine when the policy is on and a daemon runs, stops it when
// not, and brings the guarded ports up to date. False (reported in the
// engine's status) when it should run and cannot. With `trimLater` a
// running engine's set only gains the ports it lacks, and keeps those no
// daemon uses any more until TrimGuardedPorts (the supervisor's): so a port
// move costs an add, not a removal.
bool BringDefence(bool anyDaemon, bool trimLater = false);
// Takes the ports that no daemon uses any more out of a running engine's
// set, once the set holds every port wanted; nothing otherwise.
void TrimGuardedPorts();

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

// The device path of a share's directory ("/volume1/public"); false when
// the share is not in the share store.
bool ShareDirectory(const std::string &share, std::string &directory);
// Whether the user "ftp" (anonymous logins) may write to the share `share`.
bool AnonymousMayWrite(const std::string &share);
// Whether "ftp" may write to any share.
bool AnonymousMayWriteSomewhere();

// One share with its device path ("/volume1/public") and the privileges
// of the share store, first item of a name first.
struct ShareAccess {
    std::string name;
    std::string devicePath;
    std::vector<std::pair<std::string, int>> privileges;
};
bool LoadShares(std::vector<ShareAccess> &shares);

// The chroot rules: kind, account id and path, in stored order.
struct ChrootRule {
    bool isUser = false;
    unsigned int id = 0;
    std::string path;
};
bool LoadChrootRules(std::vector<ChrootRule> &rules);

// The address daemons listen on: <root>/etc/live.conf key listen_address,
// 127.0.0.1 when the file or the key is missing; a numeric IPv4 or IPv6
// address in its canonical spelling ("::": every address, IPv4 too). False
// with a line on stderr for anything else.
bool ListenAddress(std::string &address);

// The generated account files of one daemon.
bool WriteAccountFiles(const std::string &dir, const std::string &passwd,
                       const std::string &group, const std::string &shadow);

// Daemon definitions from the stores, written to their directories.
bool PrepareFtpDaemon(bool plain, bool tls, Daemon &daemon);
bool PrepareSftpDaemon(Daemon &daemon);

}  // namespace live
}  // namespace qarnsim
