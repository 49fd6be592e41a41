/*
 * Turns JSON requests about the defence policy and address bans into calls of the qarnsim defence
 * functions, and turns their outcomes into an envelope text or a host code with its message. The
 * policy is a struct while it is loaded, changed and stored, and becomes JSON through PolicyData
 * for answers, revisions and the change log. A policy write holds one StoreLock from its first
 * read to its return, and follows the store with the record, the lifting of bans the new allow
 * list rules out, and the notice to the daemons. Changes are made first and recorded second, so a
 * call can report a failed record while its change stands.
 */
#include "host/defence.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "defence/defence.h"
#include "host/admin_changes.h"
#include "host/changes.h"
#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/json_text.h"
#include "host/revision.h"
#include "live/live.h"
#include "sim/sim.h"

namespace {

// Goes with kHostChangeLogFailed. Nothing is rolled back when it is sent, so the new policy, ban
// or lift is in force although the call answers with an error.
const char kUnrecordedMessage[] =
    "the change was made, but its record could not be written to the change log";

// A ban's entry as the bans list shows it (its identity and what it held).
Json::Value BanObject(const qarnsim::Ban &ban);

// The record of a lifted ban: by the administrator, or by `cause`.
bool RecordUnban(const qarnsim::Ban &ban, const std::string &cause)
{
    // An empty `cause` stands for the administrator, as LiftOneBan passes it; SetDefencePolicy
    // passes "allow_list" for a ban that its new allow list ended.
    AdminChange change;
    change.kind = "unban";
    change.api = "bans";
    change.method = "lift";
    change.cause = cause;
    change.object = Json::Value(Json::objectValue);
    change.object["address"] = ban.address;
    Json::Value entry(Json::objectValue);
    entry["field"] = "ban";
    // LiftOneBan can come here with nothing but an address, when it did not find the ban in the
    // list. Its untilMs is then not above 0 and `before` becomes null, while the record still
    // names the address.
    entry["before"] = ban.untilMs > 0 ? BanObject(ban) : Json::Value();
    entry["after"] = Json::Value();
    change.changes.append(entry);
    return RecordAdminChange(change);
}

// The record of an administrator's ban; `before` is the ban it replaced
// (untilMs 0: none).
bool RecordBan(const qarnsim::Ban &before, const qarnsim::Ban &ban)
{
    AdminChange change;
    change.kind = "ban";
    change.api = "bans";
    change.method = "add";
    change.object = Json::Value(Json::objectValue);
    change.object["address"] = ban.address;
    Json::Value entry(Json::objectValue);
    entry["field"] = "ban";
    // A null `before` tells a first ban from one that took the place of another, such as a longer
    // ban of the same address.
    entry["before"] = before.untilMs > 0 ? BanObject(before) : Json::Value();
    entry["after"] = BanObject(ban);
    change.changes.append(entry);
    return RecordAdminChange(change);
}

// Leaves `field` and `revision` empty; a caller that knows them sets them on the returned result.
DefenceResult Error(int code, const std::string &message)
{
    DefenceResult result;
    result.hostCode = code;
    result.message = message;
    return result;
}

// For data still held as JSON. GetDefencePolicy puts the same envelope around a text it already
// has, so that what it sends is exactly what its revision was computed from.
std::string Envelope(const Json::Value &data)
{
    return "{\"success\":true,\"data\":" + CompactJson(data) + "}";
}

// The keys are those ApplyParams accepts, so an answer can be sent back as a request. The revision
// is computed from this object's text: a key added, renamed or written differently here changes
// the revision of an unchanged policy, and If-Match values that clients hold stop matching.
Json::Value PolicyData(const qarnsim::DefencePolicy &policy)
{
    Json::Value data(Json::objectValue);
    data["enabled"] = policy.enabled;
    data["max_failures"] = policy.maxFailures;
    data["window"] = policy.windowSeconds;
    data["ban_time"] = policy.banSeconds;
    Json::Value allow(Json::arrayValue);
    for (const qarnsim::AddressRange &range : policy.allow) {
        allow.append(range.text);
    }
    data["allow"] = allow;
    // Three fields travel as one text, in the form ParseMaxStartups reads: 10, 30 and 100 become
    // "10:30:100".
    data["max_startups"] = std::to_string(policy.maxStartupsBegin) + ":" +
                           std::to_string(policy.maxStartupsRate) + ":" +
                           std::to_string(policy.maxStartupsFull);
    data["per_source_max_startups"] = policy.perSourceMaxStartups;
    data["max_auth_tries"] = policy.maxAuthTries;
    data["login_grace_time"] = policy.loginGraceSeconds;
    data["ftp_max_clients"] = policy.ftpMaxClients;
    data["ftp_max_per_address"] = policy.ftpMaxPerAddress;
    return data;
}

// A JSON whole number within int range.
bool WholeNumber(const Json::Value &value, int &number)
{
    if (value.isInt()) {
        number = value.asInt();
        return true;
    }
    // A number too large for the first test, or one with a fraction, ends here. 2.5 is refused
    // because the cast drops its half and 2 is not equal to 2.5; 3000000000 is whole but above
    // INT_MAX, so it is refused too. `number` keeps its old value on refusal.
    if (value.isDouble()) {
        double d = value.asDouble();
        if (d == static_cast<double>(static_cast<long long>(d)) && d >= INT_MIN && d <= INT_MAX) {
            number = static_cast<int>(d);
            return true;
        }
    }
    return false;
}

// The three numbers are gathered in `values` and copied at the end, so a refused text leaves the
// policy's own three fields as they were. Whether the numbers make sense together is not judged
// here.
bool ParseMaxStartups(const std::string &text, qarnsim::DefencePolicy &policy)
{
    int values[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = text.find(':', start);
        // The first two parts must end at a colon and the third must not: "10:30" fails at its
        // second part, "10:30:100:5" at its third.
        if ((i < 2) != (end != std::string::npos)) {
            return false;
        }
        std::string part = text.substr(start, end == std::string::npos ? end : end - start);
        // Six digits allow at most 999999, which fits an int. The digit test also refuses the
        // signs and leading spaces that strtol would accept.
        if (part.empty() || part.size() > 6 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        values[i] = static_cast<int>(strtol(part.c_str(), nullptr, 10));
        // After the third part `end` is npos and this wraps to 0, but the loop is over and `start`
        // is not read again.
        start = end + 1;
    }
    policy.maxStartupsBegin = values[0];
    policy.maxStartupsRate = values[1];
    policy.maxStartupsFull = values[2];
    return true;
}

// The policy's keys, as the requests and the answers name them.
const char *const kPolicyKeys[] = {
    "enabled", "max_failures", "window", "ban_time", "allow", "max_startups",
    "per_source_max_startups", "max_auth_tries", "login_grace_time", "ftp_max_clients",
    "ftp_max_per_address",
};

// The key that a refusal of the whole policy's check concerns: its words
// begin with the key ("window (...) must be ..."); the check's other
// refusals are of the allow list (its length, one of its entries).
std::string RefusedKey(const std::string &error)
{
    for (const char *key : kPolicyKeys) {
        const std::string name = key;
        // The character after the name must end the word, so "window (...)" gives "window" while a
        // longer word that starts the same way does not. This ties the answer's `field` to the
        // wording of CheckDefencePolicy: a message there that no longer starts with its key is
        // reported as "allow".
        if (error.compare(0, name.size(), name) == 0 &&
            (error.size() == name.size() || error[name.size()] == ' ' ||
             error[name.size()] == ':')) {
            return name;
        }
    }
    return "allow";
}

// Applies the given keys to `policy`; false with `error` at the first bad one
// and `field` naming its key.
bool ApplyParams(const Json::Value &params, qarnsim::DefencePolicy &policy, std::string &error,
                 std::string &field)
{
    // Pointers to members let one loop check and assign all the whole-number settings. A new one
    // needs a row here, a line in PolicyData and its name in kPolicyKeys.
    const std::pair<const char *, int qarnsim::DefencePolicy::*> ints[] = {
        {"max_failures", &qarnsim::DefencePolicy::maxFailures},
        {"window", &qarnsim::DefencePolicy::windowSeconds},
        {"ban_time", &qarnsim::DefencePolicy::banSeconds},
        {"per_source_max_startups", &qarnsim::DefencePolicy::perSourceMaxStartups},
        {"max_auth_tries", &qarnsim::DefencePolicy::maxAuthTries},
        {"login_grace_time", &qarnsim::DefencePolicy::loginGraceSeconds},
        {"ftp_max_clients", &qarnsim::DefencePolicy::ftpMaxClients},
        {"ftp_max_per_address", &qarnsim::DefencePolicy::ftpMaxPerAddress},
    };
    // Values go straight into `policy`, so after a refusal it may hold some of the new values and
    // must be dropped. An empty object changes nothing but still passes through the check at the
    // end.
    for (const std::string &key : params.getMemberNames()) {
        const Json::Value &value = params[key];
        // Set before the value is looked at, so that each early return below already names its
        // key; success clears it.
        field = key;
        bool known = false;
        for (const auto &number : ints) {
            if (key == number.first) {
                known = true;
                if (!WholeNumber(value, policy.*number.second)) {
                    error = key + " must be a whole number";
                    return false;
                }
            }
        }
        if (known) {
            continue;
        }
        if (key == "enabled") {
            if (!value.isBool()) {
                error = "enabled must be true or false";
                return false;
            }
            policy.enabled = value.asBool();
        } else if (key == "max_startups") {
            if (!value.isString() || !ParseMaxStartups(value.asString(), policy)) {
                error = "max_startups must be a text START:RATE:FULL, such as \"10:30:100\"";
                return false;
            }
        } else if (key == "allow") {
            if (!value.isArray()) {
                error = "allow must be a list of addresses and ranges";
                return false;
            }
            // The given list replaces the stored one as a whole, it is not added to it; an empty
            // array therefore empties the allow list.
            policy.allow.clear();
            for (const Json::Value &entry : value) {
                qarnsim::AddressRange range;
                if (!entry.isString()) {
                    error = "allow must hold texts, such as \"192.0.2.0/24\"";
                    return false;
                }
                if (!qarnsim::ParseAddressRange(entry.asString(), range, error)) {
                    error = "allow: " + error;
                    return false;
                }
                policy.allow.push_back(range);
            }
        } else {
            error = "unknown setting \"" + key + "\"";
            return false;
        }
    }
    // The check sees the given keys merged with the stored ones, so its refusal need not concern a
    // key of this request. That is why `field` is taken from the message and not from the loop.
    if (!qarnsim::CheckDefencePolicy(policy, error)) {
        field = RefusedKey(error);
        return false;
    }
    field.clear();
    return true;
}

// The policy with its revision; false with `result` set to the error.
bool ReadPolicy(qarnsim::DefencePolicy &policy, std::string &dataText, std::string &revision,
                DefenceResult &result)
{
    std::string error;
    // `result` is written on failure only, and `revision` on success only, so a caller may pass
    // result.revision as `revision` together with `result` itself.
    if (!qarnsim::LoadDefencePolicy(policy, error)) {
        result = Error(kHostPolicyStore, error);
        return false;
    }
    dataText = CompactJson(PolicyData(policy));
    revision = RevisionOf(dataText);
    return true;
}

// True means the caller must stop and return `result`, which the refusal has replaced as a whole,
// a revision stored there included. A null `ifMatch` sets no condition and gives false.
bool IfMatchRefuses(const std::string *ifMatch, const std::string &revision,
                    DefenceResult &result)
{
    IfMatchRefusal refusal = RefusalOfIfMatch(ifMatch, revision);
    if (refusal.code == 0) {
        return false;
    }
    result = Error(refusal.code, refusal.message);
    return true;
}

// Milliseconds since 1970 as a UTC time with three decimals: 1500 gives
// "1970-01-01T00:00:01.500Z". gmtime_r fills a local struct, so threads do not share a buffer.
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

// Serves both the bans list and the change log, so a key changed here changes in both.
// BanOneAddress writes its answer itself, with one key more.
Json::Value BanObject(const qarnsim::Ban &ban)
{
    Json::Value entry(Json::objectValue);
    entry["address"] = ban.address;
    entry["since"] = UtcText(ban.sinceMs);
    entry["until"] = UtcText(ban.untilMs);
    entry["failures"] = ban.failures;
    entry["protocol"] = ban.protocol;
    return entry;
}

}  // namespace

DefenceResult GetDefencePolicy(const std::string *ifMatch)
{
    DefenceResult result;
    qarnsim::DefencePolicy policy;
    std::string data;
    // The order matters: ReadPolicy fills the revision that IfMatchRefuses then compares.
    if (!ReadPolicy(policy, data, result.revision, result) ||
        IfMatchRefuses(ifMatch, result.revision, result)) {
        return result;
    }
    result.answer = "{\"success\":true,\"data\":" + data + "}";
    return result;
}

DefenceResult SetDefencePolicy(const Json::Value &params, const std::string *ifMatch)
{
    DefenceResult result;
    // Held until the function returns. Without it, another writer that takes this lock could store
    // its policy between the If-Match check and the store below, and its change would be lost.
    StoreLock lock("defence");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the defence policy's lock cannot be taken");
    }
    qarnsim::DefencePolicy policy;
    std::string data;
    std::string revision;
    if (!ReadPolicy(policy, data, revision, result)) {
        return result;
    }
    AdminChange change;
    change.kind = "defence";
    change.api = "defence";
    change.method = "set";
    change.revisionBefore = revision;
    if (IfMatchRefuses(ifMatch, revision, result)) {
        // A malformed If-Match leaves no record, a revision that no longer holds does. Both
        // revisions in that record are the same, since nothing was stored.
        if (result.hostCode == kHostChanged) {
            // Recorded as a settings write refused by If-Match is.
            change.refused = true;
            change.revisionAfter = revision;
            // The outcome is not looked at: the answer stays kHostChanged whether or not the
            // record was written.
            RecordAdminChange(change);
        }
        return result;
    }
    // Taken before ApplyParams, which changes `policy` in place; later there would be no old
    // values left to compare with.
    Json::Value before = PolicyData(policy);
    std::string error;
    std::string field;
    if (!ApplyParams(params, policy, error, field)) {
        result = Error(kHostBadPolicy, error);
        result.field = field;
        return result;
    }
    if (!qarnsim::StoreDefencePolicy(policy, error)) {
        return Error(kHostPolicyStore, error);
    }
    // Read back from the store, so the revision, the recorded differences and the allow list used
    // below are those of the policy as it is now stored, not as it was asked for.
    if (!ReadPolicy(policy, data, result.revision, result)) {
        return result;
    }
    change.revisionAfter = result.revision;
    change.changes = DiffFields(before, PolicyData(policy));
    // A failed record does not end the call here. The policy is already stored, so bans must still
    // be lifted and the daemons told; the failure is reported at the end.
    bool recorded = RecordAdminChange(change);
    // An address the allow list now holds is never banned: its ban ends.
    std::vector<qarnsim::Ban> bans;
    if (qarnsim::ReadBans(bans, error)) {
        for (const qarnsim::Ban &ban : bans) {
            std::string liftError;
            if (!qarnsim::InAllowList(policy, ban.address)) {
                continue;
            }
            qarnsim::LiftResult lifted = qarnsim::LiftBan(ban.address, liftError);
            // One ban that cannot be lifted does not stop the others. NotBanned, as when a ban ran
            // out after the list was read, needs neither a message nor a record.
            if (lifted == qarnsim::LiftResult::Failed) {
                fprintf(stderr, "qarn-webapi: %s\n", liftError.c_str());
            } else if (lifted == qarnsim::LiftResult::Lifted) {
                // RecordUnban stands on the left so that it runs for each lifted ban. With
                // `recorded` first, && would skip the remaining records after one had failed.
                recorded = RecordUnban(ban, "allow_list") && recorded;
            }
        }
    }
    // Comes before the test of `recorded`, so when both went wrong the client hears of the
    // daemons. Both errors carry the new revision, because the policy is stored in either case.
    if (!qarnsim::DefencePolicyChanged(error)) {
        DefenceResult failed = Error(kHostDaemonRestart, "the policy is stored, but " + error);
        failed.revision = result.revision;
        return failed;
    }
    if (!recorded) {
        DefenceResult failed = Error(kHostChangeLogFailed, kUnrecordedMessage);
        failed.revision = result.revision;
        return failed;
    }
    result.answer = "{\"success\":true,\"data\":null}";
    return result;
}

DefenceResult ListBans()
{
    std::vector<qarnsim::Ban> bans;
    std::string error;
    if (!qarnsim::ReadBans(bans, error)) {
        return Error(kHostBansStore, error);
    }
    Json::Value list(Json::arrayValue);
    for (const qarnsim::Ban &ban : bans) {
        list.append(BanObject(ban));
    }
    qarnsim::DefenceEngineStatus engine = qarnsim::ReadDefenceEngineStatus();
    Json::Value data(Json::objectValue);
    data["bans"] = list;
    // `state`, and `collectors` below, are references into `data`: filling them fills the answer,
    // and nothing has to be put back.
    Json::Value &state = data["engine"] = Json::Value(Json::objectValue);
    state["running"] = engine.pid != 0;
    state["table"] = "inet " + engine.table;
    state["start_error"] =
        engine.startError.empty() ? Json::Value(Json::nullValue) : Json::Value(engine.startError);
    state["restarts"] = engine.restarts;
    // The engine sees a refused login only through a running collector.
    Json::Value &collectors = state["collectors"] = Json::Value(Json::objectValue);
    collectors["ftpd"] = engine.ftpdCollector;
    collectors["sftp"] = engine.sftpCollector;
    DefenceResult result;
    result.answer = Envelope(data);
    return result;
}

DefenceResult BanOneAddress(const Json::Value &params)
{
    // Unknown keys are refused first, so that a misspelt "second" is an error and not a ban of the
    // default length.
    for (const std::string &key : params.getMemberNames()) {
        if (key != "address" && key != "seconds") {
            DefenceResult refused = Error(kHostNotObject, "a ban takes \"address\" and "
                                                          "\"seconds\", not \"" + key + "\"");
            refused.field = key;
            return refused;
        }
    }
    // A missing member reads as null here, so a request without an address is refused by the same
    // test as one with a number.
    const Json::Value &address = params["address"];
    if (!address.isString()) {
        DefenceResult refused = Error(kHostBadAddress, "\"address\" must be an IPv4 or IPv6 "
                                                       "address as a string");
        refused.field = "address";
        return refused;
    }
    // Without "seconds", or with null, the policy's ban_time applies. A whole number is passed on
    // as it is and its range is left to BanAddress; anything else, such as the text "60", becomes
    // -1.
    long long seconds = 0;
    const Json::Value &given = params["seconds"];
    if (given.isNull()) {
        qarnsim::DefencePolicy policy;
        std::string error;
        if (!qarnsim::LoadDefencePolicy(policy, error)) {
            return Error(kHostPolicyStore, error);
        }
        seconds = policy.banSeconds;
    } else if (given.isIntegral() && !given.isBool() && given.isInt64()) {
        seconds = given.asInt64();
    } else {
        seconds = -1;  // refused below with the words of a bad time
    }
    // The ban in force before, if any, for the record.
    qarnsim::Ban before;
    std::string canonical;
    std::vector<qarnsim::Ban> bans;
    std::string readError;
    // Must run before BanAddress, which may replace the old ban. The list is searched by the
    // canonical form because one IPv6 address can be written in several ways. A bad address or an
    // unreadable list just leaves `before` empty; BanAddress decides what is answered.
    if (qarnsim::CanonicalAddress(address.asString(), canonical) &&
        qarnsim::ReadBans(bans, readError)) {
        for (const qarnsim::Ban &held : bans) {
            if (held.address == canonical) {
                before = held;
            }
        }
    }
    qarnsim::Ban ban;
    std::string error;
    int code = 0;
    std::string field;
    switch (qarnsim::BanAddress(address.asString(), seconds, ban, error)) {
    case qarnsim::BanResult::Banned: {
        // The ban is in force by now, and stays so when its record fails.
        if (!RecordBan(before, ban)) {
            return Error(kHostChangeLogFailed, kUnrecordedMessage);
        }
        Json::Value data(Json::objectValue);
        data["address"] = ban.address;
        data["since"] = UtcText(ban.sinceMs);
        data["until"] = UtcText(ban.untilMs);
        data["failures"] = ban.failures;
        data["protocol"] = ban.protocol;
        // Tells whether the engine is running at this moment, by the same test as "running" in
        // ListBans.
        data["in_firewall"] = qarnsim::ReadDefenceEngineStatus().pid != 0;
        DefenceResult result;
        result.answer = Envelope(data);
        return result;
    }
    // `field` is set where a key of the request is at fault. For the policy, firewall and store
    // failures it stays empty, and HostErrorText then leaves it out of the answer.
    case qarnsim::BanResult::BadAddress: code = kHostBadAddress; field = "address"; break;
    case qarnsim::BanResult::Allowed: code = kHostAllowedAddress; field = "address"; break;
    // This code has the same number as kHostBadPolicy, so the number alone does not tell a bad ban
    // time from a bad policy value.
    case qarnsim::BanResult::BadTime: code = kHostBadBanTime; field = "seconds"; break;
    case qarnsim::BanResult::BansOff: code = kHostBansOff; break;
    case qarnsim::BanResult::FirewallFailed: code = kHostFirewall; break;
    case qarnsim::BanResult::PolicyFailed: code = kHostPolicyStore; break;
    case qarnsim::BanResult::Failed: code = kHostBansStore; break;
    }
    DefenceResult refused = Error(code, error);
    refused.field = field;
    return refused;
}

DefenceResult LiftOneBan(const std::string &address)
{
    std::string error;
    // The ban as it was, for its record.
    qarnsim::Ban lifted;
    std::string canonicalAddress;
    // An address that cannot be parsed is kept as it was given; it then reaches LiftBan below,
    // which gives the answer.
    lifted.address = qarnsim::CanonicalAddress(address, canonicalAddress) ? canonicalAddress
                                                                          : address;
    std::vector<qarnsim::Ban> bans;
    // Read before the lift, since the record needs the ban's times and failures and the list no
    // longer holds them afterwards. When the read fails the lift goes on, and the record has a
    // null `before`.
    if (qarnsim::ReadBans(bans, error)) {
        for (const qarnsim::Ban &ban : bans) {
            if (ban.address == lifted.address) {
                lifted = ban;
            }
        }
    }
    // Drops the words of a failed read, so that they cannot pass for the lift's own error.
    error.clear();
    switch (qarnsim::LiftBan(address, error)) {
    case qarnsim::LiftResult::Lifted: {
        if (!RecordUnban(lifted, "")) {
            return Error(kHostChangeLogFailed, kUnrecordedMessage);
        }
        DefenceResult result;
        result.answer = "{\"success\":true,\"data\":null}";
        return result;
    }
    case qarnsim::LiftResult::NotBanned:
        return Error(kHostNoSuchBan, error);
    case qarnsim::LiftResult::Failed:
        break;
    }
    std::string canonical;
    // LiftResult::Failed covers several causes, which are told apart here. The address is tested
    // first, since a malformed one is the client's error and not the store's.
    if (!qarnsim::CanonicalAddress(address, canonical)) {
        return Error(kHostBadAddress, error);
    }
    // The choice rests on the word "firewall" in LiftBan's message; rewording that message would
    // turn kHostFirewall into kHostBansStore.
    return Error(error.find("firewall") != std::string::npos ? kHostFirewall : kHostBansStore,
                 error);
}
