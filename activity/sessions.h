// The open sessions of this root's live daemons, and ending one of them.
//
// The log collector of each daemon keeps <root>/live/<daemon>/sessions,
// one line per logged-in session (its process, protocol, login, address,
// port, start and last activity). A session is listed only while its
// process is still one of the daemon's (namespace and token of this root);
// the transfer in progress is read from that process's open files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "activity/activity_log.h"
#include "sim/daemon_records.h"

namespace qarnsim {
namespace live {

struct LiveSession {
    int pid = 0;  // the session's process (sshd: the session's monitor); its id
    std::string daemon;  // "ftpd" or "sftp"
    std::string protocol;
    std::string login;
    std::string address;
    int port = 0;
    // The key or certificate key the session logged in with ("SHA256:..."),
    // empty for a password.
    std::string key;
    // How it logged in, as its login record names it ("password",
    // "publickey", "certificate"); empty when the record named none (FTP).
    std::string method;
    // A certificate's key id, serial and signing authority's fingerprint.
    std::string keyId, serial, authority;
    long long startMs = 0;
    long long lastMs = 0;  // the session's last recorded action
    // The transfer in progress, when one is.
    bool transferring = false;
    std::string transferPath;  // as the daemon's files name it, inside the volume
    std::string direction;     // "upload" or "download"
    // What the client has received (a download) or sent (an upload), as
    // the kernel counts it on the session's data connection; the daemon's
    // file offset where no connection tells (see transferMeasure).
    long long transferBytes = 0;
    std::string transferMeasure;  // "connection" or "file"
    long long transferSize = -1;  // a download's file size; -1 when unknown
};

// The session table a collector keeps, by session process.
class SessionTable {
public:
    // Follows one record: a login opens a session, a logout ends it, any
    // other action is activity. True when the table changed.
    bool Take(const ActivityRecord &record);
    // The logout records of the sessions whose process is gone without a
    // logout message (ended from outside, or killed), which leave the table.
    std::vector<ActivityRecord> TakeEnded(long long nowMs);
    // The table's text and back; a line that does not parse is left out.
    std::string Render() const;
    static std::map<int, LiveSession> Parse(const std::string &text);
    // How many sessions are open, by protocol.
    std::map<std::string, long long> OpenByProtocol() const;

private:
    std::map<int, LiveSession> sessions_;
};

// <root>/live/<daemon>/sessions
std::string SessionFilePath(const std::string &daemon);

// The open sessions of this root's daemons, oldest first. A listing looks
// at the listed sessions' processes alone, each once, however many
// sessions and other processes there are.
std::vector<LiveSession> ListLiveSessions();
// One daemon's open sessions: those of `table` (the session table its
// collector keeps) whose process runs `program` in the namespace that
// `identity` names, with the processes under them; `master` is the
// daemon's main process, never a session.
std::vector<LiveSession> ListNamespaceSessions(const Identity &identity,
                                               const std::string &program, int master,
                                               const std::map<int, LiveSession> &table);
// The same among the daemon's processes `members`, already found: a session
// whose process is not among them has ended and is left out.
std::vector<LiveSession> ListSessionsAmong(const std::vector<int> &members, int master,
                                           const std::map<int, LiveSession> &table);

enum class CloseOutcome {
    kClosed,      // the session's processes were signalled
    kNotOurs,     // no open session of this root has that id
    kFailed,      // the signal could not be sent
};
// Ends the session `pid` of this root: the process is opened with
// pidfd_open, checked to be one of this root's daemon's session processes
// through that descriptor's pid, and only then signalled through it, so a
// pid used again by another process is never hit.
CloseOutcome CloseLiveSession(int pid);
// Ends every open session of `login` (of one daemon, or both when
// `daemon` is empty); the number ended.
int CloseLoginSessions(const std::string &login, const std::string &daemon = "");
// Ends the open sessions of `login` on `daemon` that may have logged in by
// password: every one but those whose login named a key or a certificate.
// The number ended.
int ClosePasswordSessions(const std::string &login, const std::string &daemon);
// Ends every open session that logged in with the key `fingerprint` (of
// `login`, or of any login when it is empty; of one daemon, or both when
// `daemon` is empty); the number ended.
int CloseKeySessions(const std::string &login, const std::string &fingerprint,
                     const std::string &daemon = "");
// Ends every process of this root's daemon `daemon` that runs with the
// user id `uid` (a login's session id; never root's), listed or not yet:
// each is opened with pidfd_open and checked as CloseLiveSession does.
// The number ended.
int CloseSessionsRunningAs(const std::string &daemon, unsigned int uid);

}  // namespace live
}  // namespace qarnsim
