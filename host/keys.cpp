// The accounts' SFTP key logins: the accounts with their login methods and
// each account's keys (the device's lists are in key_lists.cpp).
#include "host/keys.h"

#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/key_calls.h"
#include "host/revision.h"
#include "live/account_keys.h"
#include "live/live.h"

using namespace key_calls;

namespace {

// The account of `login`; false with `result` set when there is none.
bool FindAccount(const std::string &login, qarnsim::live::KeyAccount &account, KeysResult &result)
{
    // Checked before the accounts are loaded, so the anonymous login gets its own code (4031)
    // instead of 4046, even when the store cannot be read.
    if (qarnsim::live::AnonymousLogin(login)) {
        result = Error(kHostAnonymousAccount,
                       "the anonymous FTP account has no password and no key logins");
        return false;
    }
    std::vector<qarnsim::live::KeyAccount> accounts;
    std::string error;
    if (!qarnsim::live::LoadKeyAccounts(accounts, error)) {
        result = Error(kHostKeyStore, error);
        return false;
    }
    for (const qarnsim::live::KeyAccount &candidate : accounts) {
        if (candidate.login == login) {
            account = candidate;
            return true;
        }
    }
    result = Error(kHostNoSuchLogin, "no device account has that login");
    return false;
}

// What the account's login methods leave it: none, certificates only, ...
Json::Value Warnings(const qarnsim::live::KeyAccount &account, const AccountKeys &keys)
{
    Json::Value warnings(Json::arrayValue);
    // An empty array means that a password or a key can be used. A password counts only while
    // password login is on, whereas one key is enough whatever that switch says.
    if ((keys.passwordLogin && account.hasPassword) || !keys.keys.empty()) {
        return warnings;
    }
    std::vector<StoredKey> authorities;
    std::string error;
    bool certificates =
        qarnsim::live::LoadKeyList(KeyList::kAuthorities, authorities, error) &&
        !authorities.empty();
    // With password login on, this point is reached only if no password is set, so the first text
    // holds. With it off, the switch is named as the reason, whether or not a password exists.
    std::string why = keys.passwordLogin ? "it has no password and no key"
                                         : "its password login is off and it has no key";
    // ListKeyAccounts searches this text for " only " to tell the two cases apart, so a new
    // wording must keep it in the first and out of the second.
    warnings.append(certificates ? account.login + " logs in only with a certificate of one of "
                                                   "the device's authorities: " + why
                                 : account.login + " cannot log in at all: " + why +
                                       ", and the device trusts no certificate authority");
    return warnings;
}

// The account as clients see it and also the input of its revision: a member added here changes
// the ETag. The warnings are left out because they depend on the device's authorities too.
Json::Value AccountData(const qarnsim::live::KeyAccount &account, const AccountKeys &keys)
{
    Json::Value data(Json::objectValue);
    data["login"] = account.login;
    data["has_password"] = account.hasPassword;
    data["password_login"] = keys.passwordLogin;
    Json::Value list(Json::arrayValue);
    for (const StoredKey &stored : keys.keys) {
        list.append(KeyData(stored));
    }
    data["keys"] = list;
    return data;
}

// The account's keys, their data and revision; false with `result` set.
bool ReadAccount(const std::string &login, qarnsim::live::KeyAccount &account, AccountKeys &keys,
                 std::string &revision, KeysResult &result)
{
    std::string error;
    if (!FindAccount(login, account, result)) {
        return false;
    }
    if (!qarnsim::live::LoadAccountKeys(login, keys, error)) {
        result = Error(kHostKeyStore, error);
        return false;
    }
    // Computed from the same JSON that the writes use for their new revision, so the ETag answered
    // by a write is valid as the If-Match of the next one.
    revision = RevisionOf(CompactJson(AccountData(account, keys)));
    return true;
}

}  // namespace

// Builds a summary with one entry per account; a key store that cannot be read for one account
// fails the whole call instead of leaving that account out.
KeysResult ListKeyAccounts(const std::string *ifMatch)
{
    std::vector<qarnsim::live::KeyAccount> accounts;
    std::string error;
    if (!qarnsim::live::LoadKeyAccounts(accounts, error)) {
        return Error(kHostKeyStore, error);
    }
    Json::Value list(Json::arrayValue);
    for (const qarnsim::live::KeyAccount &account : accounts) {
        AccountKeys keys;
        if (!qarnsim::live::LoadAccountKeys(account.login, keys, error)) {
            return Error(kHostKeyStore, error);
        }
        Json::Value entry(Json::objectValue);
        entry["login"] = account.login;
        entry["has_password"] = account.hasPassword;
        entry["password_login"] = keys.passwordLogin;
        // A count, not the keys. If an account with 2 keys loses one and gains another, this is 2
        // again, so the list's revision can stay the same while the account's own revision
        // changes.
        entry["keys"] = static_cast<Json::UInt64>(keys.keys.size());
        Json::Value warnings = Warnings(account, keys);
        // True without a warning, and also with the certificate warning, since such an account can
        // still log in. For example, "logs in only with a certificate" gives true and "cannot log
        // in at all" gives false.
        entry["can_log_in"] = warnings.empty() || warnings[0].asString().find(" only ") !=
                                                      std::string::npos;
        list.append(entry);
    }
    Json::Value data(Json::objectValue);
    data["accounts"] = list;
    KeysResult result = Success(data);
    // Covers can_log_in, so adding the first authority or removing the last can change this
    // revision without any account being touched.
    result.revision = RevisionOf(CompactJson(data));
    IfMatchRefuses(ifMatch, result.revision, result);
    return result;
}

KeysResult GetAccountKeys(const std::string &login, const std::string *ifMatch)
{
    KeysResult result;
    qarnsim::live::KeyAccount account;
    AccountKeys keys;
    std::string revision;
    if (!ReadAccount(login, account, keys, revision, result)) {
        return result;
    }
    Json::Value data = AccountData(account, keys);
    // Added after ReadAccount computed the revision, so a change in the authorities alters the
    // warnings but not the account's ETag.
    data["warnings"] = Warnings(account, keys);
    result = Success(data);
    result.revision = revision;
    IfMatchRefuses(ifMatch, revision, result);
    return result;
}

KeysResult AddAccountKey(const std::string &login, const Json::Value &params,
                         const std::string *ifMatch)
{
    KeysResult result;
    PublicKey key;
    // The key is looked at first: a private key is refused whatever else
    // is wrong, and nothing of it is kept.
    if (!KeyOfParams(params, key, result)) {
        return result;
    }
    // Taken before the account is read and held in scope until the return, so that the check, the
    // change and the store work on the same state. The other writes of accounts and device lists
    // use the same lock name.
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    qarnsim::live::KeyAccount account;
    AccountKeys keys;
    std::string revision;
    // Prepared before the check because a stale If-Match is recorded with this key. The check gets
    // a copy, so `change` can be completed further down.
    AdminChange change = KeyChange("key", "keys", "add", login, key);
    if (!ReadAccount(login, account, keys, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result, change)) {
        return result;
    }
    Json::Value data(Json::objectValue);
    data["fingerprint"] = key.fingerprint;
    // A match by fingerprint answers success with the stored entry, including its original comment
    // and time. It precedes the limit check, so repeating an add on a full account is no error.
    for (const StoredKey &stored : keys.keys) {
        if (stored.key.fingerprint == key.fingerprint) {
            data["changed"] = false;
            data["message"] = "the account already has this key; nothing changed";
            data["key"] = KeyData(stored);
            result = Success(data);
            result.revision = revision;
            return result;
        }
    }
    // Tested before the push: were the maximum 3, an account with 2 keys could take a third, and
    // one with 3 would be refused.
    if (keys.keys.size() >= qarnsim::live::kMaxKeysPerAccount) {
        return Error(kHostTooManyKeys, "the account already has " +
                                           std::to_string(qarnsim::live::kMaxKeysPerAccount) +
                                           " keys, the most it may have; remove one first");
    }
    StoredKey stored;
    stored.key = key;
    stored.addedMs = WallMs();
    keys.keys.push_back(stored);
    std::string error;
    if (!qarnsim::live::StoreAccountKeys(login, keys, error)) {
        return Error(kHostKeyStore, error);
    }
    data["changed"] = true;
    data["key"] = KeyData(stored);
    result = Success(data);
    // Computed from the updated keys in memory without reading back, so `keys` must be exactly
    // what was stored. No warnings are given, as an account with a key has none.
    result.revision = RevisionOf(CompactJson(AccountData(account, keys)));
    change.revisionBefore = revision;
    Json::Value entry(Json::objectValue);
    entry["field"] = "key";
    entry["before"] = Json::Value();
    entry["after"] = KeyValue(stored);
    change.changes.append(entry);
    return Finished(result, change);
}

KeysResult RemoveAccountKey(const std::string &login, const std::string &fingerprint,
                            const std::string *ifMatch)
{
    KeysResult result;
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    qarnsim::live::KeyAccount account;
    AccountKeys keys;
    std::string revision;
    std::string wanted = FullFingerprint(fingerprint);
    // Has nothing but the fingerprint; it serves the record of a stale If-Match, written before
    // the key is looked up.
    PublicKey named;
    named.fingerprint = wanted;
    if (!ReadAccount(login, account, keys, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result,
                               KeyChange("key", "keys", "remove", login, named))) {
        return result;
    }
    AdminChange change;
    // The entry's "before" is taken ahead of the erase, which invalidates `it`. Replacing `change`
    // with a record of the stored key also marks that a match was found.
    for (auto it = keys.keys.begin(); it != keys.keys.end();) {
        if (it->key.fingerprint == wanted) {
            change = KeyChange("key", "keys", "remove", login, it->key);
            Json::Value entry(Json::objectValue);
            entry["field"] = "key";
            entry["before"] = KeyValue(*it);
            entry["after"] = Json::Value();
            change.changes.append(entry);
            it = keys.keys.erase(it);
        } else {
            ++it;
        }
    }
    if (change.kind.empty()) {
        return Error(kHostNoSuchKey, "the account has no key of that fingerprint");
    }
    change.revisionBefore = revision;
    std::string error;
    if (!qarnsim::live::StoreAccountKeys(login, keys, error)) {
        return Error(kHostKeyStore, error);
    }
    Json::Value data(Json::objectValue);
    data["fingerprint"] = wanted;
    // Worked out after the removal. The last key may be removed: with password login off and no
    // authority, the call succeeds and warns that the account cannot log in at all.
    data["warnings"] = Warnings(account, keys);
    result = Success(data);
    result.revision = RevisionOf(CompactJson(AccountData(account, keys)));
    return Finished(result, change);
}

KeysResult SetPasswordLogin(const std::string &login, const Json::Value &params,
                            const std::string *ifMatch)
{
    // The body is checked in full before the lock is taken. An unknown name is refused instead of
    // ignored, so a misspelt parameter cannot pass for success.
    for (const std::string &name : params.getMemberNames()) {
        if (name != "password_login") {
            return Error(kHostBadKeyParams, "unknown parameter \"" + name +
                                                "\": give {\"password_login\": true|false}");
        }
    }
    // Strict about the type: 1 or "true" is refused, and so is a missing member, which reads as
    // null.
    if (!params["password_login"].isBool()) {
        return Error(kHostBadKeyParams, "password_login must be true or false");
    }
    KeysResult result;
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    qarnsim::live::KeyAccount account;
    AccountKeys keys;
    std::string revision;
    AdminChange change;
    // Filled in by hand because KeyChange needs a key and none is involved here; the object names
    // just the login.
    change.kind = "login_method";
    change.api = "accounts";
    change.method = "set";
    change.object = Json::Value(Json::objectValue);
    change.object["login"] = login;
    if (!ReadAccount(login, account, keys, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result, change)) {
        return result;
    }
    bool wanted = params["password_login"].asBool();
    Json::Value entry(Json::objectValue);
    entry["field"] = "password_login";
    // This and "changed" must be read before keys.passwordLogin is overwritten, or before and
    // after would be equal.
    entry["before"] = keys.passwordLogin;
    entry["after"] = wanted;
    change.changes.append(entry);
    change.revisionBefore = revision;
    Json::Value data(Json::objectValue);
    data["changed"] = keys.passwordLogin != wanted;
    keys.passwordLogin = wanted;
    data["password_login"] = wanted;
    // Uses the new setting, so switching password login off for an account without keys warns in
    // this same answer. It is not refused.
    data["warnings"] = Warnings(account, keys);
    // When the setting already has the wanted value, the prepared record is dropped: nothing is
    // stored or recorded, the daemons are not updated and the revision stays. The warnings are
    // still answered.
    if (!data["changed"].asBool()) {
        result = Success(data);
        result.revision = revision;
        return result;
    }
    std::string error;
    if (!qarnsim::live::StoreAccountKeys(login, keys, error)) {
        return Error(kHostKeyStore, error);
    }
    result = Success(data);
    result.revision = RevisionOf(CompactJson(AccountData(account, keys)));
    return Finished(result, change);
}
