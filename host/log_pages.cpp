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
#include "sim/daemon_records.h"

namespace {

const size_t kBlock = 64 * 1024;
// Files beyond the current one that a rotation keeps at most.
const int kRotatedFiles = 16;

// Reads a file's lines from its end, one block at a time.
class BackwardLines {
public:
    explicit BackwardLines(const std::string &path)
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW))
    {
        struct stat info;
        if (fd_ >= 0 && fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
            position_ = info.st_size;
        }
    }
    ~BackwardLines()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    BackwardLines(const BackwardLines &) = delete;
    BackwardLines &operator=(const BackwardLines &) = delete;

    bool Opened() const { return fd_ >= 0; }
    bool Failed() const { return failed_; }

    // The previous non-empty line without its newline, as a view into the
    // reader's buffer that stays valid until the next call; false at the
    // file's start.
    bool Previous(const char *&data, size_t &size)
    {
        while (true) {
            const char *base = buffer_.data();
            while (end_ > 0) {
                const void *found = memrchr(base, '\n', end_);
                if (!found) {
                    break;
                }
                size_t newline = static_cast<size_t>(static_cast<const char *>(found) - base);
                data = base + newline + 1;
                size = end_ - newline - 1;
                end_ = newline;
                if (size > 0) {
                    return true;
                }
            }
            if (position_ == 0) {
                if (end_ > 0) {
                    data = base;
                    size = end_;
                    end_ = 0;
                    return true;
                }
                return false;
            }
            // Keep what is left of the buffer, put the block before it.
            size_t size_read = position_ < static_cast<long long>(kBlock)
                                   ? static_cast<size_t>(position_)
                                   : kBlock;
            std::string block(size_read + end_, '\0');
            ssize_t got =
                pread(fd_, &block[0], size_read, position_ - static_cast<long long>(size_read));
            if (got != static_cast<ssize_t>(size_read)) {
                failed_ = true;
                return false;
            }
            memcpy(&block[size_read], buffer_.data(), end_);
            position_ -= static_cast<long long>(size_read);
            buffer_.swap(block);
            end_ = buffer_.size();
        }
    }

private:
    int fd_;
    long long position_ = 0;
    std::string buffer_;
    size_t end_ = 0;
    bool failed_ = false;
};

bool TextOf(const Json::Value &value, std::string &text)
{
    if (value.isString()) {
        text = value.asString();
        return true;
    }
    if (value.isIntegral()) {
        text = std::to_string(value.asLargestInt());
        return true;
    }
    return false;
}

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

char Folded(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` holds `part`, ASCII letters in either case.
bool HoldsFolded(const std::string &text, const std::string &part)
{
    auto at = std::search(text.begin(), text.end(), part.begin(), part.end(),
                          [](char a, char b) { return Folded(a) == Folded(b); });
    return at != text.end() || part.empty();
}

bool ContainsMatch(const Json::Value &record, const std::string &filter, const std::string &part)
{
    std::string field = filter.substr(0, filter.size() - (sizeof("_contains") - 1));
    std::string text;
    if (TextOf(record[field], text) && HoldsFolded(text, part)) {
        return true;
    }
    return field == "path" && TextOf(record["to"], text) && HoldsFolded(text, part);
}

bool Matches(const Json::Value &record, const LogQuery &query)
{
    for (const auto &filter : query.contains) {
        if (!ContainsMatch(record, filter.first, filter.second)) {
            return false;
        }
    }
    for (const auto &filter : query.equals) {
        const Json::Value &value = record[filter.first];
        std::string text;
        if (filter.first == "kind" && !record.isMember("kind")) {
            text = kSettingsKind;  // a settings write's record names no kind
        } else if (!TextOf(value, text)) {
            return false;
        }
        if (text != filter.second) {
            return false;
        }
    }
    std::string time = record["time"].asString();
    if (!query.since.empty() && time.compare(0, query.since.size(), query.since) < 0) {
        return false;
    }
    if (!query.until.empty() && time.compare(0, query.until.size(), query.until) > 0) {
        return false;
    }
    return true;
}

// The time of a record as the log writes it, its first key, read from the
// raw line: false when the line does not start so (written by hand, or
// escaped), which leaves the decision to the parsed record.
bool RawTime(const char *data, size_t size, const char *&time, size_t &length)
{
    static const char kHead[] = "{\"time\":\"";
    const size_t head = sizeof(kHead) - 1;
    if (size <= head || memcmp(data, kHead, head) != 0) {
        return false;
    }
    const char *start = data + head;
    const void *quote = memchr(start, '"', size - head);
    if (!quote) {
        return false;
    }
    length = static_cast<size_t>(static_cast<const char *>(quote) - start);
    if (memchr(start, '\\', length)) {
        return false;
    }
    time = start;
    return true;
}

// Whether a time lies in the query's range: the same comparisons as
// Matches makes of the parsed record's time.
bool InTimeRange(const char *time, size_t length, const LogQuery &query)
{
    std::string_view text(time, length);
    if (!query.since.empty() && text.compare(0, query.since.size(), query.since) < 0) {
        return false;
    }
    if (!query.until.empty() && text.compare(0, query.until.size(), query.until) > 0) {
        return false;
    }
    return true;
}

// Whether the raw line can match the text filters at all: each filtered
// value appears in it as a JSON string. Saves parsing most lines.
bool MayMatch(std::string_view line, const std::vector<std::string> &needles)
{
    for (const std::string &needle : needles) {
        if (line.find(needle) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseLogQuery(const Json::Value &params, const std::vector<std::string> &allowed,
                   LogQuery &query, int &hostCode, std::string &message, std::string *field)
{
    for (const std::string &name : params.getMemberNames()) {
        const Json::Value &value = params[name];
        if (field != nullptr) {
            *field = name;
        }
        if (name == "offset" || name == "limit") {
            long long number = 0;
            if (!Count(value, name == "limit" ? 1 : 0,
                       name == "limit" ? kMaxPageLimit : 1000000000000LL, number)) {
                hostCode = kHostBadPaging;
                message = name == "limit"
                              ? "limit must be a whole number from 1 to " +
                                    std::to_string(kMaxPageLimit)
                              : "offset must be a whole number, 0 or more";
                return false;
            }
            if (name == "limit") {
                query.limit = static_cast<int>(number);
            } else {
                query.offset = number;
            }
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
                      ", since, until, offset and limit";
            return false;
        }
        const std::string suffix = "_contains";
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            query.contains.emplace_back(name, text);
        } else {
            query.equals.emplace_back(name, text);
        }
    }
    if (field != nullptr) {
        field->clear();
    }
    return true;
}

bool ReadLogPage(const std::string &path, const LogQuery &query, Json::Value &page,
                 int &hostCode, std::string &message)
{
    Json::Value items(Json::arrayValue);
    std::vector<std::string> needles;
    for (const auto &filter : query.equals) {
        if (filter.first == "kind" && filter.second == kSettingsKind) {
            continue;  // matched by the kind's absence
        }
        std::string quoted = qarnsim::live::JsonString(filter.second);
        // Numbers are written bare, texts quoted.
        needles.push_back(filter.second.find_first_not_of("0123456789") == std::string::npos
                              ? filter.second
                              : quoted);
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    long long skipped = 0;
    bool more = false;
    bool filtered = !query.equals.empty() || !query.contains.empty() || !query.since.empty() ||
                    !query.until.empty();
    for (int n = 0; n <= kRotatedFiles && !more; ++n) {
        std::string file = n == 0 ? path : path + "." + std::to_string(n);
        BackwardLines lines(file);
        if (!lines.Opened()) {
            if (errno == ENOENT) {
                if (n == 0) {
                    continue;  // nothing written yet, or just rotated
                }
                break;
            }
            hostCode = kHostLogUnreadable;
            message = "the log " + file + " cannot be read: " + strerror(errno);
            return false;
        }
        bool timed = !query.since.empty() || !query.until.empty();
        const char *data = nullptr;
        size_t size = 0;
        while (lines.Previous(data, size)) {
            // A record outside the time range is passed over unparsed: the
            // log is close to time order but not strictly (two collectors
            // append, the clock may step), so every line is looked at.
            const char *time = nullptr;
            size_t length = 0;
            if (timed && RawTime(data, size, time, length) && !InTimeRange(time, length, query)) {
                continue;
            }
            if (filtered && !MayMatch(std::string_view(data, size), needles)) {
                continue;
            }
            if (!filtered && skipped < query.offset) {
                ++skipped;  // an unfiltered page skips lines without reading them
                continue;
            }
            Json::Value record;
            std::string errors;
            if (!reader->parse(data, data + size, &record, &errors) ||
                !record.isObject() || !Matches(record, query)) {
                continue;
            }
            if (skipped < query.offset) {
                ++skipped;
                continue;
            }
            if (static_cast<int>(items.size()) == query.limit) {
                more = true;
                break;
            }
            items.append(record);
        }
        if (lines.Failed()) {
            hostCode = kHostLogUnreadable;
            message = "the log " + file + " cannot be read";
            return false;
        }
    }
    page = Json::Value(Json::objectValue);
    page["items"] = items;
    page["offset"] = static_cast<Json::Int64>(query.offset);
    page["limit"] = query.limit;
    page["more"] = more;
    return true;
}

bool ActivityPage(const Json::Value &params, Json::Value &data, int &hostCode,
                  std::string &message, std::string *field)
{
    LogQuery query;
    if (!ParseLogQuery(params,
                       {"login", "protocol", "action", "address", "result", "login_contains",
                        "path_contains"},
                       query, hostCode, message, field)) {
        return false;
    }
    std::string path = qarnsim::live::ActivityLogPath();
    return ReadLogPage(path, query, data, hostCode, message);
}

bool ChangesPage(const Json::Value &params, Json::Value &data, int &hostCode,
                 std::string &message, std::string *field)
{
    LogQuery query;
    if (!ParseLogQuery(params, {"api", "via", "address", "result", "method", "kind"}, query, hostCode,
                       message, field)) {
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
        std::vector<Count> &counts = transfers_[KeyOf(session)];
        // A count that went back is another transfer under the same name.
        if (!counts.empty() && counts.back().bytes > session.transferBytes) {
            counts.clear();
        }
        counts.push_back({monotonicMs, session.transferBytes});
        while (counts.size() > 2 && monotonicMs - counts[1].ms >= kWindowMs) {
            counts.erase(counts.begin());
        }
        const Count &oldest = counts.front();
        long long spanMs = monotonicMs - oldest.ms;
        if (spanMs < 1000) {
            return -1;
        }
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
    static std::string KeyOf(const qarnsim::live::LiveSession &session)
    {
        return std::to_string(session.pid) + "\t" + session.direction + "\t" +
               session.transferPath;
    }

    std::mutex lock_;
    std::map<std::string, std::vector<Count>> transfers_;
};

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
    long long idle = session.transferring ? 0 : (nowMs - session.lastMs) / 1000;
    entry["idle_seconds"] = static_cast<Json::Int64>(idle < 0 ? 0 : idle);
    if (session.transferring) {
        Json::Value transfer(Json::objectValue);
        transfer["path"] = session.transferPath;
        transfer["direction"] = session.direction;
        transfer["bytes"] = static_cast<Json::Int64>(session.transferBytes);
        transfer["measure"] = session.transferMeasure;
        bool sized = session.transferSize >= 0;
        transfer["size"] = sized ? Json::Value(static_cast<Json::Int64>(session.transferSize))
                                 : Json::Value();
        transfer["percent"] = Json::Value();
        if (sized) {
            long long done = std::min(session.transferBytes, session.transferSize);
            transfer["percent"] =
                session.transferSize == 0
                    ? 100.0
                    : static_cast<double>(static_cast<long long>(
                          static_cast<double>(done) * 1000.0 /
                          static_cast<double>(session.transferSize))) /
                          10.0;
        }
        transfer["bytes_per_second"] =
            bytesPerSecond >= 0 ? Json::Value(static_cast<Json::Int64>(bytesPerSecond + 0.5))
                                : Json::Value();
        transfer["seconds_left"] = Json::Value();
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
    counts["ftp"] = 0;
    counts["ftps"] = 0;
    counts["sftp"] = 0;
    long long now = qarnsim::live::WallClockMs();
    long long monotonic = qarnsim::live::NowMs();
    std::vector<qarnsim::live::LiveSession> sessions = qarnsim::live::ListLiveSessions();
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
    if (id.size() - first <= 10) {
        pid = atoll(id.c_str() + first);
    }
    // The session as listed before it ends, for the change record.
    qarnsim::live::LiveSession closing;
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
        break;
    }
    hostCode = kHostCloseFailed;
    message = "the session " + id + " could not be ended";
    return false;
}
