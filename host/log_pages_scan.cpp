// Reading a log's records that match a query (see log_pages_scan.h).
#include "host/log_pages_scan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

#include "activity/activity_log.h"
#include "host/admin_changes.h"

bool LogFieldText(const Json::Value &value, std::string &text)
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
            device_ = info.st_dev;
            inode_ = info.st_ino;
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
    // The file's device and inode, which a rename keeps.
    std::pair<dev_t, ino_t> Identity() const { return {device_, inode_}; }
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
    dev_t device_ = 0;
    ino_t inode_ = 0;
    long long position_ = 0;
    std::string buffer_;
    size_t end_ = 0;
    bool failed_ = false;
};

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
    if (LogFieldText(record[field], text) && HoldsFolded(text, part)) {
        return true;
    }
    return field == "path" && LogFieldText(record["to"], text) && HoldsFolded(text, part);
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
        } else if (!LogFieldText(value, text)) {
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


// How often a set of files that a rotation renamed under the opening is
// opened again before the read gives up.
const int kOpenTries = 8;

}  // namespace

class LogScan::Lines : public BackwardLines {
public:
    using BackwardLines::BackwardLines;
};

struct LogScan::Parser {
    Parser() : reader(Json::CharReaderBuilder().newCharReader()) {}
    std::unique_ptr<Json::CharReader> reader;
};

LogScan::LogScan(const std::string &path, const LogQuery &query)
    : path_(path), query_(query), parser_(new Parser)
{
    filtered_ = !query.equals.empty() || !query.contains.empty() || !query.since.empty() ||
                !query.until.empty();
    timed_ = !query.since.empty() || !query.until.empty();
    for (const auto &filter : query.equals) {
        if (filter.first == "kind" && filter.second == kSettingsKind) {
            continue;  // matched by the kind's absence
        }
        // Numbers are written bare, texts quoted.
        needles_.push_back(filter.second.find_first_not_of("0123456789") == std::string::npos
                               ? filter.second
                               : qarnsim::live::JsonString(filter.second));
    }
}

LogScan::~LogScan() = default;

bool LogScan::Open(int &hostCode, std::string &message)
{
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        files_.clear();
        names_.clear();
        std::vector<std::pair<dev_t, ino_t>> seen;
        bool renamed = false;
        for (int n = 0; n <= kRotatedFiles; ++n) {
            std::string file = n == 0 ? path_ : path_ + "." + std::to_string(n);
            std::unique_ptr<Lines> lines(new Lines(file));
            if (!lines->Opened()) {
                if (errno == ENOENT) {
                    if (n == 0) {
                        continue;  // nothing written yet, or just rotated
                    }
                    break;
                }
                hostCode = kHostLogUnreadable;
                message = "the log " + file + " cannot be read: " + strerror(errno);
                files_.clear();
                return false;
            }
            std::pair<dev_t, ino_t> identity = lines->Identity();
            if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
                renamed = true;  // rotated between two opens
                break;
            }
            seen.push_back(identity);
            files_.push_back(std::move(lines));
            names_.push_back(file);
        }
        if (!renamed) {
            current_ = 0;
            return true;
        }
    }
    files_.clear();
    hostCode = kHostLogUnreadable;
    message = "the log " + path_ + " was rotated during every attempt to read it; try again";
    return false;
}

bool LogScan::NextLine(const char *&data, size_t &size)
{
    while (current_ < files_.size() && !failed_) {
        if (files_[current_]->Previous(data, size)) {
            return true;
        }
        if (files_[current_]->Failed()) {
            failed_ = true;
            return false;
        }
        ++current_;
    }
    return false;
}

// Whether a raw line can match at all, judged without parsing it. A record
// outside the time range is passed over unparsed: the log is close to time
// order but not strictly (two collectors append, the clock may step), so
// every line is looked at.
bool LogScan::Candidate(const char *data, size_t size) const
{
    const char *time = nullptr;
    size_t length = 0;
    if (timed_ && RawTime(data, size, time, length) && !InTimeRange(time, length, query_)) {
        return false;
    }
    return MayMatch(std::string_view(data, size), needles_);
}

long long LogScan::Skip(long long count)
{
    long long skipped = 0;
    const char *data = nullptr;
    size_t size = 0;
    if (!filtered_) {
        // An unfiltered skip counts lines without reading them.
        while (skipped < count && NextLine(data, size)) {
            ++skipped;
        }
        return skipped;
    }
    Json::Value record;
    while (skipped < count && Next(record)) {
        ++skipped;
    }
    return skipped;
}

bool LogScan::Next(Json::Value &record)
{
    const char *data = nullptr;
    size_t size = 0;
    while (NextLine(data, size)) {
        if (filtered_ && !Candidate(data, size)) {
            continue;
        }
        std::string errors;
        if (!parser_->reader->parse(data, data + size, &record, &errors) || !record.isObject() ||
            !Matches(record, query_)) {
            continue;
        }
        return true;
    }
    return false;
}

long long LogScan::CountRest()
{
    return Skip(LLONG_MAX);
}

bool LogScan::Failed(int &hostCode, std::string &message) const
{
    if (!failed_) {
        return false;
    }
    hostCode = kHostLogUnreadable;
    message = "the log " + names_[current_] + " cannot be read";
    return true;
}
