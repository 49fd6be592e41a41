// Live mode: real daemons behind the FTP and SFTP services of the device
// root. On with QARN_SIM_LIVE=1 or EnableLiveMode(), once the host has
// called InstallLiveMode().
#pragma once

#include <string>

namespace qarnsim {

// Sets live mode's hook into the simulator's service calls; hosts call it
// once at start. Without it the services are their stored states only.
void InstallLiveMode();
// Turns live mode on for this process.
void EnableLiveMode();
// Whether live mode is on.
bool LiveMode();
// Brings the daemons to the stored service states (a host starting up):
// daemons of this root that are running already, by an earlier host or
// exec, are stopped with their sessions and started again from the
// stores. False with the pending error set when one cannot start.
bool StartLiveDaemons();
// Stops every daemon that this device root started, by pid.
void StopLiveDaemons();
// Makes this root's daemons end with this process, however it ends
// (SIGKILL included): a small watcher process stops them, with their
// sessions, as soon as this process is gone. Call it before starting any
// thread. False (a line on stderr) when the watcher cannot start.
bool TieLiveDaemonsToThisProcess();
// The daemon behind a service in live mode: its pid (0 while it does not
// run), where it listens while it runs, and why its last start failed
// (empty after a start that worked). False when live mode is off or the
// service has no daemon.
// Beside it, its log collector: its pid (0 while none runs), how often
// serve's supervisor started it again after it died, and why it stopped
// doing so (empty while it does not give up).
struct DaemonStatus {
    int pid = 0;
    std::string address;
    int port = 0;
    std::string startError;
    int collectorPid = 0;
    int collectorRestarts = 0;
    std::string collectorError;
};
bool LiveDaemonStatus(const std::string &service, DaemonStatus &status);
// What the FTP daemon's client limit comes to under the stored settings.
// pure-ftpd allows at most half the passive range's ports (rounded down) at
// once, and with a range of one port it keeps no client limit at all.
struct FtpClientLimit {
    int configured = 0;    // the stricter of max_clients and the policy's ftp_max_clients; 0: none
    int defaultLimit = 50; // pure-ftpd's own limit when none is configured
    int passiveFirst = 0, passiveLast = 0;  // the passive range in force
    int inForce = 0;       // what pure-ftpd allows; 0: no limit
};
// False (pending error set) when the stores cannot be read.
bool ReadFtpClientLimit(FtpClientLimit &limit);
// Sets the live login password of a device account: only its SHA-512
// crypt hash is stored, in /etc/passwords.conf. False (pending error set)
// for an unknown account or an empty password.
bool SetLoginPassword(const std::string &user, const std::string &password);

// Brings running daemons to changed accounts (a password, an account
// added or removed): their logins are written afresh, which the daemons
// read at each login, and only the changed logins' open sessions end; a
// daemon is renewed only when its configuration changed too. False with
// the pending error set when a daemon cannot be brought.
bool LiveAccountsChanged();

// Brings the ban engine and the daemons to a changed policy (live mode
// only; nothing to do otherwise): the daemons' limits are generated again,
// which restarts a daemon whose configuration changed; the bans stay.
bool DefencePolicyChanged(std::string &error);

// Gives new FTPS sessions the device certificate in force after an import
// or a reset (live mode only), those that name no server too: the running
// FTP daemon's listener is handed over to a new main process that reads
// it, and the open sessions go on. Where the handover fails the daemon
// starts again. False with `error` when it does not run again.
bool DeviceCertificateChanged(std::string &error);

}  // namespace qarnsim
