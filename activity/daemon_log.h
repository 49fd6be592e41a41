// Reading the live daemons' log messages into activity records.
//
// pure-ftpd sends one message per event from its session process:
//   (?@127.0.0.1) [INFO] New connection from 127.0.0.1
//   (?@127.0.0.1) [INFO] alice is now logged in
//   (alice@127.0.0.1) [NOTICE] /root/volume1//homes/alice/a.txt uploaded  (5 bytes, 22.41KB/sec)
// sshd's monitor logs the logins ("Accepted password for alice from
// 127.0.0.1 port 39044 ssh2"), internal-sftp -l INFO the file operations
// ('close "/public/s.txt" bytes read 0 written 5'), its names vis-encoded.
// Each message comes with the pid of its sender; the reader keeps one
// session per connection and gives each record its login, address and port.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "activity/activity_log.h"

namespace qarnsim {
namespace live {

// What the reader needs to know about the daemon and the processes it sees;
// the lookups are the system's by default and a test's fake in tests.
struct DaemonLogContext {
    std::string volume;         // device path of the volume: "/…/root/volume1"
    std::string anonymousRoot;  // the anonymous login's root folder, "" when none
    int listenPort = 0;         // where the daemon takes connections
    // The client port of the control connection of session process `pid`
    // from `address`; 0 when unknown.
    std::function<int(int pid, const std::string &address)> peerPort;
    // The parent of a process; 0 when unknown.
    std::function<int(int pid)> parentOf;
    // The size of a file by its device path; -1 when unknown.
    std::function<long long(const std::string &path)> fileSize;
    // The FTP daemon's home of a login as its login database holds it:
    // "/root/volume1/./homes/alice" (chroot, then the first folder); ""
    // when unknown.
    std::function<std::string(const std::string &login)> ftpHomeOf;
};

// The syslog datagram "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" split into its
// tag and text; false when it has not that form.
bool SplitSyslogMessage(const std::string &datagram, std::string &tag, std::string &text);
// Undoes OpenSSH's C-style vis encoding (\n, \t, \\, \ooo, ...).
std::string Unvis(const std::string &text);

class DaemonLogReader {
public:
    enum Kind { kPureFtpd, kSshd };
    DaemonLogReader(Kind kind, DaemonLogContext context);

    // The records that one message from process `pid` completes.
    std::vector<ActivityRecord> Take(const std::string &datagram, int pid, long long nowMs);
    // Drops what is known of session process `pid` (it is gone).
    void Forget(int pid);
    // The records still open when the daemon is gone (none so far: a session
    // without a logout message gets none).
    std::vector<ActivityRecord> Finish(long long nowMs);

private:
    struct Session {
        std::string protocol;
        std::string login;
        std::string address;
        int port = 0;
        bool loggedIn = false;
        std::string tls;  // the TLS version of an FTPS session ("TLSv1.3")
        // A folder command waiting for its outcome: pure-ftpd says only when
        // one fails, so the next message of the session settles it.
        std::string pendingAction;
        std::string pendingPath;
        // Where the FTP session is: its confinement on the machine and its
        // folder as the client sees it.
        std::string chroot;
        std::string cwd = "/";
    };
    struct OpenFile {
        std::string path;
        bool writing = false;
    };

    std::vector<ActivityRecord> TakeFtp(const std::string &text, int pid, long long nowMs);
    std::vector<ActivityRecord> TakeSshd(const std::string &text, int pid, long long nowMs);
    std::vector<ActivityRecord> TakeSftp(const std::string &text, int pid, long long nowMs);
    ActivityRecord Make(const Session &session, long long nowMs, const std::string &action,
                        const std::string &path, long long bytes, const std::string &result,
                        int pid) const;
    std::string FtpUserPath(const Session &session, const std::string &path) const;
    void EnterFtpHome(Session &session) const;
    // The sshd session that an internal-sftp process serves.
    Session *SshSessionOf(int pid);

    Kind kind_;
    DaemonLogContext context_;
    std::map<int, Session> sessions_;       // by session process (sshd: its monitor)
    std::map<int, int> sftpOwner_;          // internal-sftp pid -> monitor pid
    std::map<int, std::map<std::string, OpenFile>> openFiles_;  // per sftp pid, by path
};

// The system's lookups for a reader on this machine.
DaemonLogContext SystemLogContext(const std::string &daemon, int listenPort);

}  // namespace live
}  // namespace qarnsim
