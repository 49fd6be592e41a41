// The activity log's record format and its appends (see activity_log.h).
#include "activity/activity_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// Looked up below the device root through DevicePath, so each root has its own limits.
const char kLiveConf[] = "/etc/live.conf";
// Floor for a configured total: split over the default five files it still leaves 209715 bytes for
// each.
const long long kSmallestTotal = 1024LL * 1024;

// The length of the UTF-8 sequence at text[i], 0 when it is not one.
size_t Utf8Length(const std::string &text, size_t i)
{
    // The lead byte gives the length and the lowest code point that needs that length; a stray
    // continuation byte such as 0x80 matches no case and yields 0.
    unsigned char first = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned int lowest = 0;
    if (first < 0x80) {
        return 1;
    } else if ((first & 0xE0) == 0xC0) {
        length = 2;
        lowest = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        lowest = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, so the loop below never reads
    // past it.
    if (i + length > text.size()) {
        return 0;
    }
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. For E2 82 AC the code grows from 0x2 to 0x82 to 0x20AC.
    unsigned int code = first & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are no characters.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Walks the text one character at a time and appends its escaped form without the quotes. The
// limit counts bytes of the input, not of the output, so a field full of escapes can take more
// than kActivityFieldMax bytes in the record.
void AppendEscaped(std::string &out, const std::string &text)
{
    size_t kept = 0;
    for (size_t i = 0; i < text.size() && kept < kActivityFieldMax;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = Utf8Length(text, i);
        if (length == 0) {
            // U+FFFD in UTF-8. Only the one bad byte is skipped, so decoding picks up again at the
            // very next byte, and it counts as one kept byte although three are written.
            out += "\xEF\xBF\xBD";
            ++i;
            ++kept;
            continue;
        }
        // A character that would cross the limit is dropped whole: with 4095 bytes kept, a
        // two-byte character ends the text.
        if (kept + length > kActivityFieldMax) {
            break;
        }
        if (length > 1) {
            // U+2028 and U+2029 end lines for some readers: escaped too.
            if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            } else {
                out.append(text, i, length);
            }
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
        i += length;
        kept += length;
    }
}

// Writes a leading comma, so the object must already have a member. The key goes out unescaped and
// has to be a plain literal; only the value passes through JsonString.
void AddText(std::string &out, const char *key, const std::string &value)
{
    out += ",\"";
    out += key;
    out += "\":";
    out += JsonString(value);
}

void AddNumber(std::string &out, const char *key, long long value)
{
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

// Moves activity.log.N-1 to .N, ..., the current file to .1; the oldest
// file falls off the end.
bool Rotate(const std::string &path, int files)
{
    // With a single file there is nothing to shift to, so the full log is simply removed.
    if (files < 2) {
        return unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    std::string oldest = path + "." + std::to_string(files - 1);
    if (unlink(oldest.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    // Goes from the highest number down, because rename replaces its target: upwards, .1 would
    // overwrite .2 before that had moved. A gap in the numbers (ENOENT) is no failure.
    for (int n = files - 2; n >= 1; --n) {
        std::string from = path + "." + std::to_string(n);
        std::string to = path + "." + std::to_string(n + 1);
        if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return rename(path.c_str(), (path + ".1").c_str()) == 0;
}

// Flushes the directory entries, since syncing a file does not make its new name or a rename
// durable. Best effort: a failure is not reported.
void SyncDirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Holds the lock beside the log while it lives.
class LogLock {
public:
    explicit LogLock(const std::string &path)
        : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (fd_ >= 0) {
            // A signal can interrupt the wait, which is then taken up again; any other error
            // leaves the lock not held, which callers must check with held().
            while (flock(fd_, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    close(fd_);
                    fd_ = -1;
                    break;
                }
            }
        }
    }
    ~LogLock()
    {
        if (fd_ >= 0) {
            close(fd_);  // drops the lock
        }
    }
    // A copy would close the same descriptor twice and drop the lock early.
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

std::string FormatUtcMs(long long timeMs)
{
    time_t seconds = static_cast<time_t>(timeMs / 1000);
    int ms = static_cast<int>(timeMs % 1000);
    // Division rounds toward zero, so times before 1970 leave a negative rest. For -1 this gives
    // second -1 and 999 ms, which is 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    struct tm utc;
    // Fails when the year does not fit in an int; the epoch then stands in, so the record still
    // has a well-formed time.
    if (!gmtime_r(&seconds, &utc)) {
        return "1970-01-01T00:00:00.000Z";
    }
    char text[96];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

namespace {

bool LeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table.
int DaysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
long long DaysFromEpoch(int year, int month, int day)
{
    // Years are counted from March, so a leap day falls at the end of its year and the month
    // lengths follow one formula. January and February belong to the year before.
    long long y = month <= 2 ? year - 1 : year;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yearOfEra = y - era * 400;
    long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01.
    // For that date era is 4 and dayOfEra 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + dayOfEra - 719468;
}

}  // namespace

// Checks the shape against the form first, then each number's range, and fills `time` along the
// way. On false, `time` may already hold the prefix and the zone flag.
bool ReadUtcTime(const std::string &text, UtcTime &time)
{
    // Where each part of YYYY-MM-DDTHH:MM:SS.fff lies, with its range.
    struct Part {
        size_t at, width;
        int low, high;
    };
    static const char kForm[] = "0000-00-00T00:00:00.000";
    const size_t kFormSize = sizeof(kForm) - 1;
    time = UtcTime();
    time.prefix = text;
    if (!time.prefix.empty() && time.prefix.back() == 'Z') {
        time.prefix.pop_back();
        time.zoned = true;
    }
    const std::string &p = time.prefix;
    if (p.empty() || p.size() > kFormSize) {
        return false;
    }
    for (size_t i = 0; i < p.size(); ++i) {
        // A '0' in the form stands for any digit; every other character must match exactly. The
        // parsing below relies on this and does no checks of its own.
        if (kForm[i] == '0' ? p[i] < '0' || p[i] > '9' : p[i] != kForm[i]) {
            return false;
        }
    }
    // A Z closes the hour, the minute, the second or a fraction.
    if (time.zoned && !(p.size() == 13 || p.size() == 16 || p.size() == 19 || p.size() > 20)) {
        return false;
    }
    int values[7] = {0, 1, 1, 0, 0, 0, 0};
    const Part parts[] = {{0, 4, 0, 9999}, {5, 2, 1, 12}, {8, 2, 1, 31}, {11, 2, 0, 23},
                          {14, 2, 0, 59},  {17, 2, 0, 59}, {20, 3, 0, 999}};
    for (size_t n = 0; n < 7 && parts[n].at < p.size(); ++n) {
        const Part &part = parts[n];
        // The day is reached only when the month is complete and within 1 to 12, so the table
        // lookup is in range.
        int high = n == 2 ? DaysInMonth(values[0], values[1]) : part.high;
        // The digits given, and the least and the most that they can grow to.
        size_t given = std::min(part.width, p.size() - part.at);
        int least = 0, most = 0;
        for (size_t i = 0; i < part.width; ++i) {
            int digit = i < given ? p[part.at + i] - '0' : -1;
            least = least * 10 + (digit < 0 ? 0 : digit);
            most = most * 10 + (digit < 0 ? 9 : digit);
        }
        // Refused only when no completion can fit. Day "3" spans 30 to 39, which meets 31 in
        // December but lies above 28 in a common February.
        if (most < part.low || least > high) {
            return false;
        }
        // The least completion marks the start of the period: minute "0" gives 0, and the fraction
        // "5" gives 500 ms.
        values[n] = least;
    }
    time.toSecond = p.size() >= 19;
    // From ten characters on the date is whole; parts not given keep their starting zeros, so the
    // result is the period's first moment.
    if (p.size() >= 10) {
        int millis = values[6];
        time.ms = ((DaysFromEpoch(values[0], values[1], values[2]) * 24 + values[3]) * 60 +
                   values[4]) * 60000LL + values[5] * 1000LL + millis;
    }
    return true;
}

long long WallClockMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string JsonString(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    AppendEscaped(out, text);
    out += '"';
    return out;
}

// The line ends with the newline that AppendActivityLine insists on. The extra keys are escaped as
// well, since they come from the record and are not literals.
std::string FormatActivityRecord(const ActivityRecord &record)
{
    std::string line = "{\"time\":\"" + FormatUtcMs(record.timeMs) + "\"";
    AddText(line, "protocol", record.protocol);
    AddText(line, "login", record.login);
    AddText(line, "address", record.address);
    AddNumber(line, "port", record.port);
    AddText(line, "action", record.action);
    AddText(line, "path", record.path);
    AddNumber(line, "bytes", record.bytes);
    AddText(line, "result", record.result);
    for (const auto &field : record.extra) {
        line += ",";
        line += JsonString(field.first);
        line += ":";
        line += JsonString(field.second);
    }
    line += "}\n";
    return line;
}

ActivityLimits ReadActivityLimits(const char *key)
{
    ActivityLimits limits;
    std::string path = DevicePath(kLiveConf);
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
        return limits;
    }
    KeyValueFile file;
    if (!file.Load(kLiveConf)) {
        return limits;
    }
    std::string total = file.Get(key, "");
    if (!total.empty()) {
        char *end = nullptr;
        errno = 0;
        long long value = strtoll(total.c_str(), &end, 10);
        // A value that overflows, has trailing text such as "64M", or is zero or negative keeps
        // the default, while a small positive one such as 1000 is raised to 1048576.
        if (errno == 0 && end && *end == '\0' && value > 0) {
            limits.totalBytes = value < kSmallestTotal ? kSmallestTotal : value;
        }
    }
    return limits;
}

std::string ActivityLogPath()
{
    std::string dir = DevicePath("/log");
    if (dir.empty() || !MakeDirectories(dir)) {
        return "";
    }
    return dir + "/activity.log";
}

// Everything from the size check to the final sync happens under one lock, so no other appender
// can rotate or write in between.
bool AppendActivityLine(const std::string &path, const std::string &line,
                        const ActivityLimits &limits)
{
    if (path.empty() || line.empty() || line.back() != '\n') {
        return false;
    }
    LogLock lock(path);
    if (!lock.held()) {
        return false;
    }
    int files = limits.files < 1 ? 1 : limits.files;
    // The default 64 MiB over five files gives 13421772 bytes for each.
    long long perFile = limits.totalBytes / files;
    struct stat current;
    // lstat does not follow links, so a symbolic link at this path counts as no regular file and
    // is refused; O_NOFOLLOW below holds the same rule at the open.
    if (lstat(path.c_str(), &current) == 0) {
        if (!S_ISREG(current.st_mode)) {
            return false;
        }
        // A file holds at least one record, so a record longer than a
        // file's share still lands, in a file of its own.
        if (current.st_size > 0 &&
            current.st_size + static_cast<long long>(line.size()) > perFile) {
            if (!Rotate(path, files)) {
                return false;
            }
            SyncDirectoryOf(path);
        }
    } else if (errno != ENOENT) {
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        return false;
    }
    struct stat before;
    // The size before the write is where this record starts, and a short write is cut back to it.
    // The lock keeps other appenders from moving that point.
    bool ok = fstat(fd, &before) == 0;
    // One write: a reader or a kill sees the whole record or none of it.
    ssize_t written = ok ? write(fd, line.data(), line.size()) : -1;
    ok = written == static_cast<ssize_t>(line.size());
    if (!ok && written > 0) {
        // A short write (a full disk): no torn record stays behind.
        if (ftruncate(fd, before.st_size) != 0) {
            ok = false;
        }
    }
    if (ok && fdatasync(fd) != 0) {
        ok = false;
    }
    if (close(fd) != 0) {
        ok = false;
    }
    // An empty file may have just been created, by the first append or after a rotation, so its
    // name must reach the disk too.
    if (ok && before.st_size == 0) {
        SyncDirectoryOf(path);
    }
    return ok;
}

// The limits are read again for each record, so a changed setting applies from the next append. An
// empty log path makes the append return false.
bool AppendActivity(const ActivityRecord &record)
{
    return AppendActivityLine(ActivityLogPath(), FormatActivityRecord(record),
                              ReadActivityLimits());
}

}  // namespace live
}  // namespace qarnsim
