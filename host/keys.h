// The SFTP key logins' calls that both hosts make: the accounts and their
// login methods, each account's keys, the device's user certificate
// authorities and revoked keys. Each read answers a revision (ETag) of its
// data, and each write may name the revision it was based on (If-Match)
// as the other host stores do. After a write the running daemons take the
// change at the next login (live mode).
#pragma once

#include <json/value.h>
#include <string>

// Host codes of the key calls.
enum KeysHostCode {
    kHostAnonymousAccount = 4031,  // the anonymous FTP account has no key logins
    kHostNoSuchLogin = 4046,       // no device account has that login
    kHostNoSuchKey = 4047,         // no key of that fingerprint is stored there
    kHostTooManyKeys = 4091,       // the account (or list) already holds the most keys
    kHostBadKey = 4154,            // the key line is refused; nothing was stored
    kHostPrivateKey = 4155,        // a private key was given; nothing was stored
    kHostBadKeyParams = 4156,      // the body's parameters are missing or of the wrong form
    kHostBadKrl = 4157,            // the uploaded key revocation list does not parse
    kHostKeyStore = 5072,          // a key store cannot be read (or does not parse) or written
    kHostKeysDaemon = 5031,        // stored, but a running daemon could not take it
};

struct KeysResult {
    int hostCode = 0;  // non-zero: a host error, with `message`
    std::string message;
    std::string answer;    // the envelope, on success
    std::string revision;  // the ETag value of what was read or written
};

enum class DeviceKeyList { kAuthorities, kRevoked };

// GET /api/accounts
KeysResult ListKeyAccounts(const std::string *ifMatch);
// GET /api/accounts/LOGIN/keys
KeysResult GetAccountKeys(const std::string &login, const std::string *ifMatch);
// POST /api/accounts/LOGIN/keys {"key": "..."}
KeysResult AddAccountKey(const std::string &login, const Json::Value &params,
                         const std::string *ifMatch);
// DELETE /api/accounts/LOGIN/keys/FINGERPRINT
KeysResult RemoveAccountKey(const std::string &login, const std::string &fingerprint,
                            const std::string *ifMatch);
// POST /api/accounts/LOGIN/login {"password_login": true|false}
KeysResult SetPasswordLogin(const std::string &login, const Json::Value &params,
                            const std::string *ifMatch);
// GET, POST /api/sftp/authorities and /api/sftp/revoked; DELETE .../FINGERPRINT.
// The revoked list also takes an OpenSSH key revocation list: POST
// {"krl": "<the binary KRL in base64>"} replaces the device's one KRL,
// which GET answers as "krl" (null when none), and DELETE .../revoked/krl
// removes it.
KeysResult GetDeviceKeys(DeviceKeyList list, const std::string *ifMatch);
KeysResult AddDeviceKey(DeviceKeyList list, const Json::Value &params,
                        const std::string *ifMatch);
KeysResult RemoveDeviceKey(DeviceKeyList list, const std::string &fingerprint,
                           const std::string *ifMatch);
