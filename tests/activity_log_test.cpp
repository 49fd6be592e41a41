// The activity log's records and appends: the exact line format, user texts
// that cannot forge a record, rotation within the limit with the newest
// records kept, and whole records only under concurrent writers and kill -9.
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "activity/activity_log.h"
#include "tests/support/device.h"

namespace {

using qarnsim::live::ActivityLimits;
using qarnsim::live::ActivityRecord;
using qarnsim::live::AppendActivityLine;
using qarnsim::live::FormatActivityRecord;

// An unterminated last line comes back like a whole one and newlines are stripped, so callers add
// "\n" again before comparing with a formatted record. A missing file gives an empty vector.
std::vector<std::string> LinesOf(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Keeps the raw bytes, so a caller can see whether the file ends in a newline, which LinesOf()
// hides.
std::string TextOf(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The strict settings turn a forgery into a parse error: text after the first object fails, and so
// does a second "result" key, which would otherwise replace the first.
bool ParseObject(const std::string &line, Json::Value &value)
{
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(line.data(), line.data() + line.size(), &value, &errors) &&
           value.isObject();
}

// A file that does not exist counts as 0 bytes, so the rotation test can add up names that have
// not appeared yet.
long long FileSize(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// The time is fixed, so formatting the same fields twice gives the same bytes. The extra pairs are
// expected after "result", in the order given here.
ActivityRecord Sample()
{
    ActivityRecord record;
    record.timeMs = 1798250584567LL;  // 2026-12-26T02:03:04.567Z
    record.protocol = "ftps";
    record.login = "alice";
    record.address = "127.0.0.2";
    record.port = 40312;
    record.action = "rename";
    record.path = "/public/a.txt";
    record.bytes = 0;
    record.result = "ok";
    record.extra = {{"to", "/public/b.txt"}, {"session", "4711"}};
    return record;
}

TEST(ActivityRecordTest, KeysInTheFixedOrder)
{
    EXPECT_EQ(FormatActivityRecord(Sample()),
              "{\"time\":\"2026-12-26T02:03:04.567Z\",\"protocol\":\"ftps\",\"login\":\"alice\","
              "\"address\":\"127.0.0.2\",\"port\":40312,\"action\":\"rename\","
              "\"path\":\"/public/a.txt\",\"bytes\":0,\"result\":\"ok\","
              "\"to\":\"/public/b.txt\",\"session\":\"4711\"}\n");
}

// User texts that try to end the record or start another one.
struct HostileText {
    const char *name;
    std::string text;
    // True when the text must come back byte for byte; false when its bad bytes must show up as
    // replacement characters.
    bool validUtf8;
};

class ActivityForgeryTest : public ::testing::TestWithParam<HostileText> {};

TEST_P(ActivityForgeryTest, StaysOneRecordWithTheTextIntact)
{
    // Written unescaped, the leading newline would close the real record and the rest would pass
    // for a second one.
    const std::string forged =
        "\n{\"time\":\"2026-12-26T00:00:00.000Z\",\"protocol\":\"ftp\",\"login\":\"root\"}";
    ActivityRecord record = Sample();
    record.login = GetParam().text;
    record.path = "/public/" + GetParam().text + forged;
    record.extra = {{"to", GetParam().text}};
    std::string line = FormatActivityRecord(record);

    // find() returns the first newline, so this proves both that the record ends in one and that
    // none comes earlier.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    Json::Value value;
    ASSERT_TRUE(ParseObject(line, value)) << line;
    EXPECT_EQ(value["protocol"].asString(), "ftps");
    EXPECT_EQ(value["result"].asString(), "ok");
    // Nine fixed keys plus "to": a text that managed to add a key of its own would make eleven.
    EXPECT_EQ(value.getMemberNames().size(), 10u);
    if (GetParam().validUtf8) {
        EXPECT_EQ(value["login"].asString(), GetParam().text);
        EXPECT_EQ(value["path"].asString(), record.path);
        EXPECT_EQ(value["to"].asString(), GetParam().text);
    } else {
        // The three bytes are U+FFFD, the Unicode replacement character, in UTF-8.
        EXPECT_NE(value["login"].asString().find("\xEF\xBF\xBD"), std::string::npos);
    }
}

// The control and nul texts need an explicit length: built from a plain literal, "bo\0b" would end
// at "bo". The bad_utf8 bytes cover a byte that UTF-8 never uses (FF), an overlong form (C0 80)
// and a surrogate (ED A0 80). The names become test name suffixes, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, ActivityForgeryTest,
    ::testing::Values(HostileText{"newline", "bob\n", true},
                      HostileText{"carriage_return", "bob\r\nx", true},
                      HostileText{"quote", "bo\"b\",\"result\":\"refused", true},
                      HostileText{"backslash", "b\\\"ob\\", true},
                      HostileText{"control", std::string("b\x01o\x1b[2Jb\x7f", 10), true},
                      HostileText{"nul", std::string("bo\0b", 4), true},
                      HostileText{"line_separator", "b\xE2\x80\xA8ob\xE2\x80\xA9", true},
                      HostileText{"unicode", "b\xC3\xB6rje \xF0\x9F\x98\x80", true},
                      HostileText{"bad_utf8", "b\xFF\xC0\x80o\xED\xA0\x80", false}),
    [](const ::testing::TestParamInfo<HostileText> &info) { return info.param.name; });

// Control characters are written as \u00XX escapes, never as raw bytes: a
// terminal that shows the log (less, tail) must not take an ESC from a file
// name as the start of a command of its own.
TEST(ActivityRecordTest, ControlCharactersAreWrittenAsUnicodeEscapes)
{
    struct Case {
        std::string text;
        const char *written;  // the JSON string, quotes included
    };
    const Case cases[] = {
        {std::string("a\x01" "b", 3), "\"a\\u0001b\""},
        {"\x1b[2J", "\"\\u001b[2J\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x1f\x7f", "\"\\u001f\\u007f\""},
        {"\x08\x0b\x0c", "\"\\u0008\\u000b\\u000c\""},
        {"\n\r\t\"\\", "\"\\n\\r\\t\\\"\\\\\""},
    };
    for (const Case &c : cases) {
        std::string written = qarnsim::live::JsonString(c.text);
        // Hex digits in either case are JSON; the form is \u00XX.
        auto lowered = [](std::string text) {
            for (char &ch : text) {
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            }
            return text;
        };
        EXPECT_EQ(lowered(written), lowered(c.written));
        for (unsigned char ch : written) {
            EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << "raw byte " << static_cast<int>(ch) << " in "
                                                  << written;
        }
        ActivityRecord record = Sample();
        record.path = c.text;
        std::string line = FormatActivityRecord(record);
        EXPECT_NE(line.find(std::string("\"path\":") + written), std::string::npos) << line;
    }
}

// The path has one-byte characters at the limit and is cut to exactly kActivityFieldMax bytes. In
// the login, a two-byte character starts on the last allowed byte, so it must go as a whole,
// leaving one byte less than the limit.
TEST(ActivityRecordTest, LongTextIsCutAtACharacterBoundary)
{
    ActivityRecord record = Sample();
    record.path = std::string(5000, 'a') + "\xC3\xB6";
    record.login = std::string(qarnsim::live::kActivityFieldMax - 1, 'x') + "\xC3\xB6";
    Json::Value value;
    ASSERT_TRUE(ParseObject(FormatActivityRecord(record), value));
    EXPECT_EQ(value["path"].asString().size(), qarnsim::live::kActivityFieldMax);
    EXPECT_EQ(value["login"].asString(), std::string(qarnsim::live::kActivityFieldMax - 1, 'x'));
}

class ActivityAppendTest : public DeviceTest {
protected:
    std::string LogPath() const { return root + "/log/activity.log"; }
    // The number in the path makes each record recognisable, and a later call with the same n
    // rebuilds it for comparison.
    std::string Line(int n) const
    {
        ActivityRecord record = Sample();
        record.path = "/public/file-" + std::to_string(n);
        return FormatActivityRecord(record);
    }
};

TEST_F(ActivityAppendTest, AppendsUnderTheDeviceRoot)
{
    ActivityRecord record = Sample();
    ASSERT_TRUE(qarnsim::live::AppendActivity(record));
    record.action = "login";
    record.result = "refused";
    ASSERT_TRUE(qarnsim::live::AppendActivity(record));
    std::vector<std::string> lines = LinesOf(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"action\":\"login\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"result\":\"refused\""), std::string::npos);
}

// A record takes about 210 bytes, so 400 of them come to some 84,000 bytes against a limit of
// 5120, which forces many rotations.
TEST_F(ActivityAppendTest, RotationStaysWithinTheTotalAndKeepsTheNewest)
{
    ActivityLimits limits;
    limits.totalBytes = 5 * 1024;
    limits.files = 5;
    const std::string path = LogPath();
    ASSERT_EQ(system(("mkdir -p '" + root + "/log'").c_str()), 0);
    const int count = 400;
    for (int n = 0; n < count; ++n) {
        ASSERT_TRUE(AppendActivityLine(path, Line(n), limits)) << n;
        long long total = FileSize(path);
        // Runs from .1 to .6, past the highest allowed suffix, so a surplus file would count
        // towards the total too.
        for (int k = 1; k < limits.files + 2; ++k) {
            total += FileSize(path + "." + std::to_string(k));
        }
        ASSERT_LE(total, limits.totalBytes) << "after record " << n;
    }
    struct stat info;
    // Five files are the current one and .1 to .4, so .5 would be a sixth.
    EXPECT_NE(stat((path + ".5").c_str(), &info), 0) << "more files than the limit";
    // Oldest file first: the records are in order and end with the newest.
    std::vector<std::string> all;
    for (int k = limits.files - 1; k >= 1; --k) {
        for (const std::string &line : LinesOf(path + "." + std::to_string(k))) {
            all.push_back(line);
        }
    }
    for (const std::string &line : LinesOf(path)) {
        all.push_back(line);
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back() + "\n", Line(count - 1));
    // The survivors must be an unbroken run up to the newest: if 20 are left, first is 380 and
    // they must be records 380 to 399. A gap or a swap at a rotation fails here.
    int first = count - static_cast<int>(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i] + "\n", Line(first + static_cast<int>(i))) << i;
    }
}

TEST_F(ActivityAppendTest, ConcurrentWritersLeaveWholeRecords)
{
    const std::string path = LogPath();
    ASSERT_EQ(system(("mkdir -p '" + root + "/log'").c_str()), 0);
    ActivityLimits limits;
    // Far more than 400 records need, so nothing rotates and every line can be counted in the one
    // file.
    limits.totalBytes = 1LL << 30;
    const int writers = 4;
    const int each = 100;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t child = fork();
        if (child == 0) {
            for (int n = 0; n < each; ++n) {
                if (!AppendActivityLine(path, Line(w * 1000 + n), limits)) {
                    // The child reports failure by its exit status, as a test assertion in the
                    // forked process would not reach the parent. _exit() also skips the exit
                    // handlers inherited from the test runner.
                    _exit(1);
                }
            }
            _exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = LinesOf(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(writers * each));
    for (const std::string &line : lines) {
        Json::Value value;
        ASSERT_TRUE(ParseObject(line, value)) << line;
    }
}

// The log is kept between rounds, so each new writer also has to append to whatever the killed one
// left behind.
TEST_F(ActivityAppendTest, KillDuringAppendsLeavesWholeRecordsOnly)
{
    const std::string path = LogPath();
    ASSERT_EQ(system(("mkdir -p '" + root + "/log'").c_str()), 0);
    ActivityLimits limits;
    limits.totalBytes = 64 * 1024;  // rotations happen while the writer is killed too
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            for (int n = 0; n < 100000; ++n) {
                AppendActivityLine(path, Line(n), limits);
                // Signals after the 21st append, so the kill cannot come before there are records
                // to check.
                if (n == 20) {
                    ssize_t ignored = write(ready[1], "x", 1);
                    (void)ignored;
                }
            }
            _exit(0);
        }
        ASSERT_GT(child, 0);
        // With the parent's copy of the write end closed, read() returns 0 if the child dies
        // early, instead of blocking forever.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // Waits of 0 to 4 ms move the kill to different points of the append loop.
        usleep(static_cast<useconds_t>(1000 * round));
        kill(child, SIGKILL);
        // Reaping the child makes sure it has stopped writing before the next round or the final
        // check.
        waitpid(child, nullptr, 0);
    }
    // A kill just after a rotation leaves the current file empty: the
    // records are the current file's and the rotated ones'.
    size_t records = 0;
    // Only the current file may be missing; the first absent rotated number ends the search.
    for (int generation = 0; generation < 100; ++generation) {
        const std::string file = generation == 0 ? path : path + "." + std::to_string(generation);
        if (access(file.c_str(), F_OK) != 0) {
            if (generation == 0) {
                continue;
            }
            break;
        }
        std::string text = TextOf(file);
        if (!text.empty()) {
            EXPECT_EQ(text.back(), '\n') << file;
        }
        for (const std::string &line : LinesOf(file)) {
            Json::Value value;
            ASSERT_TRUE(ParseObject(line, value)) << file << ": " << line;
            ++records;
        }
    }
    // Without this, an empty or missing log would pass the loop above unchecked.
    EXPECT_GT(records, 0u);
}

}  // namespace
