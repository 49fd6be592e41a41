// The SFTP daemon's key logins (publickey, and user certificates through
// the device's authorities), generated from the key stores beside the
// password logins of live_sftp.cpp. sshd reads each file below at every
// login, so a change is a file replaced, not a renewed daemon:
//   <logins>/keys/LOGIN     the account's authorized keys (AuthorizedKeysFile)
//   <logins>/user_ca_keys   the authorities (TrustedUserCAKeys)
//   <logins>/revoked_keys   keys refused everywhere (RevokedKeys)
//   <logins>/group          the key-only logins' group (KeyOnlyGroup)
// The login folder is bound at /var/lib/extrausers in the daemon's
// namespace: a path whose every folder is root's and written by root
// alone, as StrictModes wants, wherever the device root lies.
#pragma once

#include <string>
#include <vector>

#include "live/internal.h"

namespace qarnsim {
namespace live {

struct KeyLogins {
    std::vector<std::string> keyOnly;  // logins whose password is refused
    std::vector<EndedKey> ended;       // keys whose sessions end now
};

// Writes the files above for `logins` under the login folder `folder`,
// and removes those of logins that went. False with the pending error set.
bool WriteKeyLogins(const std::string &folder, const std::vector<std::string> &logins,
                    KeyLogins &result);
// The sshd_config lines of the key logins (global part).
std::string KeyLoginConfig();
// The login folder's group file: the group of the key-only logins, whose
// members sshd offers publickey alone. sshd looks a login's groups up at
// each login, so turning a password login off or on replaces this file
// and never renews the daemon (which would end every open session).
std::string KeyOnlyGroup(const std::vector<std::string> &keyOnly);
// The Match block of that group; it never changes.
std::string KeyOnlyMatch();
// Of the `changed` logins of the login folder's passwd and shadow texts
// before and after, those whose only change is their shadow password going
// to "*" (password login turned off, or no password any more) end only
// their password sessions, and those whose only change is a password where
// there was "*" (password login turned on) end none: a key or certificate
// session never depended on the password.
void NarrowPasswordSwitches(std::vector<ChangedLogin> &changed, const std::string &passwdBefore,
                            const std::string &passwdAfter, const std::string &shadowBefore,
                            const std::string &shadowAfter);

}  // namespace live
}  // namespace qarnsim
