// The SFTP key logins' stores under <root>/etc/, root's and written
// atomically like the other stores:
//   etc/sftp_keys/LOGIN   one account's keys and whether it logs in with
//                         its password ("password_login=off"; on when the
//                         line or the file is missing)
//   etc/sftp_authorities  the user certificate authorities of the device
//   etc/sftp_revoked      keys refused even where authorised
// A key line is "key ADDED_MS ALGORITHM BASE64 [COMMENT]". Every line is
// checked again when read: an edited store that does not parse makes the
// read fail, naming the line; it is never rewritten silently.
#pragma once

#include <string>
#include <vector>

#include "live/public_key.h"

namespace qarnsim {
namespace live {

constexpr size_t kMaxKeysPerAccount = 100;
// Authorities and revoked keys of the device, each list.
constexpr size_t kMaxDeviceKeys = 1000;

struct StoredKey {
    PublicKey key;
    long long addedMs = 0;  // UTC milliseconds
};

struct AccountKeys {
    bool passwordLogin = true;
    std::vector<StoredKey> keys;
};

enum class KeyList { kAuthorities, kRevoked };

// Whether `login` can name a key store file (the account store's plain
// names: letters, digits, '.', '_', '-', not starting with '.' or '-').
bool KeyStoreName(const std::string &login);

// A missing store is an account with no keys and password logins on.
bool LoadAccountKeys(const std::string &login, AccountKeys &keys, std::string &error);
bool StoreAccountKeys(const std::string &login, const AccountKeys &keys, std::string &error);
bool LoadKeyList(KeyList list, std::vector<StoredKey> &keys, std::string &error);
bool StoreKeyList(KeyList list, const std::vector<StoredKey> &keys, std::string &error);

// The device's accounts that can log in (the account store's plain
// names), whether each has a password; false with `error`.
struct KeyAccount {
    std::string login;
    bool hasPassword = false;
};
bool LoadKeyAccounts(std::vector<KeyAccount> &accounts, std::string &error);
// The anonymous FTP account's names ("ftp", "anonymous"): no key logins.
bool AnonymousLogin(const std::string &login);

// Whether the account logs in with its password (FTP, FTPS and SFTP);
// false when its store cannot be read (a line on stderr).
bool PasswordLoginOn(const std::string &login);

}  // namespace live
}  // namespace qarnsim
