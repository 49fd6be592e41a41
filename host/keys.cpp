#include "host/keys.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/admin_changes.h"
#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "host/revision.h"
#include "live/account_keys.h"
#include "live/krl.h"
#include "live/live.h"

namespace {

using qarnsim::live::AccountKeys;
using qarnsim::live::KeyList;
using qarnsim::live::KeyRefusal;
using qarnsim::live::PublicKey;
using qarnsim::live::StoredKey;

KeysResult Error(int code, const std::string &message)
{
    KeysResult result;
    result.hostCode = code;
    result.message = message;
    return result;
}

KeysResult Success(const Json::Value &data)
{
    KeysResult result;
    std::string text = CompactJson(data);
    result.answer = "{\"success\":true,\"data\":" + text + "}";
    return result;
}

long long WallMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string UtcText(long long ms)
{
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char text[96];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             static_cast<int>(ms % 1000));
    return text;
}

Json::Value KeyData(const StoredKey &stored)
{
    Json::Value entry(Json::objectValue);
    entry["fingerprint"] = stored.key.fingerprint;
    entry["type"] = stored.key.type;
    entry["bits"] = stored.key.bits;
    entry["comment"] = stored.key.comment;
    entry["added"] = UtcText(stored.addedMs);
    return entry;
}

bool IfMatchRefuses(const std::string *ifMatch, const std::string &revision, KeysResult &result)
{
    if (!ifMatch) {
        return false;
    }
    switch (EvaluateIfMatch(*ifMatch, revision)) {
    case IfMatch::Holds:
        return false;
    case IfMatch::Malformed:
        result = Error(kHostBadIfMatch,
                       "If-Match must be * or a comma-separated list of quoted entity tags");
        return true;
    case IfMatch::Fails:
        result = Error(kHostChanged, kChangedMessage);
        return true;
    }
    return false;
}

// The account of `login`; false with `result` set when there is none.
bool FindAccount(const std::string &login, qarnsim::live::KeyAccount &account, KeysResult &result)
{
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
    if ((keys.passwordLogin && account.hasPassword) || !keys.keys.empty()) {
        return warnings;
    }
    std::vector<StoredKey> authorities;
    std::string error;
    bool certificates =
        qarnsim::live::LoadKeyList(KeyList::kAuthorities, authorities, error) &&
        !authorities.empty();
    std::string why = keys.passwordLogin ? "it has no password and no key"
                                         : "its password login is off and it has no key";
    warnings.append(certificates ? account.login + " logs in only with a certificate of one of "
                                                   "the device's authorities: " + why
                                 : account.login + " cannot log in at all: " + why +
                                       ", and the device trusts no certificate authority");
    return warnings;
}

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
    revision = RevisionOf(CompactJson(AccountData(account, keys)));
    return true;
}

// A key from the body's "key"; false with `result` set. A private key's
// text goes nowhere: not into the message, no log line, no store.
bool KeyOfParams(const Json::Value &params, PublicKey &key, KeysResult &result)
{
    for (const std::string &name : params.getMemberNames()) {
        if (name != "key") {
            result = Error(kHostBadKeyParams, "unknown parameter \"" + name +
                                                  "\": give {\"key\": \"TYPE BASE64 COMMENT\"}");
            return false;
        }
    }
    if (!params["key"].isString()) {
        result = Error(kHostBadKeyParams,
                       "key must be a text: one line of an authorized_keys file, such as the "
                       "line of ~/.ssh/id_ed25519.pub");
        return false;
    }
    std::string message;
    KeyRefusal refusal = qarnsim::live::ParsePublicKeyLine(params["key"].asString(), key, message);
    if (refusal == KeyRefusal::kPrivateKey) {
        result = Error(kHostPrivateKey, message);
        return false;
    }
    if (refusal != KeyRefusal::kNone) {
        result = Error(kHostBadKey, message);
        return false;
    }
    return true;
}

// Brings the running daemons to the stores; a failure after the store was
// written is said with the new revision.
KeysResult Taken(KeysResult done)
{
    if (!qarnsim::LiveAccountsChanged()) {
        KeysResult failed = Error(kHostKeysDaemon,
                                  "the change is stored, but a running daemon could not take it");
        failed.revision = done.revision;
        return failed;
    }
    return done;
}

const char kUnrecordedMessage[] =
    "the change was made, but its record could not be written to the change log";

// The change record of a key change: what it acted on by fingerprint (the
// key's line never goes into the log), with its type and comment.
AdminChange KeyChange(const char *kind, const char *api, const char *method,
                      const std::string &login, const PublicKey &key)
{
    AdminChange change;
    change.kind = kind;
    change.api = api;
    change.method = method;
    change.object = Json::Value(Json::objectValue);
    if (!login.empty()) {
        change.object["login"] = login;
    }
    change.object["fingerprint"] = key.fingerprint;
    if (!key.type.empty()) {
        change.object["type"] = key.type;
    }
    if (!key.comment.empty()) {
        change.object["comment"] = key.comment;
    }
    return change;
}

// A key as a change's "before" or "after": its entry without the time.
Json::Value KeyValue(const StoredKey &stored)
{
    Json::Value value = KeyData(stored);
    value.removeMember("added");
    return value;
}

// IfMatchRefuses, and a stale If-Match recorded as refused (a malformed
// one is bad input: not recorded).
bool IfMatchRefusesRecorded(const std::string *ifMatch, const std::string &revision,
                            KeysResult &result, AdminChange change)
{
    if (!IfMatchRefuses(ifMatch, revision, result)) {
        return false;
    }
    if (result.hostCode == kHostChanged) {
        change.refused = true;
        change.revisionBefore = revision;
        change.revisionAfter = revision;
        RecordAdminChange(change);
    }
    return true;
}

// A stored change: its record appended, then the running daemons brought
// to the stores. A record that cannot be written answers 5003 with the new
// revision, as a settings write does.
KeysResult Finished(KeysResult done, AdminChange change)
{
    change.revisionAfter = done.revision;
    bool recorded = RecordAdminChange(change);
    KeysResult taken = Taken(done);
    if (taken.hostCode == 0 && !recorded) {
        KeysResult failed = Error(kHostChangeLogFailed, kUnrecordedMessage);
        failed.revision = done.revision;
        return failed;
    }
    return taken;
}

// "SHA256:..." as a path gives it; the prefix may be left out.
std::string FullFingerprint(const std::string &fingerprint)
{
    return fingerprint.compare(0, 7, "SHA256:") == 0 ? fingerprint : "SHA256:" + fingerprint;
}

KeyList StoreList(DeviceKeyList list)
{
    return list == DeviceKeyList::kAuthorities ? KeyList::kAuthorities : KeyList::kRevoked;
}

bool ReadDeviceList(DeviceKeyList list, std::vector<StoredKey> &keys, Json::Value &data,
                    std::string &revision, KeysResult &result);

// The stored key revocation list as the answers show it: its SHA-256
// (as a fingerprint is written), size, time of upload and what it revokes;
// null when none. False with `result` set.
bool KrlData(Json::Value &data, KeysResult &result)
{
    std::string bytes;
    long long addedMs = 0;
    bool present = false;
    std::string error;
    data = Json::Value();
    if (!qarnsim::live::LoadRevokedKrl(bytes, addedMs, present, error)) {
        result = Error(kHostKeyStore, error);
        return false;
    }
    if (!present) {
        return true;
    }
    qarnsim::live::KrlContents contents;
    if (!qarnsim::live::ReadKrl(bytes, contents, error)) {
        result = Error(kHostKeyStore, "the stored key revocation list: " + error);
        return false;
    }
    data = Json::Value(Json::objectValue);
    data["sha256"] = qarnsim::live::KeyFingerprint(bytes);
    data["bytes"] = static_cast<Json::UInt64>(bytes.size());
    data["added"] = UtcText(addedMs);
    Json::Value entries(Json::arrayValue);
    for (const std::string &entry : contents.entries) {
        entries.append(entry);
    }
    data["entries"] = entries;
    return true;
}

// The KRL of a body {"krl": "BASE64"}; false with `result` set.
bool KrlOfParams(const Json::Value &params, std::string &bytes, size_t &entries,
                 KeysResult &result)
{
    for (const std::string &name : params.getMemberNames()) {
        if (name != "krl") {
            result = Error(kHostBadKeyParams,
                           "give either {\"key\": \"TYPE BASE64 COMMENT\"} or {\"krl\": "
                           "\"the key revocation list in base64\"}, not \"" + name + "\" beside it");
            return false;
        }
    }
    if (!params["krl"].isString()) {
        result = Error(kHostBadKeyParams,
                       "krl must be a text: the binary file of ssh-keygen -k in base64");
        return false;
    }
    std::string text = params["krl"].asString();
    // Base64 of the largest list, with a line break every 76 characters.
    if (text.size() > (qarnsim::live::kMaxKrlBytes / 3 + 1) * 4 * 78 / 76) {
        result = Error(kHostBadKrl, "the key revocation list is larger than " +
                                        std::to_string(qarnsim::live::kMaxKrlBytes / 1024) +
                                        " KiB");
        return false;
    }
    if (!qarnsim::live::DecodeBase64Text(text, bytes)) {
        result = Error(kHostBadKrl, "krl is not base64: give the file of ssh-keygen -k as "
                                    "base64 (base64 -w0 FILE)");
        return false;
    }
    qarnsim::live::KrlContents contents;
    std::string error;
    if (!qarnsim::live::ReadKrl(bytes, contents, error)) {
        result = Error(kHostBadKrl, error);
        return false;
    }
    entries = contents.entries.size();
    return true;
}

// A key revocation list in a change record: its SHA-256 and how many
// entries it holds (the entries themselves are in GET's answer); null for
// none.
Json::Value KrlValue(const Json::Value &krl)
{
    if (!krl.isObject()) {
        return Json::Value();
    }
    Json::Value value(Json::objectValue);
    value["sha256"] = krl["sha256"];
    value["entries"] = static_cast<Json::UInt64>(krl["entries"].size());
    return value;
}

AdminChange KrlChange(const char *method, const Json::Value &object)
{
    AdminChange change;
    change.kind = "revoked";
    change.api = "revoked";
    change.method = method;
    change.object = object;
    return change;
}

// POST /api/sftp/revoked {"krl": ...}: the device's one KRL, replaced.
KeysResult SetRevokedKrl(const Json::Value &params, const std::string *ifMatch)
{
    KeysResult result;
    std::string bytes;
    size_t entries = 0;
    if (!KrlOfParams(params, bytes, entries, result)) {
        return result;
    }
    Json::Value uploaded(Json::objectValue);
    uploaded["sha256"] = qarnsim::live::KeyFingerprint(bytes);
    uploaded["entries"] = static_cast<Json::UInt64>(entries);
    AdminChange change = KrlChange("upload", uploaded);
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    std::vector<StoredKey> keys;
    Json::Value data;
    std::string revision;
    if (!ReadDeviceList(DeviceKeyList::kRevoked, keys, data, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result, change)) {
        return result;
    }
    Json::Value answer(Json::objectValue);
    std::string sha256 = uploaded["sha256"].asString();
    if (data["krl"].isObject() && data["krl"]["sha256"].asString() == sha256) {
        answer["changed"] = false;
        answer["message"] = "the device already holds this key revocation list; nothing changed";
        answer["krl"] = data["krl"];
        result = Success(answer);
        result.revision = revision;
        return result;
    }
    Json::Value entry(Json::objectValue);
    entry["field"] = "krl";
    entry["before"] = KrlValue(data["krl"]);
    change.revisionBefore = revision;
    std::string error;
    if (!qarnsim::live::StoreRevokedKrl(bytes, error)) {
        return Error(kHostKeyStore, error);
    }
    if (!ReadDeviceList(DeviceKeyList::kRevoked, keys, data, revision, result)) {
        return result;
    }
    answer["changed"] = true;
    answer["krl"] = data["krl"];
    result = Success(answer);
    result.revision = revision;
    entry["after"] = KrlValue(data["krl"]);
    change.changes.append(entry);
    return Finished(result, change);
}

// DELETE /api/sftp/revoked/krl
KeysResult RemoveRevokedKrl(const std::string *ifMatch)
{
    KeysResult result;
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    std::vector<StoredKey> keys;
    Json::Value data;
    std::string revision;
    if (!ReadDeviceList(DeviceKeyList::kRevoked, keys, data, revision, result)) {
        return result;
    }
    AdminChange change = KrlChange("remove", KrlValue(data["krl"]));
    if (IfMatchRefusesRecorded(ifMatch, revision, result, change)) {
        return result;
    }
    if (!data["krl"].isObject()) {
        return Error(kHostNoSuchKey, "the device holds no key revocation list");
    }
    std::string sha256 = data["krl"]["sha256"].asString();
    change.revisionBefore = revision;
    Json::Value entry(Json::objectValue);
    entry["field"] = "krl";
    entry["before"] = KrlValue(data["krl"]);
    entry["after"] = Json::Value();
    change.changes.append(entry);
    std::string error;
    if (!qarnsim::live::RemoveRevokedKrl(error)) {
        return Error(kHostKeyStore, error);
    }
    if (!ReadDeviceList(DeviceKeyList::kRevoked, keys, data, revision, result)) {
        return result;
    }
    Json::Value answer(Json::objectValue);
    answer["fingerprint"] = sha256;  // the removed list's own SHA-256
    result = Success(answer);
    result.revision = revision;
    return Finished(result, change);
}

bool ReadDeviceList(DeviceKeyList list, std::vector<StoredKey> &keys, Json::Value &data,
                    std::string &revision, KeysResult &result)
{
    std::string error;
    if (!qarnsim::live::LoadKeyList(StoreList(list), keys, error)) {
        result = Error(kHostKeyStore, error);
        return false;
    }
    data = Json::Value(Json::objectValue);
    Json::Value entries(Json::arrayValue);
    for (const StoredKey &stored : keys) {
        entries.append(KeyData(stored));
    }
    data[list == DeviceKeyList::kAuthorities ? "authorities" : "revoked"] = entries;
    if (list == DeviceKeyList::kRevoked) {
        Json::Value krl;
        if (!KrlData(krl, result)) {
            return false;
        }
        data["krl"] = krl;
    }
    revision = RevisionOf(CompactJson(data));
    return true;
}

}  // namespace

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
        entry["keys"] = static_cast<Json::UInt64>(keys.keys.size());
        Json::Value warnings = Warnings(account, keys);
        entry["can_log_in"] = warnings.empty() || warnings[0].asString().find(" only ") !=
                                                      std::string::npos;
        list.append(entry);
    }
    Json::Value data(Json::objectValue);
    data["accounts"] = list;
    KeysResult result = Success(data);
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
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    qarnsim::live::KeyAccount account;
    AccountKeys keys;
    std::string revision;
    AdminChange change = KeyChange("key", "keys", "add", login, key);
    if (!ReadAccount(login, account, keys, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result, change)) {
        return result;
    }
    Json::Value data(Json::objectValue);
    data["fingerprint"] = key.fingerprint;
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
    PublicKey named;
    named.fingerprint = wanted;
    if (!ReadAccount(login, account, keys, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result,
                               KeyChange("key", "keys", "remove", login, named))) {
        return result;
    }
    AdminChange change;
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
    data["warnings"] = Warnings(account, keys);
    result = Success(data);
    result.revision = RevisionOf(CompactJson(AccountData(account, keys)));
    return Finished(result, change);
}

KeysResult SetPasswordLogin(const std::string &login, const Json::Value &params,
                            const std::string *ifMatch)
{
    for (const std::string &name : params.getMemberNames()) {
        if (name != "password_login") {
            return Error(kHostBadKeyParams, "unknown parameter \"" + name +
                                                "\": give {\"password_login\": true|false}");
        }
    }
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
    entry["before"] = keys.passwordLogin;
    entry["after"] = wanted;
    change.changes.append(entry);
    change.revisionBefore = revision;
    Json::Value data(Json::objectValue);
    data["changed"] = keys.passwordLogin != wanted;
    keys.passwordLogin = wanted;
    data["password_login"] = wanted;
    data["warnings"] = Warnings(account, keys);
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

KeysResult GetDeviceKeys(DeviceKeyList list, const std::string *ifMatch)
{
    KeysResult result;
    std::vector<StoredKey> keys;
    Json::Value data;
    std::string revision;
    if (!ReadDeviceList(list, keys, data, revision, result)) {
        return result;
    }
    result = Success(data);
    result.revision = revision;
    IfMatchRefuses(ifMatch, revision, result);
    return result;
}

KeysResult AddDeviceKey(DeviceKeyList list, const Json::Value &params,
                        const std::string *ifMatch)
{
    if (list == DeviceKeyList::kRevoked && params.isMember("krl")) {
        return SetRevokedKrl(params, ifMatch);
    }
    KeysResult result;
    PublicKey key;
    if (!KeyOfParams(params, key, result)) {
        return result;
    }
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    std::vector<StoredKey> keys;
    Json::Value data;
    std::string revision;
    const char *kind = list == DeviceKeyList::kAuthorities ? "authority" : "revoked";
    const char *api = list == DeviceKeyList::kAuthorities ? "authorities" : "revoked";
    AdminChange change = KeyChange(kind, api, "add", "", key);
    if (!ReadDeviceList(list, keys, data, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result, change)) {
        return result;
    }
    change.revisionBefore = revision;
    Json::Value answer(Json::objectValue);
    answer["fingerprint"] = key.fingerprint;
    for (const StoredKey &stored : keys) {
        if (stored.key.fingerprint == key.fingerprint) {
            answer["changed"] = false;
            answer["message"] = "the list already holds this key; nothing changed";
            result = Success(answer);
            result.revision = revision;
            return result;
        }
    }
    if (keys.size() >= qarnsim::live::kMaxDeviceKeys) {
        return Error(kHostTooManyKeys, "the list already holds " +
                                           std::to_string(qarnsim::live::kMaxDeviceKeys) +
                                           " keys, the most it may hold");
    }
    StoredKey stored;
    stored.key = key;
    stored.addedMs = WallMs();
    keys.push_back(stored);
    std::string error;
    if (!qarnsim::live::StoreKeyList(StoreList(list), keys, error) ||
        !ReadDeviceList(list, keys, data, result.revision, result)) {
        return result.hostCode ? result : Error(kHostKeyStore, error);
    }
    answer["changed"] = true;
    answer["key"] = KeyData(stored);
    std::string newRevision = result.revision;
    result = Success(answer);
    result.revision = newRevision;
    Json::Value entry(Json::objectValue);
    entry["field"] = "key";
    entry["before"] = Json::Value();
    entry["after"] = KeyValue(stored);
    change.changes.append(entry);
    return Finished(result, change);
}

KeysResult RemoveDeviceKey(DeviceKeyList list, const std::string &fingerprint,
                           const std::string *ifMatch)
{
    if (list == DeviceKeyList::kRevoked && fingerprint == "krl") {
        return RemoveRevokedKrl(ifMatch);
    }
    KeysResult result;
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    std::vector<StoredKey> keys;
    Json::Value data;
    std::string revision;
    const char *kind = list == DeviceKeyList::kAuthorities ? "authority" : "revoked";
    const char *api = list == DeviceKeyList::kAuthorities ? "authorities" : "revoked";
    std::string wanted = FullFingerprint(fingerprint);
    PublicKey named;
    named.fingerprint = wanted;
    if (!ReadDeviceList(list, keys, data, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result,
                               KeyChange(kind, api, "remove", "", named))) {
        return result;
    }
    AdminChange change;
    for (auto it = keys.begin(); it != keys.end();) {
        if (it->key.fingerprint == wanted) {
            change = KeyChange(kind, api, "remove", "", it->key);
            Json::Value entry(Json::objectValue);
            entry["field"] = "key";
            entry["before"] = KeyValue(*it);
            entry["after"] = Json::Value();
            change.changes.append(entry);
            it = keys.erase(it);
        } else {
            ++it;
        }
    }
    if (change.kind.empty()) {
        return Error(kHostNoSuchKey, "the list holds no key of that fingerprint");
    }
    change.revisionBefore = revision;
    std::string error;
    if (!qarnsim::live::StoreKeyList(StoreList(list), keys, error) ||
        !ReadDeviceList(list, keys, data, result.revision, result)) {
        return result.hostCode ? result : Error(kHostKeyStore, error);
    }
    Json::Value answer(Json::objectValue);
    answer["fingerprint"] = wanted;
    std::string newRevision = result.revision;
    result = Success(answer);
    result.revision = newRevision;
    return Finished(result, change);
}
