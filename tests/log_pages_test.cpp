// Pages of a log with since and until at its edges: the first and the last
// record, the records on either side of a rotation and of a read block's
// edge, records out of time order (two collectors append to one log, the
// clock may step back) and a line written by hand with its time not first.
// Each page is checked against the records picked one by one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <json/value.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "activity/activity_log.h"
#include "host/log_pages.h"

namespace {

const long long kStart = 1798250584000LL;  // 2026-12-26T02:03:04.000Z

struct Line {
    long long timeMs;  // -1: not a record's first key
    std::string text;
    int port;
};

class LogPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qarn-log-pages-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/activity.log";
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    static Line Record(long long timeMs, int port)
    {
        qarnsim::live::ActivityRecord record;
        record.timeMs = timeMs;
        record.protocol = port % 2 ? "sftp" : "ftp";
        record.login = "alice";
        record.address = "127.0.0.2";
        record.port = port;
        record.action = "download";
        record.path = "/public/a-file-name-long-enough-to-fill-blocks-" + std::to_string(port);
        record.bytes = port;
        record.result = "ok";
        std::string text = qarnsim::live::FormatActivityRecord(record);
        text.pop_back();  // its newline
        return {timeMs, text, port};
    }

    // Writes the files oldest first: files[0] is the oldest rotated one.
    void Write(const std::vector<std::vector<Line>> &files)
    {
        for (size_t n = 0; n < files.size(); ++n) {
            size_t age = files.size() - 1 - n;
            std::ofstream out(age == 0 ? path_ : path_ + "." + std::to_string(age));
            for (const Line &line : files[n]) {
                out << line.text << "\n";
            }
            for (const Line &line : files[n]) {
                all_.push_back(line);
            }
        }
    }

    // The ports of the records in [since, until] (prefixes), newest first.
    std::vector<int> Expected(const std::string &since, const std::string &until) const
    {
        std::vector<int> ports;
        for (auto line = all_.rbegin(); line != all_.rend(); ++line) {
            std::string time = qarnsim::live::FormatUtcMs(line->timeMs);
            if ((since.empty() || time.compare(0, since.size(), since) >= 0) &&
                (until.empty() || time.compare(0, until.size(), until) <= 0)) {
                ports.push_back(line->port);
            }
        }
        return ports;
    }

    std::vector<int> Read(const std::string &since, const std::string &until, bool &more,
                          int limit = kMaxPageLimit, long long offset = 0) const
    {
        LogQuery query;
        query.since = since;
        query.until = until;
        query.limit = limit;
        query.offset = offset;
        Json::Value page;
        int code = 0;
        std::string message;
        EXPECT_TRUE(ReadLogPage(path_, query, page, code, message)) << message;
        std::vector<int> ports;
        for (const Json::Value &item : page["items"]) {
            ports.push_back(item["port"].asInt());
        }
        more = page["more"].asBool();
        return ports;
    }

    std::string dir_;
    std::string path_;
    std::vector<Line> all_;
};

// One time a line: the record's time to the millisecond.
std::string At(long long timeMs)
{
    std::string text = qarnsim::live::FormatUtcMs(timeMs);
    return text.substr(0, text.size() - 1);  // without its Z, as a query holds it
}

TEST_F(LogPages, SinceAndUntilAtTheEdges)
{
    // Three files of 400 records (each over one read block of 64 KiB), one
    // record every 10 ms; in the middle file two records out of order and
    // a hand-written line whose time is not its first key.
    std::vector<std::vector<Line>> files(3);
    int port = 1;
    long long time = kStart;
    for (auto &file : files) {
        for (int n = 0; n < 400; ++n, ++port, time += 10) {
            file.push_back(Record(time, port));
        }
    }
    std::swap(files[1][100].timeMs, files[1][101].timeMs);
    files[1][100] = Record(files[1][100].timeMs, files[1][100].port);
    files[1][101] = Record(files[1][101].timeMs, files[1][101].port);
    files[1][300] = Record(kStart - 5000, files[1][300].port);  // the clock stepped back
    Line byHand = Record(kStart + 4005, 9999);
    byHand.text = R"({"login":"alice","port":9999,"time":")" +
                  qarnsim::live::FormatUtcMs(kStart + 4005) + "\"}";
    files[1].insert(files[1].begin() + 200, byHand);
    Write(files);

    const long long first = kStart;
    const long long last = time - 10;
    const long long rotated = kStart + 3990;  // the oldest file's newest record
    std::vector<long long> edges = {first, last, rotated, rotated + 10, kStart - 5000,
                                    files[1][100].timeMs, kStart + 4005};
    for (long long edge : edges) {
        for (long long at : {edge - 1, edge, edge + 1}) {
            for (const auto &range : std::vector<std::pair<std::string, std::string>>{
                     {At(at), ""}, {"", At(at)}, {At(at), At(at)}, {At(at), At(at + 10)},
                     {At(at).substr(0, 19), ""}, {"", At(at).substr(0, 19)}}) {
                SCOPED_TRACE("since=" + range.first + " until=" + range.second);
                std::vector<int> expected = Expected(range.first, range.second);
                bool more = true;
                std::vector<int> got = Read(range.first, range.second, more);
                size_t whole = std::min<size_t>(expected.size(), kMaxPageLimit);
                EXPECT_EQ(got, std::vector<int>(expected.begin(), expected.begin() + whole));
                EXPECT_EQ(more, expected.size() > whole);
                // A page deep into the range, and whether more follows.
                if (expected.size() > 3) {
                    got = Read(range.first, range.second, more, 2, 1);
                    EXPECT_EQ(got, std::vector<int>(expected.begin() + 1, expected.begin() + 3));
                    EXPECT_EQ(more, expected.size() > 3);
                }
            }
        }
    }
}


// A rotation between the opening of two files makes one file appear under
// two names (the current file just renamed to .1). The read must never give
// its records twice: it opens the files again, and says so when the names
// never settle.
TEST_F(LogPages, AFileUnderTwoNamesIsNeverReadTwice)
{
    std::vector<std::vector<Line>> files(1);
    for (int n = 0; n < 5; ++n) {
        files[0].push_back(Record(kStart + n * 10, n + 1));
    }
    Write(files);
    ASSERT_EQ(link(path_.c_str(), (path_ + ".1").c_str()), 0);
    LogQuery query;
    Json::Value page;
    int code = 0;
    std::string message;
    EXPECT_FALSE(ReadLogPage(path_, query, page, code, message));
    EXPECT_EQ(code, kHostLogUnreadable);
    EXPECT_NE(message.find("rotated"), std::string::npos) << message;
}

// The total counts every match, past the page and across the rotated files,
// and agrees with the pages read one after another.
TEST_F(LogPages, TotalCountsEveryMatchAcrossFiles)
{
    std::vector<std::vector<Line>> files(3);
    int port = 1;
    for (auto &file : files) {
        for (int n = 0; n < 300; ++n, ++port) {
            file.push_back(Record(kStart + port * 10, port));
        }
    }
    Write(files);
    for (const std::string &since : {std::string(), At(kStart + 2500)}) {
        SCOPED_TRACE(since);
        LogQuery query;
        query.since = since;
        query.total = true;
        query.limit = 7;
        query.offset = 3;
        Json::Value page;
        int code = 0;
        std::string message;
        ASSERT_TRUE(ReadLogPage(path_, query, page, code, message)) << message;
        long long expected = static_cast<long long>(Expected(since, "").size());
        EXPECT_EQ(page["total"].asInt64(), expected);
        EXPECT_EQ(page["items"].size(), 7u);
        query.offset = expected - 1;
        ASSERT_TRUE(ReadLogPage(path_, query, page, code, message)) << message;
        EXPECT_EQ(page["items"].size(), 1u);
        EXPECT_FALSE(page["more"].asBool());
        EXPECT_EQ(page["total"].asInt64(), expected);
    }
}

}  // namespace
