// Log pages and sessions (see log_pages.h).
#include "host/log_pages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

#include "activity/activity_log.h"
#include "activity/sessions.h"
#include "host/admin_changes.h"
#include "host/changes.h"
#include "host/dispatch.h"
#include "host/log_pages_scan.h"
#include "sim/daemon_records.h"

namespace {

bool TextOf(const Json::Value &value, std::string &text)
{
    return LogFieldText(value, text);
}

// Takes plain digits only, so signs, spaces and fractions are refused. Twelve digits at most keep
// atoll far from overflow; leading zeros count towards the twelve, and "007" reads as 7. The
// bounds are inclusive.
bool Count(const Json::Value &value, long long low, long long high, long long &number)
{
    std::string text;
    if (!TextOf(value, text) || text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    number = atoll(text.c_str());
    return number >= low && number <= high;
}

}  // namespace

// Stops at the first parameter refused, leaving the query partly filled, so the query is of use
// only after true. Paging, total and the time range are handled before the allowed list is looked
// at, so they work for each log without being named there.
bool ParseLogQuery(const Json::Value &params, const std::vector<std::string> &allowed,
                   LogQuery &query, int &hostCode, std::string &message, std::string *field,
                   long long maxLimit)
{
    for (const std::string &name : params.getMemberNames()) {
        const Json::Value &value = params[name];
        // Set before the checks, so that whichever one refuses the parameter, its name is already
        // in place.
        if (field != nullptr) {
            *field = name;
        }
        if (name == "offset" || name == "limit") {
            long long number = 0;
            if (!Count(value, name == "limit" ? 1 : 0,
                       name == "limit" ? maxLimit : 1000000000000LL, number)) {
                hostCode = kHostBadPaging;
                message = name == "limit"
                              ? "limit must be a whole number from 1 to " +
                                    std::to_string(maxLimit)
                              : "offset must be a whole number, 0 or more";
                return false;
            }
            if (name == "limit") {
                query.limit = number;
            } else {
                query.offset = number;
            }
            continue;
        }
        if (name == "total") {
            // Both the JSON value true and the text "true" are taken; a number such as 1 becomes
            // an empty flag and is refused.
            std::string flag = value.isBool() ? (value.asBool() ? "true" : "false")
                                              : value.isString() ? value.asString() : "";
            if (flag != "true" && flag != "false") {
                hostCode = kHostBadPaging;
                message = "total must be true (count every matching record) or false";
                return false;
            }
            query.total = flag == "true";
            continue;
        }
        std::string text;
        if (!TextOf(value, text)) {
            hostCode = kHostBadFilter;
            message = "the filter " + name + " must be a text";
            return false;
        }

        if (name == "since" || name == "until") {
            qarnsim::live::UtcTime time;
            if (!qarnsim::live::ReadUtcTime(text, time)) {
                hostCode = kHostBadFilter;
                message = name + " must be a UTC time such as 2026-12-26T02:03:04Z or a start "
                                 "of one (2026-12-26)";
                return false;
            }
            // A record's time starts with the prefix while it lies in the period.
            (name == "since" ? query.since : query.until) = time.prefix;
            continue;
        }
        bool known = false;
        for (const std::string &field : allowed) {
            known = known || field == name;
        }
        if (!known) {
            hostCode = kHostBadFilter;
            std::string names;
            for (const std::string &field : allowed) {
                names += (names.empty() ? "" : ", ") + field;
            }
            message = "unknown filter " + name + "; the filters are " + names +
                      ", since, until, offset, limit and total";
            return false;
        }
        const std::string suffix = "_contains";
        // The name is kept whole, suffix included, so "path_contains" is stored under that name
        // and not under "path". The allowed list was checked first: "api_contains" never gets here
        // for the change log, whose list does not hold it.
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            query.contains.emplace_back(name, text);
        } else {
            query.equals.emplace_back(name, text);
        }
    }
    // A failure after this point is the log's, so no parameter may be blamed for it.
    if (field != nullptr) {
        field->clear();
    }
    return true;
}

// The scan only goes forward, so the order is fixed: skip the offset, fill the page, then look at
// what is left. With 35 matches, offset 20 and limit 10, it skips 20, takes 10 and has 5 left, so
// "more" is true and a requested total is 35. The page is assigned only once the whole scan has
// gone well.
bool ReadLogPage(const std::string &path, const LogQuery &query, Json::Value &page,
                 int &hostCode, std::string &message)
{
    LogScan scan(path, query);
    if (!scan.Open(hostCode, message)) {
        return false;
    }
    long long skipped = scan.Skip(query.offset);
    Json::Value items(Json::arrayValue);
    Json::Value record;
    // The size is tested before Next: the other way round, a full page would swallow one more
    // record, and neither the page nor the rest would count it.
    while (static_cast<long long>(items.size()) < query.limit && scan.Next(record)) {
        items.append(record);
    }
    // The total reads on to the end: the same records an export would give.
    Json::Value next;
    // Without a total, one further record is enough to answer "more", so the rest is 0 or 1 and
    // the log need not be read to its end.
    long long rest = query.total ? scan.CountRest() : scan.Next(next) ? 1 : 0;
    // Next returning false may mean the end or a read error; this check tells them apart.
    if (scan.Failed(hostCode, message)) {
        return false;
    }
    page = Json::Value(Json::objectValue);
    page["items"] = items;
    page["offset"] = static_cast<Json::Int64>(query.offset);
    page["limit"] = static_cast<Json::Int64>(query.limit);
    page["more"] = rest > 0;
    if (query.total) {
        // Uses the number really skipped, not the offset asked for: offset 50 in a log with 35
        // matches gives a total of 35.
        page["total"] = static_cast<Json::Int64>(skipped + items.size() + rest);
    }
    return true;
}

const std::vector<std::string> &ActivityFilters()
{
    // A field can be searched by part only if its name with the suffix stands here.
    static const std::vector<std::string> names = {
        "login", "protocol", "action", "address", "result", "login_contains", "path_contains"};
    return names;
}

const std::vector<std::string> &ChangesFilters()
{
    static const std::vector<std::string> names = {"api",    "via",    "address",
                                                   "result", "method", "kind"};
    return names;
}

bool ActivityPage(const Json::Value &params, Json::Value &data, int &hostCode,
                  std::string &message, std::string *field)
{
    LogQuery query;
    if (!ParseLogQuery(params, ActivityFilters(), query, hostCode, message, field)) {
        return false;
    }
    std::string path = qarnsim::live::ActivityLogPath();
    return ReadLogPage(path, query, data, hostCode, message);
}

bool ChangesPage(const Json::Value &params, Json::Value &data, int &hostCode,
                 std::string &message, std::string *field)
{
    LogQuery query;
    if (!ParseLogQuery(params, ChangesFilters(), query, hostCode, message, field)) {
        return false;
    }
    return ReadLogPage(ChangeLogPath(), query, data, hostCode, message);
}

namespace {

// The transfers' recent counts, kept between listings of this host so that
// a listing can say how fast each moves: the rate over the last seconds.
class TransferRates {
public:
    // The rate of `session`'s transfer in bytes per second from its earlier
    // counts (at least a second before `monotonicMs`); -1 before there are.
    double Sample(const qarnsim::live::LiveSession &session, long long monotonicMs)
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A transfer not seen before gets an empty list here.
        std::vector<Count> &counts = transfers_[KeyOf(session)];
        // A count that went back is another transfer under the same name.
        if (!counts.empty() && counts.back().bytes > session.transferBytes) {
            counts.clear();
        }
        counts.push_back({monotonicMs, session.transferBytes});
        // The oldest count goes only when the next one is itself 10 seconds old, so the span
        // covers the window once there is enough history. With counts at 0, 4000, 11000 and 15000
        // ms, the first is dropped and the rate runs from 4000. Two counts are kept at least, so
        // listings a minute apart still give a rate.
        while (counts.size() > 2 && monotonicMs - counts[1].ms >= kWindowMs) {
            counts.erase(counts.begin());
        }
        const Count &oldest = counts.front();
        long long spanMs = monotonicMs - oldest.ms;
        // The first count of a transfer has a span of 0 and ends here, which also keeps zero out
        // of the division below.
        if (spanMs < 1000) {
            return -1;
        }
        // 5000 bytes in 2000 ms give 2500.
        return static_cast<double>(session.transferBytes - oldest.bytes) * 1000.0 /
               static_cast<double>(spanMs);
    }
    // Forgets the transfers that are not among `listed`.
    void Keep(const std::vector<qarnsim::live::LiveSession> &listed)
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::map<std::string, std::vector<Count>> kept;
        for (const qarnsim::live::LiveSession &session : listed) {
            auto found = transfers_.find(KeyOf(session));
            // A session that is still open but between transfers loses its counts too, so its next
            // transfer starts afresh.
            if (session.transferring && found != transfers_.end()) {
                kept[found->first] = std::move(found->second);
            }
        }
        transfers_.swap(kept);
    }

private:
    static constexpr long long kWindowMs = 10000;
    struct Count {
        long long ms;
        long long bytes;
    };
    // One process fetching the same file twice gets the same key both times; Sample tells the two
    // apart when the byte count falls.
    static std::string KeyOf(const qarnsim::live::LiveSession &session)
    {
        return std::to_string(session.pid) + "\t" + session.direction + "\t" +
               session.transferPath;
    }

    // Guards transfers_. Sample and Keep both take it, and it is not recursive, so neither may
    // call the other.
    std::mutex lock_;
    std::map<std::string, std::vector<Count>> transfers_;
};

// One object for the whole process, made at first use: the counts must outlive a single listing,
// or no rate could ever be worked out.
TransferRates &Rates()
{
    static TransferRates rates;
    return rates;
}

}  // namespace

Json::Value SessionEntry(const qarnsim::live::LiveSession &session, long long nowMs,
                         double bytesPerSecond)
{
    Json::Value entry(Json::objectValue);
    entry["id"] = std::to_string(session.pid);
    entry["protocol"] = session.protocol;
    entry["login"] = session.login;
    entry["address"] = session.address;
    entry["port"] = session.port;
    entry["start"] = qarnsim::live::FormatUtcMs(session.startMs);
    // nowMs must come from the same clock as lastMs. Whole seconds are cut, not rounded, so 1999
    // ms is 1. The next line turns a last action later than nowMs into 0.
    long long idle = session.transferring ? 0 : (nowMs - session.lastMs) / 1000;
    entry["idle_seconds"] = static_cast<Json::Int64>(idle < 0 ? 0 : idle);
    if (session.transferring) {
        Json::Value transfer(Json::objectValue);
        transfer["path"] = session.transferPath;
        transfer["direction"] = session.direction;
        transfer["bytes"] = static_cast<Json::Int64>(session.transferBytes);
        transfer["measure"] = session.transferMeasure;
        // A negative size means unknown; size, percent and seconds_left then stay null, but their
        // keys are present.
        bool sized = session.transferSize >= 0;
        transfer["size"] = sized ? Json::Value(static_cast<Json::Int64>(session.transferSize))
                                 : Json::Value();
        transfer["percent"] = Json::Value();
        if (sized) {
            // More bytes than the listed size may have moved; the cap keeps the percentage at 100
            // or below.
            long long done = std::min(session.transferBytes, session.transferSize);
            // One decimal, cut and not rounded: 1999 of 2000 bytes give 999.5, cut to 999, so
            // 99.9. Thus 100 appears only when all bytes are counted. An empty file is 100 at
            // once, which avoids dividing by zero.
            transfer["percent"] =
                session.transferSize == 0
                    ? 100.0
                    : static_cast<double>(static_cast<long long>(
                          static_cast<double>(done) * 1000.0 /
                          static_cast<double>(session.transferSize))) /
                          10.0;
        }
        // Adding 0.5 makes the cast round to the nearest whole number. A rate of 0 is shown as 0;
        // only a negative one becomes null.
        transfer["bytes_per_second"] =
            bytesPerSecond >= 0 ? Json::Value(static_cast<Json::Int64>(bytesPerSecond + 0.5))
                                : Json::Value();
        transfer["seconds_left"] = Json::Value();
        // A stalled transfer has no time left to state, and its zero rate must not divide. 1000
        // bytes left at 400 a second are 2.5, shown as 3.
        if (sized && bytesPerSecond > 0) {
            double left = static_cast<double>(
                std::max(0LL, session.transferSize - session.transferBytes));
            transfer["seconds_left"] = static_cast<Json::Int64>(left / bytesPerSecond + 0.5);
        }
        entry["transfer"] = transfer;
    } else {
        entry["transfer"] = Json::Value();
    }
    return entry;
}

Json::Value SessionsData()
{
    Json::Value list(Json::arrayValue);
    Json::Value counts(Json::objectValue);
    // Set beforehand, so each of the three is in the answer even with no session open.
    counts["ftp"] = 0;
    counts["ftps"] = 0;
    counts["sftp"] = 0;
    // Two clocks, not to be swapped: the first is compared with the sessions' own times, the
    // second serves only to measure spans between rate samples.
    long long now = qarnsim::live::WallClockMs();
    long long monotonic = qarnsim::live::NowMs();
    std::vector<qarnsim::live::LiveSession> sessions = qarnsim::live::ListLiveSessions();
    // Run at every listing, this keeps the stored counts from piling up for transfers that have
    // ended.
    Rates().Keep(sessions);
    for (const qarnsim::live::LiveSession &session : sessions) {
        counts[session.protocol] = counts[session.protocol].asInt() + 1;
        double rate = session.transferring ? Rates().Sample(session, monotonic) : -1;
        list.append(SessionEntry(session, now, rate));
    }
    Json::Value data(Json::objectValue);
    data["sessions"] = list;
    data["counts"] = counts;
    return data;
}

bool CloseSession(const std::string &id, int &hostCode, std::string &message)
{
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
        hostCode = kHostBadSessionId;
        message = "a session id is a number, as GET /api/sessions lists it";
        return false;
    }
    // A number of any length: one past the range of process ids names no
    // session, as any other id of no open session does.
    size_t first = std::min(id.find_first_not_of('0'), id.size());
    long long pid = 0;
    // Ten digits fit a long long with ease. A longer number leaves pid at 0, which the range check
    // below answers as no such session.
    if (id.size() - first <= 10) {
        pid = atoll(id.c_str() + first);
    }
    // The session as listed before it ends, for the change record.
    qarnsim::live::LiveSession closing;
    // Must come before the close, after which the session may no longer be listed. If none
    // matches, the record keeps its default values.
    for (const qarnsim::live::LiveSession &session : qarnsim::live::ListLiveSessions()) {
        if (session.pid == pid) {
            closing = session;
        }
    }
    qarnsim::live::CloseOutcome outcome =
        pid >= 1 && pid <= INT_MAX ? qarnsim::live::CloseLiveSession(static_cast<int>(pid))
                                   : qarnsim::live::CloseOutcome::kNotOurs;
    switch (outcome) {
    case qarnsim::live::CloseOutcome::kClosed:
        // The session has already ended here, so false with this code does not mean that it is
        // still open.
        if (!RecordSessionClose(id, static_cast<int>(pid), closing)) {
            hostCode = kHostChangeLogFailed;
            message = "the session " + id + " was ended, but the change log could not record it";
            return false;
        }
        return true;
    case qarnsim::live::CloseOutcome::kNotOurs:
        hostCode = kHostNoSuchSession;
        message = "no open session of this device has the id " + id +
                  " (it ended, or it is not a session of this device's daemons)";
        return false;
    case qarnsim::live::CloseOutcome::kFailed:
        // Leaves the switch for the shared failure answer below.
        break;
    }
    hostCode = kHostCloseFailed;
    message = "the session " + id + " could not be ended";
    return false;
}
