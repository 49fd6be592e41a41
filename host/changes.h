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
// When the hosts do not know the state before the write (see KnownState),
// every field is listed with "before": null and the record ends with
// "before_known":false.
//
// The record is appended and flushed under the device lock, before the
// write is answered: a write that answered success has its record. A write
// announces itself in the journal first (changes_journal.h), so that one
// cut short by a kill gets its record, marked "recovered":true, at the next
// write or host start.
#pragma once

#include <json/value.h>
#include <memory>
#include <string>
#include <string_view>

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

// A read's look at the stores, taken under the device lock: the identity
// of the store folder (a store write renames a file into it, which changes
// the folder), and the stamp of every store file (name, inode, size,
// modification time) when the folder changed since the read's known state
// was noted. A repeated read of unchanged stores so costs one stat, not one
// per store file.
struct StoreView {
    struct Folder {
        unsigned long long device = 0, inode = 0;
        long long modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
        bool operator==(const Folder &other) const;
    };
    Folder folder;
    bool folderKnown = false;
    bool stamped = false;
    std::string stamp;
};

// What the hosts last saw of an API's settings, to name the values before
// a write that was not preceded by its own read: valid while no store file
// under <root>/etc changed since (each store write replaces its file). It
// lives in memory and in <root>/run/changes.state, so one exec finds what
// the one before it saw.
// `readMethod` names the read whose answer `dataText` is ("get", "load"):
// its data as compact JSON text, as the host renders an answer. The text
// is the whole state (one block, shared, never copied per write): a
// write compares texts, so no tree of values is kept or built for it.
// A state is noted with a stamp taken under the device lock that the read
// or write held, so that the stamp describes the data: the view's, or one
// taken now (the caller holds the lock).
void NoteKnownState(const std::string &api, int version, const std::string &readMethod,
                    const std::string &revision, std::shared_ptr<const std::string> dataText,
                    const StoreView *view = nullptr);
// The known state, when it is still valid; `dataText` is shared, not copied.
bool KnownState(const std::string &api, int version, const std::string &readMethod,
                std::string &revision, std::shared_ptr<const std::string> &dataText);

// Drops the known states held in memory, so that the next look reads the
// state file again, as a host that has just started does.
void ForgetKnownStates();

// Under the device lock: the view of the stores for a read's note.
StoreView ViewStoresForRead(const std::string &api, int version, const std::string &readMethod);
// After the read, whether its answer (`revision`, seen with `view`) is news
// to the known state; then the caller notes it with NoteKnownState(...,
// &view). A view without a stamp is never news: its folder is as noted, so
// an answer that differs means a store edited in place, and the next write
// finds the state unknown rather than trust a stamp the read did not take.
bool ReadIsNews(const std::string &api, int version, const std::string &readMethod,
                const StoreView &view, const std::string &revision);

// The system log's entry of a change record's line (activity/system_log.h):
// the line as its message, each key as a QARN_<KEY> field.
namespace qarnsim {
namespace live {
struct SystemLogEntry;
}
}  // namespace qarnsim
qarnsim::live::SystemLogEntry ChangeSystemLogEntry(const std::string &line);

// The origin of the requests this thread dispatches (exec when none is set).
const ChangeOrigin &CurrentChangeOrigin();

// A record's line: its changes are DiffFields(before, after); a state
// before that is not known (null) adds "before_known":false, and a record
// made by the reconcile of a write that was cut short (changes_journal.h)
// "recovered":true.
std::string ChangeRecordText(long long timeMs, const ChangeOrigin &origin, const std::string &api,
                             int version, const std::string &method, bool refused,
                             const std::string &revisionBefore, const std::string &revisionAfter,
                             const Json::Value &before, const Json::Value &after, bool recovered);
// The same from the compact texts of the states (as answers and the state
// file hold them; "null" or empty when not known), compared as texts.
std::string ChangeRecordTextOf(long long timeMs, const ChangeOrigin &origin,
                               const std::string &api, int version, const std::string &method,
                               bool refused, const std::string &revisionBefore,
                               const std::string &revisionAfter, std::string_view beforeText,
                               std::string_view afterText, bool recovered);
// Appends a record's line to the change log, flushed, and sends it to the
// system log; false when it could not be written and flushed.
bool AppendChangeLine(const std::string &line);

// Appends the record of a write of this thread's origin (exec when none is
// set). False when it could not be written and flushed.
bool RecordChange(const std::string &api, int version, const std::string &method, bool refused,
                  const std::string &revisionBefore, const std::string &revisionAfter,
                  const Json::Value &before, const Json::Value &after);
