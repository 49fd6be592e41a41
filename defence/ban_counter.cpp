// Reading refused-login records and counting them per address.
#include <cstdlib>
#include <json/reader.h>
#include <json/value.h>
#include <memory>

#include "activity/activity_log.h"
#include "defence/internal.h"

namespace qarnsim {
namespace live {

namespace {

// A line of exactly 65536 bytes is still read; a longer one is refused before the JSON parser sees
// it.
const size_t kMaxRecordBytes = 64 * 1024;

}  // namespace

// Sets ms only on success, so a refused time leaves the caller's value as it was.
bool ParseUtcTime(const std::string &text, long long &ms)
{
    // A record's time: to the second at least, with its Z.
    UtcTime time;
    if (!ReadUtcTime(text, time) || !time.zoned || !time.toSecond) {
        return false;
    }
    ms = time.ms;
    return true;
}

// True means a well-formed record, not a refused login: record.refused tells that, and any other
// action or result leaves it false. On false the record may be partly filled, since the time and
// address are stored before the protocol is checked.
bool ParseLoginRecord(const std::string &line, LoginRecord &record)
{
    record = LoginRecord();
    if (line.empty() || line.size() > kMaxRecordBytes || line[0] != '{') {
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["rejectDupKeys"] = true;
    builder["stackLimit"] = 16;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors) ||
        !value.isObject()) {
        return false;
    }
    // A missing key reads as null, so the isString checks below refuse it along with a value of
    // another type.
    const Json::Value &time = value["time"];
    const Json::Value &protocol = value["protocol"];
    const Json::Value &address = value["address"];
    const Json::Value &action = value["action"];
    const Json::Value &result = value["result"];
    if (!time.isString() || !protocol.isString() || !address.isString() ||
        !action.isString() || !result.isString() ||
        !ParseUtcTime(time.asString(), record.timeMs) ||
        !CanonicalAddress(address.asString(), record.address)) {
        return false;
    }
    record.protocol = protocol.asString();
    if (record.protocol != "ftp" && record.protocol != "ftps" && record.protocol != "sftp") {
        return false;
    }
    record.refused = action.asString() == "login" && result.asString() == "refused";
    return true;
}

// True when this failure brings the address to maxFailures within the window. With a window of
// 60000 and a maximum of 3, failures at 1000, 30000 and 61000 count 2, because 1000 is not after
// 61000 - 60000; one more at 62000 counts 3 and returns true.
bool FailureCounter::Refused(const std::string &address, long long timeMs, long long windowMs,
                             int maxFailures, int &counted)
{
    Prune(timeMs, windowMs);
    std::deque<long long> &times = failures_[address];
    // Records arrive in order; one out of order still counts at its time.
    times.push_back(timeMs);
    while (!times.empty() && times.front() <= timeMs - windowMs) {
        times.pop_front();
    }
    counted = 0;
    // The deque is in order of arrival, not of time, so times outside the window can remain behind
    // the front; each is checked again.
    for (long long at : times) {
        if (at > timeMs - windowMs && at <= timeMs) {
            ++counted;
        }
    }
    if (counted < maxFailures) {
        return false;
    }
    // The count starts afresh after a true. The reference times ends with the entry and must not
    // be used from here on.
    failures_.erase(address);
    return true;
}

void FailureCounter::ForgetUpTo(const std::string &address, long long timeMs)
{
    auto found = failures_.find(address);
    if (found == failures_.end()) {
        return;
    }
    std::deque<long long> &times = found->second;
    while (!times.empty() && times.front() <= timeMs) {
        times.pop_front();
    }
    // An address with nothing left goes at once rather than waiting for Prune.
    if (times.empty()) {
        failures_.erase(found);
    }
}

void FailureCounter::Prune(long long nowMs, long long windowMs)
{
    // Once a window, the addresses whose every failure is outside it go,
    // so a spray of one try per address keeps no memory for long.
    if (nowMs - lastPruneMs_ < windowMs) {
        return;
    }
    // Refused passes a record's time here, not the clock's, so the pace of pruning follows the
    // records.
    lastPruneMs_ = nowMs;
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (it->second.empty() || it->second.back() <= nowMs - windowMs) {
            it = failures_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace live
}  // namespace qarnsim
