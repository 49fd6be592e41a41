// Reading refused-login records and counting them per address.
#include <cstdlib>
#include <ctime>
#include <json/reader.h>
#include <json/value.h>
#include <memory>

#include "defence/internal.h"

namespace qarnsim {
namespace live {

namespace {

bool Digits(const std::string &text, size_t at, size_t count, int &value)
{
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

const size_t kMaxRecordBytes = 64 * 1024;

}  // namespace

bool ParseUtcTime(const std::string &text, long long &ms)
{
    // YYYY-MM-DDTHH:MM:SS[.fff]Z
    int year, month, day, hour, minute, second;
    if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' ||
        !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
        text[10] != 'T' || !Digits(text, 11, 2, hour) || text[13] != ':' ||
        !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
        return false;
    }
    int millis = 0;
    size_t at = 19;
    if (text[at] == '.') {
        size_t digits = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (digits < 3) {
                millis = millis * 10 + (text[at] - '0');
            }
        }
        if (digits == 0) {
            return false;
        }
        for (; digits < 3; ++digits) {
            millis *= 10;
        }
    }
    if (at + 1 != text.size() || text[at] != 'Z' || month < 1 || month > 12 || day < 1 ||
        day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    struct tm parts = {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    time_t seconds = timegm(&parts);
    if (seconds == static_cast<time_t>(-1)) {
        return false;
    }
    ms = static_cast<long long>(seconds) * 1000 + millis;
    return true;
}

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
    for (long long at : times) {
        if (at > timeMs - windowMs && at <= timeMs) {
            ++counted;
        }
    }
    if (counted < maxFailures) {
        return false;
    }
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
