// The device's key lists of the SFTP logins: the user certificate
// authorities, the revoked keys and the uploaded key revocation list.
#include "host/keys.h"

#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/key_calls.h"
#include "host/revision.h"
#include "live/account_keys.h"
#include "live/krl.h"
#include "live/live.h"

using namespace key_calls;

namespace {

// Answers and changes the device-wide SFTP key lists: the certificate authorities, the single
// revoked keys and the one binary revocation list kept with the latter. ReadDeviceList is the
// common path: it loads a list, builds its JSON and derives the revision from that JSON. A write
// takes the "keys" lock, reads the list, checks If-Match against that fresh revision, stores,
// reads again for the new revision and hands its change record to Finished. Adding and removing
// branch to the KRL functions before the input is treated as a key. The stores hold the state;
// nothing is kept between calls.
KeyList StoreList(DeviceKeyList list)
{
    return list == DeviceKeyList::kAuthorities ? KeyList::kAuthorities : KeyList::kRevoked;
}

// Declared ahead because the two KRL writes call it above its definition.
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
    // A failed load and an absent list are kept apart: failure sets `result`, while absence leaves
    // `data` null and still returns true, so the read goes on and answers "krl": null.
    if (!qarnsim::live::LoadRevokedKrl(bytes, addedMs, present, error)) {
        result = Error(kHostKeyStore, error);
        return false;
    }
    if (!present) {
        return true;
    }
    qarnsim::live::KrlContents contents;
    // The entries shown come from parsing the stored bytes on each read. A parse failure here is a
    // store error (5072); the same failure on an upload is the sender's (4157).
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
    // Other names are refused before the value is looked at, so a body with both "key" and "krl"
    // is an error instead of one of them being silently ignored.
    for (const std::string &name : params.getMemberNames()) {
        if (name != "krl") {
            result = Error(kHostBadKeyParams,
                           "give either {\"key\": \"TYPE BASE64 COMMENT\"} or {\"krl\": "
                           "\"the key revocation list in base64\"}, not \"" + name + "\" beside it");
            return false;
        }
    }
    // The const lookup yields null for an absent member, so a missing krl is refused here as well.
    if (!params["krl"].isString()) {
        result = Error(kHostBadKeyParams,
                       "krl must be a text: the binary file of ssh-keygen -k in base64");
        return false;
    }
    // The length is checked before decoding, so an oversized text costs no decoding. The factor
    // 78/76 allows two characters per line break. Were the limit 3000 bytes, the text could have
    // (1000 + 1) * 4 = 4004 characters, and with breaks 4004 * 78 / 76 = 4109; multiplying before
    // dividing keeps the integer rounding small.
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
    // Parsed before anything is stored: bytes that ReadKrl refuses would make later reads of the
    // revoked list fail in KrlData.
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

// The part of the record that both KRL writes share. The caller adds revisionBefore and the
// before/after entry once the list has been read and the If-Match check has passed.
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
    // Built before the read because a stale If-Match is recorded too, and that record must name
    // the list that was offered.
    AdminChange change = KrlChange("upload", uploaded);
    StoreLock lock("keys");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the key stores' lock cannot be taken");
    }
    std::vector<StoredKey> keys;
    Json::Value data;
    std::string revision;
    // The order matters: the revision is filled in by the read, and || skips the If-Match check
    // when the read failed. A stale If-Match is therefore refused even if the upload equals the
    // stored list.
    if (!ReadDeviceList(DeviceKeyList::kRevoked, keys, data, revision, result) ||
        IfMatchRefusesRecorded(ifMatch, revision, result, change)) {
        return result;
    }
    Json::Value answer(Json::objectValue);
    std::string sha256 = uploaded["sha256"].asString();
    // Equality is judged by the SHA-256 of the bytes. An identical upload returns without a write,
    // a change record or a daemon update, and keeps the old revision and upload time.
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
    // Taken now, because the second read overwrites `data` with the new list.
    entry["before"] = KrlValue(data["krl"]);
    change.revisionBefore = revision;
    std::string error;
    if (!qarnsim::live::StoreRevokedKrl(bytes, error)) {
        return Error(kHostKeyStore, error);
    }
    // Read back instead of assembled here, so the answer has the upload time as stored and the
    // revision matches what a following GET computes.
    if (!ReadDeviceList(DeviceKeyList::kRevoked, keys, data, revision, result)) {
        return result;
    }
    answer["changed"] = true;
    answer["krl"] = data["krl"];
    // Success builds a whole new result, so the revision has to be assigned after it.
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
    // The record describes the list being removed, so unlike an upload it can be built only after
    // the read. Without a stored list its object is null.
    AdminChange change = KrlChange("remove", KrlValue(data["krl"]));
    if (IfMatchRefusesRecorded(ifMatch, revision, result, change)) {
        return result;
    }
    if (!data["krl"].isObject()) {
        return Error(kHostNoSuchKey, "the device holds no key revocation list");
    }
    // Saved before the second read, after which data["krl"] no longer describes the removed list.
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

// Loads one list and fills `keys`, `data` and `revision` together, so that a write checks If-Match
// against the same content it is about to change. A revoked list without keys or KRL gives {"krl":
// null, "revoked": []}. On false, `result` holds the error and `revision` is not set.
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
    // The KRL goes in before the revision is computed, so changing it also outdates an If-Match
    // taken for the revoked keys, and the other way round. The authorities have no such member.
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

// Takes no lock, as it writes nothing. The success is set first and IfMatchRefuses replaces it
// with an error when the check fails, which is why its return value can be ignored.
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
    // Tested before KeyOfParams, which expects a "key". For the authorities a "krl" member gets no
    // special treatment.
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
    // Keys are compared by fingerprint, so the same key with another comment counts as held. This
    // comes before the limit check: adding a held key to a full list still succeeds, unchanged.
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
    // Two failures end here. If storing fails, result.hostCode is still 0 and `error` has the
    // reason; if reading back fails, ReadDeviceList has already set `result`. The new revision is
    // written straight into result.revision.
    if (!qarnsim::live::StoreKeyList(StoreList(list), keys, error) ||
        !ReadDeviceList(list, keys, data, result.revision, result)) {
        return result.hostCode ? result : Error(kHostKeyStore, error);
    }
    answer["changed"] = true;
    answer["key"] = KeyData(stored);
    // Kept aside because the assignment from Success replaces the result that holds it.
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
    // Must come before FullFingerprint, which would treat "krl" as a fingerprint.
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
    // erase returns the next element, so the iterator advances by hand only when nothing was
    // removed. The record is rebuilt from the stored key, which also supplies type and comment.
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
    // An empty kind means that the loop matched nothing, since KeyChange is given a non-empty
    // kind. Nothing is stored in that case.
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
