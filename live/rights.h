// Who a device account is inside the daemons' namespaces, and what it may
// do in the shares.
//
// Ids: a device account's id N (users.conf, groups.conf) is the id
// kIdBase + N for the daemons' sessions, so files written over FTP or SFTP
// carry such ids on the machine too. The range lies above every range that
// Debian, systemd (system, dynamic, homed and container users) or
// useradd hand out, and every start checks that no account or group of
// the machine holds one of the ids in use; if one does, the daemon does not
// start. The anonymous login ("ftp") has the id kIdBase - 1.
//
// Rights: every share folder belongs to root, is closed to everyone else
// (mode 0770 with the mask), and carries one POSIX ACL entry per account
// that the share store grants access: read-write rwx, read-only r-x, no
// access (4, or not listed) none; any other privilege counts as read-only.
// The same entries go to every folder and file inside (files rw- and r--),
// limited by each one's group bits, so the modes that the FTP umask and
// SITE CHMOD make stay what they are; every folder carries them as its
// default ACL, so new files and folders get them too. The entries are
// renewed at every daemon start. Nothing behind a symbolic link is
// touched. Home folders volume1/homes/NAME belong to their account.
#pragma once

#include <string>
#include <vector>

#include "live/internal.h"

namespace qarnsim {
namespace live {

const unsigned int kIdBase = 2000000000u;
// Device ids at or above this have no session id.
const unsigned int kDeviceIdLimit = 1000000u;
const unsigned int kAnonymousId = kIdBase - 1;

// The session id of a device id; false when it has none (0 or too large).
bool SessionId(unsigned int deviceId, unsigned int &sessionId);

// Refuses (pending error set, a line on stderr) when a machine account or
// group holds the session id of one of the logins or the anonymous id.
bool SessionIdsFree(const std::vector<Login> &logins);

// The home folder of a login for its sessions: made when `create` and
// missing, then given to the login. "" when it is missing; false (a line
// on stderr) when it is a link or not a folder: the login is then left
// unusable.
bool PrepareHome(const Login &login, bool create, std::string &devicePath);

// Renews the rights of every share from the share store; `umaskOn` is the
// FTP umask switch, which the default ACLs follow. A share whose folder is
// a link is refused with a line on stderr and left alone.
bool ApplyShareRights(const std::vector<Login> &logins, bool umaskOn);

// ApplyShareRights() for the stored accounts and FTP umask switch; every
// daemon start runs it.
bool RenewShareRights();

// Gives the volume folder /volume1 to root with mode 0755 when it is not
// so; false (a line on stderr, the pending error set) when that fails.
bool GiveVolumeToRoot();

// Whether a share's folder may be handed to a daemon: a folder reached
// from the root without links.
bool UsableFolder(const std::string &devicePath);

}  // namespace live
}  // namespace qarnsim
