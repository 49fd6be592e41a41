// The steps the SFTP key calls share (see key_calls.h).
#include "host/key_calls.h"

#include <cstdio>
#include <ctime>

#include "host/admin_changes.h"
#include "host/dispatch.h"
#include "host/revision.h"
#include "live/live.h"

namespace key_calls {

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
    IfMatchRefusal refusal = RefusalOfIfMatch(ifMatch, revision);
    if (refusal.code == 0) {
        return false;
    }
    result = Error(refusal.code, refusal.message);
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

}  // namespace key_calls
