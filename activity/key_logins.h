// Whether a key login that the collector has just read still holds. The
// SFTP daemon's login folder keeps, beside the key files that sshd reads,
// the fingerprints of each login's keys and of the revoked keys:
//   <root>/live/sftp/logins/key_prints/LOGIN   one "SHA256:..." a line
//   <root>/live/sftp/logins/revoked_prints     the same of the revoked keys
// They are written before the key files they stand for. A key removed or
// revoked ends the sessions that the table lists with it; a session whose
// login the collector reads only after that change is ended by the
// collector itself, so that no session of a withdrawn key is missed
// between the login and its record. The same holds for a password login of
// a login whose password login was turned off meanwhile: a member of the
// key-only group of <root>/live/sftp/logins/group, written before the
// shadow file whose password it withdraws.
#pragma once

#include <string>
#include <vector>

#include "activity/activity_log.h"

namespace qarnsim {
namespace live {

// The session process of `record` when it is an SFTP login with a key or
// certificate that the prints above no longer allow (its key revoked, or,
// by key, no longer one of its login's), or a password login of a key-only
// login; 0 otherwise. A missing prints or group file allows the login:
// nothing is known.
int WithdrawnKeySession(const ActivityRecord &record);

// The certificates that the device's key revocation list revokes by serial
// or key id, for the collector and the host alike: one line per entry,
// "AUTHORITY<TAB>serial<TAB>LOW-HIGH" or "AUTHORITY<TAB>id<TAB>KEY ID",
// AUTHORITY the fingerprint of the signing authority ("*": any), made from
// the entries that ssh-keygen -Q -l lists of the list. The file
//   <root>/live/sftp/logins/revoked_certificates
// holds it, written before the revoked keys file that sshd reads.
std::string RevokedCertificatesText(const std::vector<std::string> &krlEntries);
// Whether such a text revokes the certificate of `authority`, `serial`
// (decimal) and `keyId`, as a login record names them.
bool CertificateRevoked(const std::string &text, const std::string &authority,
                        const std::string &serial, const std::string &keyId);

}  // namespace live
}  // namespace qarnsim
