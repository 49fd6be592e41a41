// The activity log: one record per login, logout and file operation of the
// live daemons' clients, in <root>/log/activity.log.
//
// A record is one JSON object on one line, its keys always in this order:
//   {"time":"2026-12-26T02:03:04.567Z","protocol":"ftp","login":"alice",
//    "address":"127.0.0.2","port":40312,"action":"upload","path":"/a.txt",
//    "bytes":5,"result":"ok"}
// followed by the record's extra keys ("reason", "to", "session"). Every text
// is a JSON string, so no login or path can end a record or start another.
//
// Appends take a lock beside the log, rotate by size (activity.log.1 is the
// newest rotated file), write each record with one write(2) on an O_APPEND
// descriptor and flush it to disk before returning: a kill at any moment
// leaves whole records only, and nothing is lost when a daemon restarts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qarnsim {
namespace live {

struct ActivityRecord {
    long long timeMs = 0;  // milliseconds since the epoch, UTC
    std::string protocol;  // "ftp", "ftps", "sftp"
    std::string login;
    std::string address;
    int port = 0;
    std::string action;  // login logout upload download delete rename mkdir rmdir
    std::string path;
    long long bytes = 0;
    std::string result;  // "ok", "refused", "aborted", "failed"
    std::vector<std::pair<std::string, std::string>> extra;  // text values, in order
};

// The longest text of one field kept in a record; longer texts are cut at a
// character boundary.
constexpr size_t kActivityFieldMax = 4096;

// 2026-12-26T02:03:04.567Z
std::string FormatUtcMs(long long timeMs);
// A UTC time as the records carry it (2026-12-26T02:03:04.567Z), or a
// start of one, which stands for the whole period it names: 2026-12-26 that
// day, 2026-12-26T02:03:04Z that second, 2026-12-26T02:0 those ten minutes.
// A closing Z may follow the hour, the minute, the second or the fraction
// (1 to 3 digits). Refused: a text of another form, and one that no real
// time begins with (month 13, 30 February, 29 February of a common year,
// hour 24, minute or second 60).
struct UtcTime {
    std::string prefix;    // the text without its Z: what the times of the period start with
    bool zoned = false;    // it ended with Z
    bool toSecond = false; // it names at least the second
    long long ms = 0;      // the period's first millisecond, once the date is whole
};
bool ReadUtcTime(const std::string &text, UtcTime &time);
// Milliseconds since the epoch, from the real-time clock.
long long WallClockMs();
// `text` as a JSON string with its quotes. Control characters, quotes and
// backslashes are escaped; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string &text);
// The record's line, with its newline.
std::string FormatActivityRecord(const ActivityRecord &record);

// How much the activity log keeps: the current file and its rotated files
// together stay within `totalBytes`.
struct ActivityLimits {
    long long totalBytes = 64LL * 1024 * 1024;
    int files = 5;  // the current file and four rotated ones
};
// The limits from <root>/etc/live.conf key `key` (at least 1 MiB), the
// default when the key or the file is missing.
ActivityLimits ReadActivityLimits(const char *key = "activity_log_max_bytes");

// <root>/log/activity.log, its directory made when missing; empty when the
// root has none.
std::string ActivityLogPath();

// Appends `line` (one whole record with its newline) to the log at `path`
// with the limits given. False when it could not be written and flushed.
bool AppendActivityLine(const std::string &path, const std::string &line,
                        const ActivityLimits &limits);
// Appends one record to this root's activity log.
bool AppendActivity(const ActivityRecord &record);

}  // namespace live
}  // namespace qarnsim
