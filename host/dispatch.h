// The one way both hosts (exec and serve) turn a request into a module
// call: parameters in, the row looked up, the call made under the device
// lock, the answer checked and rendered. Requests that never reach the
// module end with a host error code of their own.
#pragma once

#include <atomic>
#include <json/value.h>
#include <memory>
#include <string>

#include "host/changes_journal.h"
#include "host/device_lock.h"
#include "host/loader.h"

// Host error codes; they never collide with the module's 19xx codes.
enum HostCode {
    kHostNotJson = 4000,           // body or value not JSON where JSON is required
    kHostNotObject = 4001,         // parameters not a JSON object
    kHostTooDeep = 4002,           // JSON nested deeper than kMaxJsonDepth
    kHostBadVersion = 4003,        // version not a number
    kHostPartialBody = 4004,       // the body did not wholly arrive, or its chunks are malformed
    kHostBadHead = 4005,           // the request head is not valid HTTP/1.1
    kHostBadIfMatch = 4006,        // If-Match neither "*" nor a list of entity tags
    kHostBadFraming = 4007,        // Transfer-Encoding not ending in chunked, chunked twice, or in HTTP/1.0
    kHostLengthAndCoding = 4008,   // Transfer-Encoding and Content-Length in one request
    kHostFoldedField = 4009,       // a header field folded over lines (obs-fold)
    kHostUnauthorized = 4010,      // no token or a wrong one
    kHostNotFound = 4040,          // unknown API, version or method
    kHostMethodNotAllowed = 4050,  // HTTP method not allowed on the route
    kHostChanged = 4120,           // If-Match names none of the current revision
    kHostTooLarge = 4130,          // body over the route's cap
    kHostHeadTooLarge = 4310,      // request head over its limit
    kHostModuleFault = 5000,       // the module answered other than exactly once
    kHostLockFailed = 5001,        // the device lock cannot be taken
    kHostTooManyConnections = 5030,  // over the total or per-address connection limit
    kHostStatusFailed = 5002,      // the service states cannot be read
    kHostChangeLogFailed = 5003,   // a write was made but its change record could not be stored
    kHostCodingNotImplemented = 5010,  // a transfer coding other than chunked
};

// The HTTP status that goes with a host code.
int HttpStatusOf(int hostCode);
// {"success":false,"error":{"code":N,"message":"..."}}
// With `field`, the answer names the request's key that the refusal concerns
// ("field":"allow"), so that a client can show the message beside it.
std::string HostErrorText(int hostCode, const std::string &message,
                          const std::string &field = std::string());

// Whether `method` only reads; every other method takes the lock exclusively.
bool IsReadMethod(const std::string &method);

// Parses a version text: decimal digits only, within int range.
bool ParseVersion(const std::string &text, int &version);

// Parameters from a JSON object text (an empty text is {}); false with
// `hostCode` and `message` set.
bool ParseParamsObject(const std::string &text, Json::Value &params, int &hostCode,
                       std::string &message);
// One KEY=VALUE assignment (VALUE as JSON where it parses, else a string)
// added to `params`.
bool AddParamAssignment(const std::string &key, const std::string &text, Json::Value &params,
                        int &hostCode, std::string &message);

struct CallResult {
    int hostCode = 0;       // non-zero when the answer is a host error
    std::string message;    // with a host error
    bool success = false;   // the module's answer
    int moduleCode = 0;
    std::string answer;     // the envelope to send
    // The revision as an ETag field value ("\"hex\""): of a read's answer,
    // or of the state after a write that succeeded; empty when there is none.
    std::string revision;
    // With Dispatcher::Wait::No: the read was not made, since it would have
    // waited (all other members are then unset).
    bool wouldWait = false;
};

// Calls module rows under the device lock: reading methods alongside each
// other, every other method alone, in this process and across processes.
class Dispatcher {
public:
    Dispatcher(const LoadedModule &module, DeviceLock &lock);

    static const unsigned kQuickCallMicroseconds = 300;

    // Looks the row up and calls it; unknown rows give kHostNotFound.
    //
    // With `ifMatch` (an If-Match field value) a write is made only when
    // the revision of its API, read under the same exclusive lock just
    // before, is one that the value names; otherwise kHostChanged and the
    // write is not called. A read that fails during that check answers as
    // that read failed. A write that succeeds is read again for the new
    // revision. A read is answered with kHostChanged when `ifMatch` does not
    // name its answer's revision.
    //
    // `revision` Skip leaves a successful write's answer without its
    // revision (the read after the write still runs, for the change log).
    enum class Revision { Read, Skip };
    //
    // `wait` No makes a read only when it need not wait: its row took less
    // than kQuickCallMicroseconds the last times it ran, and the device
    // lock is free for it at once; else it answers `wouldWait` and calls
    // nothing. Writes always wait (they fsync); so does Wait::Yes.
    enum class Wait { Yes, No };
    CallResult Call(const std::string &api, int version, const std::string &method,
                    const Json::Value &params, const std::string *ifMatch = nullptr,
                    Revision revision = Revision::Read, Wait wait = Wait::Yes);
    // The services' states (host/status.h) under the shared lock; without
    // `helpers`, those of the services alone.
    CallResult Status(bool helpers = true);

private:
    const LoadedModule &module_;
    DeviceLock &lock_;
    // How long each row of the table took lately, in microseconds
    // (UINT_MAX until it first ran): reads of large stores are never quick.
    size_t rowCount_ = 0;
    std::unique_ptr<std::atomic<unsigned>[]> costs_;
    std::atomic<unsigned> *CostOf(const HostTableRow *row) const;
    static void NoteCost(std::atomic<unsigned> *cost, unsigned microseconds);
    bool Invoke(const HostTableRow &row, const Json::Value &params, QARN::APIResponse &response,
                CallResult &result);
    // Under the exclusive lock: records the writes cut short before (see
    // host/changes_journal.h); `journal` keeps what still waits. True when
    // nothing waits.
    bool Reconcile(ChangeJournal &journal);
    bool ResolveIntent(const WriteIntent &intent, bool &landed, std::string &line);
    void CallWrite(const HostTableRow &row, const HostTableRow *read, const Json::Value &params,
                   const std::string *ifMatch, Revision revision, CallResult &result);
};

// The message of kHostChanged.
extern const char kChangedMessage[];

// What a host store's If-Match refuses a change with: code 0 when there is
// no If-Match or it holds, else kHostBadIfMatch (malformed) or
// kHostChanged (stale), with its message.
struct IfMatchRefusal {
    int code = 0;
    const char *message = "";
};
IfMatchRefusal RefusalOfIfMatch(const std::string *ifMatch, const std::string &revision);
