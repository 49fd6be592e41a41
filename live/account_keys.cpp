// The key stores of the SFTP key logins (see account_keys.h).
#include "live/account_keys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "live/internal.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// Keeps the SFTP login keys as text files, one per account and one for each device-wide list, and
// tells from them whether an account may use its password. Loading goes from ReadStore, which
// tells a missing file from an unreadable one, to ParseKeys, which stops at the first bad line.
// Storing renders the whole text anew for WriteStore, so a caller that changes one key loads the
// store, edits it and stores all of it.
const char kAccountFolder[] = "/etc/sftp_keys";
const char kAuthoritiesPath[] = "/etc/sftp_authorities";
const char kRevokedPath[] = "/etc/sftp_revoked";

const char *ListPath(KeyList list)
{
    return list == KeyList::kAuthorities ? kAuthoritiesPath : kRevokedPath;
}

// "key ADDED_MS ALGORITHM BASE64 [COMMENT]"
bool ParseKeyLine(const std::string &line, StoredKey &stored, std::string &error)
{
    if (line.compare(0, 4, "key ") != 0) {
        error = "not a key line";
        return false;
    }
    // In "key 1700000000000 ALGORITHM BASE64" the search from index 4 finds the space at 17: the
    // 13 digits before it are the time, and the key's own text starts at 18.
    size_t space = line.find(' ', 4);
    std::string added = line.substr(4, space == std::string::npos ? space : space - 4);
    // At most 15 digits keeps the value far below the limit of a long long, so atoll cannot
    // overflow; a sign is refused too.
    if (space == std::string::npos || added.empty() || added.size() > 15 ||
        added.find_first_not_of("0123456789") != std::string::npos) {
        error = "the time the key was added is not a number";
        return false;
    }
    stored.addedMs = atoll(added.c_str());
    std::string message;
    if (ParsePublicKeyLine(line.substr(space + 1), stored.key, message) != KeyRefusal::kNone) {
        error = message;
        return false;
    }
    return true;
}

std::string KeyLine(const StoredKey &stored)
{
    return "key " + std::to_string(stored.addedMs) + " " + stored.key.Line() + "\n";
}

// false with `error`; `missing` when there is no file.
bool ReadStore(const std::string &devicePath, std::string &text, bool &missing,
               std::string &error)
{
    std::string path = DevicePath(devicePath);
    missing = false;
    if (path.empty()) {
        error = "the device root cannot be used";
        return false;
    }
    // Only ENOENT counts as missing. Any other failure goes on to ReadFile, so that a store that
    // is there but cannot be reached is not taken for an empty one.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        missing = true;
        return true;
    }
    if (!ReadFile(path, text)) {
        error = devicePath + " cannot be read";
        return false;
    }
    return true;
}

// Fills `keys` as it goes: on false it may hold the keys before the bad line, so callers must go
// by the result. `passwordLogin` is null for the device lists, where a password_login line is then
// refused as not a key line.
bool ParseKeys(const std::string &devicePath, const std::string &text,
               std::vector<StoredKey> &keys, bool *passwordLogin, std::string &error)
{
    keys.clear();
    int number = 0;
    for (const std::string &line : SplitLines(text)) {
        // Blank lines and remarks are counted too, so that the number in an error is the line's
        // place in the file.
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (passwordLogin && line.compare(0, 15, "password_login=") == 0) {
            std::string value = line.substr(15);
            if (value != "on" && value != "off") {
                error = devicePath + " line " + std::to_string(number) +
                        ": password_login is neither on nor off";
                return false;
            }
            *passwordLogin = value == "on";
            continue;
        }
        StoredKey stored;
        std::string why;
        if (!ParseKeyLine(line, stored, why)) {
            error = devicePath + " line " + std::to_string(number) + ": " + why;
            return false;
        }
        keys.push_back(stored);
    }
    return true;
}

bool WriteStore(const std::string &devicePath, const std::string &text, std::string &error)
{
    std::string path = DevicePath(devicePath);
    if (path.empty() || !WriteFileAtomic(path, text)) {
        error = devicePath + " cannot be written";
        return false;
    }
    // The store is root's alone: no account may change what logs it in.
    chmod(path.c_str(), 0644);
    return true;
}

}  // namespace

bool KeyStoreName(const std::string &login)
{
    // The login becomes the last part of a path: without '/' and a leading '.', neither a
    // subfolder nor ".." can be named.
    return !login.empty() && login.size() <= 32 && login[0] != '.' && login[0] != '-' &&
           login.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789._-") == std::string::npos;
}

bool LoadAccountKeys(const std::string &login, AccountKeys &keys, std::string &error)
{
    // The reset comes first, so a missing file, or one without a password_login line, leaves
    // password logins on.
    keys = AccountKeys();
    if (!KeyStoreName(login)) {
        error = "no key store can be named after that login";
        return false;
    }
    std::string devicePath = std::string(kAccountFolder) + "/" + login;
    std::string text;
    bool missing = false;
    if (!ReadStore(devicePath, text, missing, error)) {
        return false;
    }
    // A missing file succeeds at once with the defaults; `text` is parsed only when a file was
    // read.
    return missing || ParseKeys(devicePath, text, keys.keys, &keys.passwordLogin, error);
}

bool StoreAccountKeys(const std::string &login, const AccountKeys &keys, std::string &error)
{
    if (!KeyStoreName(login)) {
        error = "no key store can be named after that login";
        return false;
    }
    std::string text = "# The SFTP login keys of " + login + "; see README, \"Key logins\".\n";
    // The setting is written even when it is on, the default, so the file states it either way.
    text += std::string("password_login=") + (keys.passwordLogin ? "on" : "off") + "\n";
    for (const StoredKey &stored : keys.keys) {
        text += KeyLine(stored);
    }
    return WriteStore(std::string(kAccountFolder) + "/" + login, text, error);
}

bool LoadKeyList(KeyList list, std::vector<StoredKey> &keys, std::string &error)
{
    std::string text;
    bool missing = false;
    keys.clear();
    if (!ReadStore(ListPath(list), text, missing, error)) {
        return false;
    }
    return missing || ParseKeys(ListPath(list), text, keys, nullptr, error);
}

bool StoreKeyList(KeyList list, const std::vector<StoredKey> &keys, std::string &error)
{
    std::string text = list == KeyList::kAuthorities
                           ? "# The user certificate authorities of the SFTP logins.\n"
                           : "# Keys refused at every SFTP login, even where authorised.\n";
    for (const StoredKey &stored : keys) {
        text += KeyLine(stored);
    }
    return WriteStore(ListPath(list), text, error);
}

bool LoadKeyAccounts(std::vector<KeyAccount> &accounts, std::string &error)
{
    std::vector<Login> logins;
    accounts.clear();
    if (!LoadLogins(logins)) {
        error = "the account store cannot be read";
        return false;
    }
    for (const Login &login : logins) {
        // Anonymous names and logins that cannot name a store file are left out, without an error.
        // An account with an empty hash stays in the list, marked as having no password.
        if (!AnonymousLogin(login.name) && KeyStoreName(login.name)) {
            accounts.push_back({login.name, !login.hash.empty()});
        }
    }
    return true;
}

bool AnonymousLogin(const std::string &login)
{
    return login == "ftp" || login == "anonymous";
}

bool PasswordLoginOn(const std::string &login)
{
    AccountKeys keys;
    std::string error;
    // The result must be tested before the field: after a failed load `passwordLogin` can still
    // hold its default of true.
    if (!LoadAccountKeys(login, keys, error)) {
        // A store that cannot be read opens no door: the password too is
        // refused until the store is mended.
        fprintf(stderr, "device simulator: %s\n", error.c_str());
        return false;
    }
    return keys.passwordLogin;
}

}  // namespace live
}  // namespace qarnsim
