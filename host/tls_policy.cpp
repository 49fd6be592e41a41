/*
 * Reads and changes the stored TLS policy, guarding changes with revisions. Both entry points
 * first load the policy, render it as compact JSON and hash that text into its revision, against
 * which If-Match is judged. A write then merges the given settings, checks and stores the result,
 * reads it back for the new revision and finally lets the daemon take it up. Failures come back as
 * a host code and message in the result.
 */
#include "host/tls_policy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/defence.h"
#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/json_text.h"
#include "host/revision.h"
#include "live/live.h"
#include "live/tls_policy.h"
#include "sim/sim.h"

namespace {

TlsPolicyResult Error(int code, const std::string &message)
{
    TlsPolicyResult result;
    result.hostCode = code;
    result.message = message;
    return result;
}

// The revision is the hash of this object's text, so adding or renaming a member changes the tag
// of an unchanged policy and makes tags that clients already hold stale.
Json::Value PolicyData(const qarnsim::TlsPolicy &policy)
{
    Json::Value data(Json::objectValue);
    data["min_version"] = policy.minVersion;
    data["profile"] = policy.profile;
    return data;
}

bool Read(qarnsim::TlsPolicy &policy, std::string &dataText, std::string &revision,
          TlsPolicyResult &failure)
{
    std::string error;
    if (!qarnsim::LoadTlsPolicy(policy, error)) {
        failure = Error(kHostTlsPolicyStore, error);
        return false;
    }
    dataText = CompactJson(PolicyData(policy));
    revision = RevisionOf(dataText);
    return true;
}

bool IfMatchRefuses(const std::string *ifMatch, const std::string &revision,
                    TlsPolicyResult &result)
{
    IfMatchRefusal refusal = RefusalOfIfMatch(ifMatch, revision);
    if (refusal.code == 0) {
        return false;
    }
    result = Error(refusal.code, refusal.message);
    if (refusal.code == kHostChanged) {
        result.revision = revision;
    }
    return true;
}

}  // namespace

TlsPolicyResult GetTlsPolicy(const std::string *ifMatch)
{
    TlsPolicyResult result;
    qarnsim::TlsPolicy policy;
    std::string data;
    if (!Read(policy, data, result.revision, result) ||
        IfMatchRefuses(ifMatch, result.revision, result)) {
        return result;
    }
    // The hashed text is inserted as it is, not serialized again, so the revision matches the
    // exact bytes of "data".
    result.answer = "{\"success\":true,\"data\":" + data + "}";
    return result;
}

TlsPolicyResult SetTlsPolicy(const Json::Value &params, const std::string *ifMatch)
{
    // Taken before the read and held until return. If it were taken only for the store, two
    // writers could both pass If-Match on the same revision and the later one would undo the
    // earlier.
    StoreLock lock("tls");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the TLS policy's lock cannot be taken");
    }
    TlsPolicyResult result;
    qarnsim::TlsPolicy policy;
    std::string data;
    std::string revision;
    if (!Read(policy, data, revision, result) || IfMatchRefuses(ifMatch, revision, result)) {
        return result;
    }
    // A setting that is not named keeps its stored value: with only "profile" given, min_version
    // stays. The edits go to a local copy, so an error in a later key leaves the store untouched.
    for (const std::string &key : params.getMemberNames()) {
        const Json::Value &value = params[key];
        if (key != "min_version" && key != "profile") {
            return Error(kHostBadTlsPolicy, "unknown setting \"" + key + "\"");
        }
        if (!value.isString()) {
            return Error(kHostBadTlsPolicy, key + " must be a text");
        }
        (key == "min_version" ? policy.minVersion : policy.profile) = value.asString();
    }
    std::string error;
    // Checked after the merge, so the check sees a new value together with the stored one it will
    // be combined with.
    if (!qarnsim::CheckTlsPolicy(policy, error)) {
        return Error(kHostBadTlsPolicy, error);
    }
    if (!qarnsim::StoreTlsPolicy(policy, error)) {
        return Error(kHostTlsPolicyStore, error);
    }
    // Reading back gives the revision that the next read will compute. An error here does not mean
    // that the policy was left unstored.
    if (!Read(policy, data, result.revision, result)) {
        return result;
    }
    // pure-ftpd takes the policy at its start: a running daemon whose
    // generated configuration changed starts again (serve's new
    // connections take it by themselves).
    if (!qarnsim::DefencePolicyChanged(error)) {
        // The stored policy is not rolled back. The result carries its new revision, so the client
        // can base a next change on it.
        TlsPolicyResult failed = Error(kHostDaemonRestart, "the policy is stored, but " + error);
        failed.revision = result.revision;
        return failed;
    }
    // The revision beside this answer belongs to the policy's read text, not to the null sent
    // here.
    result.answer = "{\"success\":true,\"data\":null}";
    return result;
}
