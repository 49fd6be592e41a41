// The change log: one record per write of the four APIs that the module
// accepted, and one per write refused by If-Match, in
// <root>/run/changes.log (rotated as the activity log is). A record is one
// JSON object on one line:
//   {"time":"...","via":"http","address":"127.0.0.1","user_agent":"curl/8",
//    "api":"QARN.Core.VizoVuvo.FTP","version":3,"method":"set","result":"ok",
//    "revision_before":"\"ab..\"","revision_after":"\"cd..\"",
//    "changes":[{"field":"portnum","before":21,"after":2121}]}
// For a field that holds a list (the chroot rules) a change names the
// items added and removed instead: {"field":"rules","added":[..],"removed":[..]}.
//
// The record is appended and flushed under the device lock, before the
// write is answered: a write that answered success has its record.
#pragma once

#include <json/value.h>
#include <string>

// How a request came: through exec or HTTP, from which client.
struct ChangeOrigin {
    std::string via;  // "exec" or "http"
    std::string address;
    std::string userAgent;
};

// Sets the origin of the requests this thread dispatches while it lives.
class ChangeOriginScope {
public:
    explicit ChangeOriginScope(const ChangeOrigin &origin);
    ~ChangeOriginScope();
    ChangeOriginScope(const ChangeOriginScope &) = delete;
    ChangeOriginScope &operator=(const ChangeOriginScope &) = delete;

private:
    const ChangeOrigin *previous_;
};

// The changes between two answers' data: one entry per field whose value
// differs, in the order of the fields after (then the fields gone).
Json::Value DiffFields(const Json::Value &before, const Json::Value &after);

// One change record's line (with its newline).
std::string ChangeRecordLine(long long timeMs, const ChangeOrigin &origin, const std::string &api,
                             int version, const std::string &method, bool refused,
                             const std::string &revisionBefore, const std::string &revisionAfter,
                             const Json::Value &changes);

// <root>/run/changes.log, its folder made when missing.
std::string ChangeLogPath();

// What the hosts last saw of an API's settings, to name the values before
// a write that was not preceded by its own read: valid while no store file
// under <root>/etc changed since (each store write replaces its file). It
// lives in memory and in <root>/run/changes.state, so one exec finds what
// the one before it saw.
// `readMethod` names the read whose answer `data` is ("get", "load").
void NoteKnownState(const std::string &api, int version, const std::string &readMethod,
                    const std::string &revision, const Json::Value &data);
bool KnownState(const std::string &api, int version, const std::string &readMethod,
                std::string &revision, Json::Value &data);

// Appends the record of a write of this thread's origin (exec when none is
// set). False when it could not be written and flushed.
bool RecordChange(const std::string &api, int version, const std::string &method, bool refused,
                  const std::string &revisionBefore, const std::string &revisionAfter,
                  const Json::Value &before, const Json::Value &after);
