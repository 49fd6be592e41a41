#include "host/dispatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <time.h>

#include "activity/activity_log.h"
#include "host/changes.h"
#include "host/changes_journal.h"
#include "host/error_codes.h"
#include "host/json_text.h"
#include "host/revision.h"
#include "host/status.h"
#include "host/write_warnings.h"
#include "sim/sim.h"

int HttpStatusOf(int hostCode)
{
    const ErrorCodeRow *row = FindErrorCode(hostCode);
    return row != nullptr ? row->httpStatus : hostCode / 10;
}

std::string HostErrorText(int hostCode, const std::string &message, const std::string &field)
{
    std::string named = field.empty() ? "" : ",\"field\":" + CompactJson(Json::Value(field));
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(hostCode) +
           ",\"message\":" + CompactJson(Json::Value(message)) + named + "}}";
}

bool IsReadMethod(const std::string &method)
{
    return method == "get" || method == "load" || method == "list_ftp_share";
}

bool ParseVersion(const std::string &text, int &version)
{
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    version = static_cast<int>(strtol(text.c_str(), nullptr, 10));
    return true;
}

bool ParseParamsObject(const std::string &text, Json::Value &params, int &hostCode,
                       std::string &message)
{
    if (text.empty()) {
        params = Json::Value(Json::objectValue);
        return true;
    }
    Json::Value value;
    switch (ParseJsonText(text, value)) {
    case JsonStatus::TooDeep:
        hostCode = kHostTooDeep;
        message = "the parameters nest deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    case JsonStatus::NotJson:
        hostCode = kHostNotJson;
        message = "the parameters are not valid JSON";
        return false;
    case JsonStatus::Ok:
        break;
    }
    if (!value.isObject()) {
        hostCode = kHostNotObject;
        message = "the parameters must be a JSON object, such as {\"enable\":true}";
        return false;
    }
    params.swap(value);
    return true;
}

bool AddParamAssignment(const std::string &key, const std::string &text, Json::Value &params,
                        int &hostCode, std::string &message)
{
    if (key.empty()) {
        hostCode = kHostNotObject;
        message = "a parameter needs a name";
        return false;
    }
    Json::Value value;
    if (ParseParamValue(text, value) == JsonStatus::TooDeep) {
        hostCode = kHostTooDeep;
        message = "the value of \"" + key + "\" nests deeper than " +
                  std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    params[key] = value;
    return true;
}

namespace {

void SetHostError(CallResult &result, int hostCode, const std::string &message)
{
    result.hostCode = hostCode;
    result.message = message;
    result.answer = HostErrorText(hostCode, message);
}

// The envelope of a successful answer, before its data text.
const char kSuccessHead[] = "{\"success\":true,\"data\":";
const size_t kSuccessHeadSize = sizeof(kSuccessHead) - 1;

void SetAnswer(const QARN::APIResponse &response, CallResult &result)
{
    result.success = response.IsSuccess();
    result.moduleCode = response.ErrorCode();
    if (!result.success) {
        result.answer = AnswerText(response);
        return;
    }
    // The envelope and the data text written into one buffer, with room
    // for a small answer from the start, so that a small get's answer is
    // one allocation; a larger one grows as it is appended.
    result.answer.clear();
    result.answer.reserve(1024);
    result.answer.append(kSuccessHead, kSuccessHeadSize);
    response.AppendDataText(result.answer);
    result.answer += '}';
}

// What a successful read answered: its data as compact text, rendered
// from the module's own answer (never parsed back), and that text's
// revision. The change log compares such texts.
struct ReadAnswer {
    std::shared_ptr<const std::string> text;
    std::string revision;
};

ReadAnswer ReadAnswerOf(std::string text)
{
    ReadAnswer answer;
    answer.revision = RevisionOf(text);
    answer.text = std::make_shared<const std::string>(std::move(text));
    return answer;
}

ReadAnswer ReadAnswerOf(const QARN::APIResponse &response)
{
    std::string text;
    response.AppendDataText(text);
    return ReadAnswerOf(std::move(text));
}

}  // namespace

Dispatcher::Dispatcher(const LoadedModule &module, DeviceLock &lock)
    : module_(module), lock_(lock)
{
    for (const HostTableRow *row = module_.Table(); row && row->api; ++row) {
        ++rowCount_;
    }
    costs_.reset(new std::atomic<unsigned>[rowCount_ + 1]);
    for (size_t i = 0; i < rowCount_; ++i) {
        costs_[i].store(UINT_MAX, std::memory_order_relaxed);
    }
    // A host that starts after a writer was cut short gives that write its
    // record before it answers anything (one stat when there is none).
    if (ChangeJournalExists()) {
        DeviceLockHold hold(lock_, true);
        if (hold.Held()) {
            qarnsim::RequestScope scope;
            ChangeJournal journal;
            Reconcile(journal);
        }
    }
}

bool Dispatcher::Reconcile(ChangeJournal &journal)
{
    RemoveGoneChangeTemporaries();
    journal = ChangeJournal();
    if (!ChangeJournalExists()) {
        return true;
    }
    journal = LoadChangeJournal();
    return FlushChangeJournal(journal, [this](const WriteIntent &intent, bool &landed,
                                              std::string &line) {
        return ResolveIntent(intent, landed, line);
    });
}

// Whether a write cut short landed: its API's state now against the state
// before it (by revision), or, when that was not known, the content of the
// store files against what they held before it. Its record then names the
// state before and the state now.
bool Dispatcher::ResolveIntent(const WriteIntent &intent, bool &landed, std::string &line)
{
    std::string unused;
    const HostTableRow *read = module_.Find(intent.api, intent.version, intent.readMethod, unused);
    if (!read) {
        landed = false;  // a row this module does not have: nothing to read back
        return true;
    }
    QARN::APIResponse answer;
    CallResult ignored;
    if (!Invoke(*read, Json::Value(Json::objectValue), answer, ignored) || !answer.IsSuccess()) {
        return false;
    }
    ReadAnswer now = ReadAnswerOf(answer);
    const bool beforeKnown = !intent.revisionBefore.empty() && !intent.beforeText.empty() &&
                             intent.beforeText != "null";
    landed = beforeKnown ? now.revision != intent.revisionBefore
                         : LandingStamp() != intent.stamp;
    if (landed) {
        line = ChangeRecordTextOf(intent.timeMs, intent.origin, intent.api, intent.version,
                                  intent.method, false, beforeKnown ? intent.revisionBefore : "",
                                  now.revision, beforeKnown ? intent.beforeText : "null",
                                  *now.text, true);
    }
    // What the stores hold now is the next write's state before.
    NoteKnownState(intent.api, intent.version, intent.readMethod, now.revision, now.text);
    return true;
}

std::atomic<unsigned> *Dispatcher::CostOf(const HostTableRow *row) const
{
    const HostTableRow *first = module_.Table();
    if (!first || row < first || static_cast<size_t>(row - first) >= rowCount_) {
        return nullptr;
    }
    return &costs_[static_cast<size_t>(row - first)];
}

// A row's cost follows a rise at once and a fall slowly, so that one fast
// call of a row that is often slow does not make it look quick.
void Dispatcher::NoteCost(std::atomic<unsigned> *cost, unsigned microseconds)
{
    if (!cost) {
        return;
    }
    unsigned old = cost->load(std::memory_order_relaxed);
    unsigned next = (old == UINT_MAX || microseconds >= old)
                        ? microseconds
                        : static_cast<unsigned>((3ULL * old + microseconds) / 4);
    cost->store(next, std::memory_order_relaxed);
}

// How long a call kept its thread busy: the processor time it used, not
// its wall time, which on a busy machine counts the time it was preempted
// or waited on a lock of another thread's, and so makes quick reads look
// slow. (The reads of this platform use the processor: their store files
// are read, and parsed when they changed.)
class CallTimer {
public:
    CallTimer() : start_(ThreadTime()) {}
    unsigned Microseconds() const
    {
        long long used = (ThreadTime() - start_) / 1000;
        return static_cast<unsigned>(std::max(0LL, std::min<long long>(UINT_MAX - 1, used)));
    }

private:
    // Nanoseconds of processor time; the wall clock's when that cannot be read.
    static long long ThreadTime()
    {
        struct timespec now;
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }
        return now.tv_sec * 1000000000LL + now.tv_nsec;
    }
    long long start_;
};

const char kChangedMessage[] =
    "the settings changed since they were read; read them again, or send the change "
    "without If-Match to overwrite";

IfMatchRefusal RefusalOfIfMatch(const std::string *ifMatch, const std::string &revision)
{
    IfMatchRefusal refusal;
    if (!ifMatch) {
        return refusal;
    }
    switch (EvaluateIfMatch(*ifMatch, revision)) {
    case IfMatch::Holds:
        break;
    case IfMatch::Malformed:
        refusal.code = kHostBadIfMatch;
        refusal.message = "If-Match must be * or a comma-separated list of quoted entity tags";
        break;
    case IfMatch::Fails:
        refusal.code = kHostChanged;
        refusal.message = kChangedMessage;
        break;
    }
    return refusal;
}

// Calls one row; false with a host error in `result` when the module broke
// the one-answer rule or let an exception pass.
bool Dispatcher::Invoke(const HostTableRow &row, const Json::Value &params,
                        QARN::APIResponse &response, CallResult &result)
{
    QARN::APIRequest request(params);
    try {
        row.handler(&request, &response);
    } catch (...) {
        // The module lets exceptions of jsoncpp pass; one that reaches
        // the host is a fault of the module, never a crash of the host.
        SetHostError(result, kHostModuleFault, "the module failed with an exception");
        return false;
    }
    if (response.AnswerCount() != 1) {
        SetHostError(result, kHostModuleFault,
                     "the module answered " + std::to_string(response.AnswerCount()) +
                         " times instead of once");
        return false;
    }
    return true;
}

// A write under the exclusive lock: the precondition first (the API's read
// and its revision), then the write, then the read again for the revision
// after it. Without a read row there is no revision: a precondition then
// cannot hold.
void Dispatcher::CallWrite(const HostTableRow &row, const HostTableRow *read,
                           const Json::Value &params, const std::string *ifMatch,
                           Revision revision, CallResult &result)
{
    const Json::Value noParams(Json::objectValue);
    // Writes cut short before this one get their records first; those that
    // cannot be recorded yet stay in the journal, before this write's.
    ChangeJournal journal;
    Reconcile(journal);
    auto resolve = [this](const WriteIntent &intent, bool &landed, std::string &line) {
        return ResolveIntent(intent, landed, line);
    };
    // The state before the write, for the precondition and the change log:
    // as the hosts last saw it while no store changed since, else read now
    // under this lock (a precondition always reads it), so that the record
    // names the values before whenever the API can be read. A read that
    // fails leaves the state before unknown; the write is still made.
    std::string current;
    std::shared_ptr<const std::string> before;
    if (read && (ifMatch || !KnownState(row.api, row.version, read->method, current, before))) {
        current.clear();
        before.reset();
        QARN::APIResponse answer;
        CallResult readResult;
        const bool called = Invoke(*read, noParams, answer, readResult);
        if (called && answer.IsSuccess()) {
            ReadAnswer seen = ReadAnswerOf(answer);
            current = seen.revision;
            before = seen.text;
        } else if (ifMatch) {
            // The precondition's read answers as it failed.
            if (called) {
                SetAnswer(answer, result);
            } else {
                result = readResult;
            }
            return;
        }
    }
    if (ifMatch) {
        if (current.empty() || EvaluateIfMatch(*ifMatch, current) != IfMatch::Holds) {
            SetHostError(result, kHostChanged, kChangedMessage);
            const std::string_view state = before ? std::string_view(*before) : "null";
            std::string line = ChangeRecordTextOf(qarnsim::live::WallClockMs(),
                                                  CurrentChangeOrigin(), row.api, row.version,
                                                  row.method, true, current, current, state,
                                                  state, false);
            if (journal.entries.empty()) {
                AppendChangeLine(line);
            } else {
                // In its order, after the records still waiting.
                WriteIntent refused;
                refused.line = std::move(line);
                journal.entries.push_back(std::move(refused));
                if (SaveChangeJournal(journal)) {
                    FlushChangeJournal(journal, resolve);
                }
            }
            return;
        }
    }
    // Intent before change: the journal names this write before the module
    // touches a store.
    WriteIntent intent;
    intent.timeMs = qarnsim::live::WallClockMs();
    intent.origin = CurrentChangeOrigin();
    intent.api = row.api;
    intent.version = row.version;
    intent.method = row.method;
    intent.readMethod = read ? read->method : "";
    if (before && !current.empty() && !before->empty()) {
        intent.revisionBefore = current;
        intent.beforeText = *before;
    } else {
        intent.beforeText = "null";
        intent.stamp = LandingStamp();
    }
    if (journal.entries.empty()) {
        journal.log = ChangeLogPosition();
    }
    journal.entries.push_back(std::move(intent));
    const bool announced = SaveChangeJournal(journal);
    if (!announced) {
        journal.entries.pop_back();
    }
    // A write the module did not accept has no record, as before.
    auto withdraw = [&] {
        if (announced) {
            journal.entries.pop_back();
            SaveChangeJournal(journal);
        }
    };
    QARN::APIResponse response;
    if (!Invoke(row, params, response, result)) {
        withdraw();
        return;
    }
    SetAnswer(response, result);
    if (!response.IsSuccess()) {
        withdraw();
        return;
    }
    // The read after the write gives the change log its values after, and
    // the answer its revision when one was asked for.
    std::shared_ptr<const std::string> after;
    std::string revisionAfter;
    if (read) {
        // A read that fails now leaves the write's answer without a revision.
        QARN::APIResponse answer;
        CallResult ignored;
        if (Invoke(*read, noParams, answer, ignored) && answer.IsSuccess()) {
            ReadAnswer seen = ReadAnswerOf(answer);
            revisionAfter = seen.revision;
            after = seen.text;
            NoteKnownState(row.api, row.version, read->method, revisionAfter, seen.text);
        }
    }
    if (revision == Revision::Read) {
        result.revision = revisionAfter;
    }
    // Flushed before the answer leaves: a success that is answered has its
    // record, appended after those still waiting, else kept in the journal
    // as made now.
    std::string line = ChangeRecordTextOf(
        qarnsim::live::WallClockMs(), CurrentChangeOrigin(), row.api, row.version, row.method,
        false, current, revisionAfter, before ? std::string_view(*before) : "null",
        after ? std::string_view(*after) : "null", false);
    bool recorded = false;
    if (announced) {
        journal.entries.back().line = std::move(line);
        if (journal.entries.size() > 1) {
            SaveChangeJournal(journal);
        }
        recorded = FlushChangeJournal(journal, resolve);
    } else {
        recorded = journal.entries.empty() && AppendChangeLine(line);
    }
    if (!recorded) {
        SetHostError(result, kHostChangeLogFailed,
                     "the write was made, but the change log could not be written");
        return;
    }
    // What the daemons make of the stored settings, read under this lock.
    AddWarnings(result.answer, WriteWarnings(row.api));
}

CallResult Dispatcher::Call(const std::string &api, int version, const std::string &method,
                            const Json::Value &params, const std::string *ifMatch,
                            Revision revision, Wait wait)
{
    CallResult result;
    const HostTableRow *row = module_.Find(api, version, method, result.message);
    if (!row) {
        SetHostError(result, kHostNotFound, result.message);
        return result;
    }
    if (ifMatch && !IfMatchWellFormed(*ifMatch)) {
        SetHostError(result, kHostBadIfMatch,
                     "If-Match must be * or a list of quoted entity tags, such as \"0f3a...\"");
        return result;
    }
    const bool reads = IsReadMethod(method);
    std::string unused;
    const HostTableRow *read =
        reads ? row : module_.Find(api, version, RevisionReadOf(method), unused);
    std::atomic<unsigned> *cost = CostOf(row);
    if (wait == Wait::No &&
        (!reads || !cost || cost->load(std::memory_order_relaxed) >= kQuickCallMicroseconds)) {
        result.wouldWait = true;
        return result;
    }
    QARN::APIResponse response;
    std::optional<StoreView> view;
    {
        std::optional<DeviceLockHold> hold;
        if (wait == Wait::No) {
            hold.emplace(lock_, DeviceLockHold::NoWait());
            if (!hold->Held()) {
                result.wouldWait = true;
                return result;
            }
        } else {
            hold.emplace(lock_, !reads);
        }
        if (!hold->Held()) {
            SetHostError(result, kHostLockFailed, "the device lock cannot be taken");
            return result;
        }
        // One request: each store's stamp is checked once, and a half-done
        // commit is finished before anything is read. The request's own
        // writes are read back.
        qarnsim::RequestScope scope;
        if (!reads) {
            CallWrite(*row, read, params, ifMatch, revision, result);
            return result;
        }
        CallTimer timer;
        if (!Invoke(*row, params, response, result)) {
            return result;
        }
        NoteCost(cost, timer.Microseconds());
        // What the read saw is kept for the change log of a later write;
        // the stores' view for it is taken while the lock still holds them.
        if (response.IsSuccess() && method != "list_ftp_share") {
            view.emplace(ViewStoresForRead(api, version, method));
        }
    }
    // A read's answer is rendered once the lock is free again.
    SetAnswer(response, result);
    if (response.IsSuccess()) {
        // The data text is the answer's, between its envelope's ends.
        const size_t prefix = kSuccessHeadSize;
        result.revision = RevisionOf(result.answer.data() + prefix,
                                     result.answer.size() - prefix - 1);
        if (view && ReadIsNews(api, version, method, *view, result.revision)) {
            NoteKnownState(api, version, method, result.revision,
                           std::make_shared<const std::string>(result.answer, prefix,
                                                               result.answer.size() - prefix - 1),
                           &*view);
        }
        if (ifMatch && EvaluateIfMatch(*ifMatch, result.revision) != IfMatch::Holds) {
            CallResult changed;
            SetHostError(changed, kHostChanged, kChangedMessage);
            return changed;
        }
    }
    return result;
}

CallResult Dispatcher::Status(bool helpers)
{
    CallResult result;
    Json::Value data;
    {
        DeviceLockHold hold(lock_, false);
        if (!hold.Held()) {
            SetHostError(result, kHostLockFailed, "the device lock cannot be taken");
            return result;
        }
        qarnsim::RequestScope scope;
        if (!ServiceStatusData(data, result.message, helpers)) {
            SetHostError(result, kHostStatusFailed, result.message);
            return result;
        }
    }
    result.success = true;
    result.answer = "{\"success\":true,\"data\":" + CompactJson(data) + "}";
    return result;
}
