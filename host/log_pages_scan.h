// The records of a log and of its rotated files (path.1 the newest of
// them, up to path.16) that match a query, newest first, one at a time: what
// a page, its total and an export of the log read.
//
// Every file is opened before the first is read, and a set of files in
// which a rotation renamed one under the opening is opened again, so that
// a long read sees the log as it was when it started: no record twice and
// none passed over, whatever the writers append or rotate meanwhile. The
// readers take no lock; a writer never waits for them.
#pragma once

#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

#include "host/log_pages.h"

// A record's field as text: a string, or an integer in decimal.
bool LogFieldText(const Json::Value &value, std::string &text);

class LogScan {
public:
    LogScan(const std::string &path, const LogQuery &query);
    ~LogScan();
    LogScan(const LogScan &) = delete;
    LogScan &operator=(const LogScan &) = delete;

    // Opens the files; false with the host code and message when one
    // exists but cannot be opened.
    bool Open(int &hostCode, std::string &message);

    // Passes over up to `count` matching records (an unfiltered query
    // counts lines without parsing them); how many it passed over.
    long long Skip(long long count);
    // The next matching record; false at the end or when a read failed.
    bool Next(Json::Value &record);
    // How many matching records are left, read to the end.
    long long CountRest();

    // A read failed; the message says which file.
    bool Failed(int &hostCode, std::string &message) const;

private:
    class Lines;
    bool NextLine(const char *&data, size_t &size);
    bool Candidate(const char *data, size_t size) const;

    std::string path_;
    LogQuery query_;
    bool filtered_;
    bool timed_;
    std::vector<std::string> needles_;
    std::vector<std::unique_ptr<Lines>> files_;
    std::vector<std::string> names_;
    size_t current_ = 0;
    bool failed_ = false;
    struct Parser;
    std::unique_ptr<Parser> parser_;
};
