// The HTTP routes of the activity log, the change log and the sessions:
// pages newest first with filters, refusals of bad filters and paging,
// and session ids that name no session of this root.
#include "activity/activity_log.h"
#include "tests/support/serve.h"

namespace {

// Seeds the activity log directly through AppendActivity, without any transfers, so that tests can
// work out the expected pages from the record number alone.
class ServeActivity : public ServeTest {
protected:
    // Records 0..count-1, oldest first; every third one alice's.
    void WriteRecords(int count)
    {
        for (int n = 0; n < count; ++n) {
            qarnsim::live::ActivityRecord record;
            // One second apart, so no two records share a time and the strict newest-first check
            // can hold. Record 249 falls at 02:07:13.
            record.timeMs = 1798250584000LL + n * 1000LL;  // from 2026-12-26T02:03:04Z
            record.protocol = n % 2 ? "sftp" : "ftp";
            record.login = n % 3 == 0 ? "alice" : "bob";
            record.address = "127.0.0.2";
            record.port = 40000 + n;
            record.action = "upload";
            record.path = "/public/f" + std::to_string(n);
            // The byte count repeats the record number, which lets a test tell from an answer
            // which record it got.
            record.bytes = n;
            record.result = "ok";
            ASSERT_TRUE(qarnsim::live::AppendActivity(record));
        }
    }
};

TEST_F(ServeActivity, PagesAreNewestFirstWithFilters)
{
    WriteRecords(250);
    StartServer();
    struct Case {
        std::vector<std::pair<std::string, std::string>> query;
        size_t items;
        // Not compared when no items are expected, hence the -1 in that case.
        int firstBytes;  // of the first item
        // Whether matching records remain beyond this page.
        bool more;
    };
    // The records run from 249 down to 0. Without a limit a page holds 100; offset 240 leaves
    // records 9 to 0. alice has the 84 multiples of 3, of which the odd ones, 3, 9 and so on to
    // 249, are sftp: 42. 02:07:00 is record 236 and 02:07:09 is record 245, and since both ends
    // count that makes 10.
    const Case cases[] = {
        {{}, 100, 249, true},
        {{{"limit", "10"}, {"offset", "240"}}, 10, 9, false},
        {{{"offset", "200"}}, 50, 49, false},
        {{{"login", "alice"}, {"limit", "5"}}, 5, 249, true},
        {{{"login", "alice"}, {"protocol", "sftp"}}, 42, 249, false},
        {{{"since", "2026-12-26T02:07:00"}, {"until", "2026-12-26T02:07:09"}}, 10, 245, false},
        {{{"login", "nobody"}}, 0, -1, false},
    };
    for (const Case &c : cases) {
        HttpReply reply = Get("/api/activity", c.query);
        ASSERT_EQ(reply.status, 200) << reply.body;
        Json::Value data = ParseJson(reply.body)["data"];
        EXPECT_EQ(data["items"].size(), c.items) << reply.body.substr(0, 200);
        EXPECT_EQ(data["more"].asBool(), c.more);
        if (c.items > 0) {
            EXPECT_EQ(data["items"][0]["bytes"].asInt(), c.firstBytes);
            // Starts at 1 to compare each item with the one before it. The times are compared as
            // text.
            for (Json::ArrayIndex i = 1; i < data["items"].size(); ++i) {
                EXPECT_GT(data["items"][i - 1]["time"].asString(), data["items"][i]["time"].asString());
            }
        }
    }
}

TEST_F(ServeActivity, BadFiltersAndPagingAreRefused)
{
    StartServer();
    // Bad paging values give 4221; a malformed time or an unknown field name gives 4220.
    const std::pair<std::vector<std::pair<std::string, std::string>>, int> cases[] = {
        {{{"limit", "0"}}, 4221},     {{{"limit", "1001"}}, 4221}, {{{"offset", "-1"}}, 4221},
        {{{"limit", "ten"}}, 4221},   {{{"colour", "red"}}, 4220}, {{{"since", "yesterday"}}, 4220},
        {{{"until", "2026-12-26 02"}}, 4220},
    };
    for (const auto &c : cases) {
        HttpReply reply = Get("/api/activity", c.first);
        EXPECT_EQ(reply.status, 422) << reply.body;
        EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), c.second) << reply.body;
    }
    // The same route with no query succeeds on an empty log, so the refusals above come from the
    // fields and not from the lack of records.
    HttpReply empty = Get("/api/activity");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(ParseJson(empty.body)["data"]["items"].size(), 0u);
}

// A refused query names the parameter it refuses; a good one answers no
// error at all.
TEST_F(ServeActivity, ARefusedQueryNamesItsField)
{
    StartServer();
    const std::pair<std::vector<std::pair<std::string, std::string>>, const char *> cases[] = {
        {{{"since", "yesterday"}}, "since"},
        {{{"address", "127.0.0.1"}, {"until", "2026-12-26 02"}}, "until"},
        {{{"colour", "red"}}, "colour"},
        {{{"limit", "0"}}, "limit"},
    };
    for (const auto &c : cases) {
        for (const char *path : {"/api/activity", "/api/changes"}) {
            HttpReply reply = Get(path, c.first);
            EXPECT_EQ(reply.status, 422) << path << ": " << reply.body;
            EXPECT_EQ(ParseJson(reply.body)["error"]["field"].asString(), c.second)
                << path << ": " << reply.body;
        }
    }
}

// Each form of a time that the answers and the README show, and what it
// takes in: a start of a time stands for the whole period it names.
// Impossible dates and times are refused. The same over HTTP and the
// command line.
TEST_F(ServeActivity, TimesInEveryShownFormAndNoImpossibleOnes)
{
    WriteRecords(250);  // one a second, 02:03:04 to 02:07:13
    StartServer();
    struct Row {
        const char *name;
        const char *time;
        int items;  // -1: refused with 4220
    };
    const Row rows[] = {
        {"until", "2026-12-26T02:03:04Z", 1},        // the refusal's own example: whole seconds
        {"until", "2026-12-26T02:03:04.000Z", 1},    // a record's own time
        {"since", "2026-12-26T02:07:13.000Z", 1},
        {"since", "2026-12-26T02:03:04.5Z", 249},    // a fraction: 02:03:04.000 is before it
        {"until", "2026-12-26T02:03:05", 2},         // the page's form, without Z
        {"since", "2026-12-26T02:07Z", 14},          // the command line's form, to the minute
        {"since", "2026-12-26T02:07", 14},
        {"since", "2026-12-26T02:07:1", 4},          // a start of a time: 02:07:10 to 02:07:19
        {"since", "2026-12-26T02Z", 250},
        {"since", "2026-12-26", 250},                // a start of one, the README's and the refusal's
        {"until", "2026-12-25", 0},
        {"since", "2026-12", 250},
        {"since", "2026", 250},
        {"until", "2024-02-29", 0},                  // a leap day
        {"since", "2000-02-29T23:59:59Z", 250},
        {"since", "2026-13-01", -1},
        {"since", "2026-00-10", -1},
        {"since", "2026-2", -1},                     // no month 20 to 29
        {"since", "2026-02-30", -1},
        {"since", "2026-02-29", -1},                 // not a leap year
        {"since", "2100-02-29", -1},
        {"since", "2026-04-31", -1},
        {"since", "2026-12-32", -1},
        {"since", "2026-12-00", -1},
        {"since", "2026-02-3", -1},                  // no 30th or 31st in February
        {"until", "2026-12-26T25:00:00.000Z", -1},
        {"until", "2026-12-26T24:00", -1},
        {"until", "2026-12-26T23:60", -1},
        {"until", "2026-12-26T23:59:60Z", -1},
        {"until", "2026-12-26T3", -1},
        {"until", "2026-12-26Z", -1},                // a zone after a date only
        {"until", "2026-12-26T02:03:04.Z", -1},
        {"until", "2026-12-26T02:03:04.5678Z", -1},
        {"until", "2026-12-26T02:03:04ZZ", -1},
        {"since", "yesterday", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.time);
        HttpReply reply = Get("/api/activity", {{row.name, row.time}, {"limit", "1000"}});
        HostRun run = RunHost(std::string("activity --json --limit 1000 --") + row.name + " '" +
                              row.time + "'");
        if (row.items < 0) {
            EXPECT_EQ(reply.status, 422) << reply.body;
            EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), 4220) << reply.body;
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_EQ(ParseJson(run.out)["error"]["code"].asInt(), 4220) << run.out;
            continue;
        }
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(ParseJson(reply.body)["data"]["items"].size(), static_cast<size_t>(row.items));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(ParseJson(run.out)["items"].size(), static_cast<size_t>(row.items));
    }
}

// A filter looks at its own field only: the value showing elsewhere in the
// record (the time holds "12", a path the word "upload") matches nothing.
TEST_F(ServeActivity, AFilterMatchesItsOwnFieldOnly)
{
    WriteRecords(3);  // 2026-12-26T02:03:04 to 06, uploads of alice and bob
    qarnsim::live::ActivityRecord record;
    record.timeMs = 1798250590000LL;  // 2026-12-26T02:03:10Z
    record.protocol = "ftp";
    record.login = "12";
    record.address = "127.0.0.12";
    record.port = 12;
    record.action = "download";
    record.path = "upload";
    record.bytes = 12;
    record.result = "ok";
    record.extra = {{"reason", "ftp"}, {"session", "12"}};
    ASSERT_TRUE(qarnsim::live::AppendActivity(record));
    StartServer();
    const std::pair<std::vector<std::pair<std::string, std::string>>, size_t> cases[] = {
        {{{"login", "12"}}, 1},              // the download's own login, not the time's 12
        {{{"login", "26"}}, 0},
        {{{"address", "12"}}, 0},            // nor a port, bytes or the session of 12
        {{{"action", "upload"}}, 3},         // not the download of the path "upload"
        {{{"protocol", "ftp"}, {"login", "bob"}}, 1},
        {{{"result", "12"}}, 0},
        {{{"login", "ftp"}}, 0},             // a reason's text
    };
    for (const auto &c : cases) {
        HttpReply reply = Get("/api/activity", c.first);
        ASSERT_EQ(reply.status, 200) << reply.body;
        Json::Value items = ParseJson(reply.body)["data"]["items"];
        EXPECT_EQ(items.size(), c.second) << c.first[0].first << "=" << c.first[0].second << ": "
                                          << reply.body;
        for (const Json::Value &item : items) {
            for (const auto &filter : c.first) {
                EXPECT_EQ(item[filter.first].asString(), filter.second);
            }
        }
    }
}

TEST_F(ServeActivity, ChangesAreReadNewestFirst)
{
    StartServer();
    for (int port : {2121, 2122, 2123}) {
        HttpReply written = Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set",
                                 R"({"enable":true,"portnum":)" + std::to_string(port) + "}");
        ASSERT_EQ(written.status, 200) << written.body;
    }
    // Three writes and a limit of 2: 2123 and 2122 are returned, and 2121 is left over, which
    // makes "more" true.
    HttpReply reply = Get("/api/changes", {{"limit", "2"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json::Value items = ParseJson(reply.body)["data"]["items"];
    ASSERT_EQ(items.size(), 2u);
    // The first write already set enable to true, so the later two change only portnum and its
    // entry is at index 0.
    EXPECT_EQ(items[0]["changes"][0]["after"].asInt(), 2123) << reply.body;
    EXPECT_EQ(items[1]["changes"][0]["after"].asInt(), 2122);
    EXPECT_TRUE(ParseJson(reply.body)["data"]["more"].asBool());
}

TEST_F(ServeActivity, SessionRoutesWithoutSessions)
{
    StartServer();
    HttpReply list = Get("/api/sessions");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(JsonText(ParseJson(list.body)["data"]),
              R"({"counts":{"ftp":0,"ftps":0,"sftp":0},"sessions":[]})");
    const std::pair<std::string, int> cases[] = {
        {"/api/sessions/" + std::to_string(getpid()) + "/close", 4041},
        {"/api/sessions/1/close", 4041},
        {"/api/sessions/abc/close", 4222},
        {"/api/sessions/9999999999/close", 4041},
    };
    for (const auto &c : cases) {
        HttpReply reply = Post(c.first, "");
        EXPECT_EQ(reply.status, c.second / 10) << c.first;
        EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), c.second) << reply.body;
    }
    EXPECT_EQ(Get("/api/sessions/1/close").status, 405);
    EXPECT_EQ(Post("/api/sessions", "").status, 405);
}

// A session id is any string of decimal digits: one past the range of
// process ids is a number that names no session (4041), over HTTP and on
// the command line alike; anything else is no number (4222).
TEST_F(ServeActivity, SessionIdsOfAnyLengthAreNumbers)
{
    StartServer();
    const std::pair<std::string, int> rows[] = {
        {"99999999999", 4041},
        {"4294967296", 4041},  // 2^32
        {"4294967297", 4041},  // 2^32 + 1: no wrap to process 1
        {"2147483648", 4041},  // 2^31
        {"18446744073709551617", 4041},
        {std::string(400, '9'), 4041},
        {"0", 4041},
        {"00000000000000000001", 4041},
        {"12x", 4222},
        {"-5", 4222},
        {"+5", 4222},
        {"1e3", 4222},
        {"0x10", 4222},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first.substr(0, 30));
        HttpReply reply = Post("/api/sessions/" + row.first + "/close", "");
        EXPECT_EQ(reply.status, row.second / 10);
        EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), row.second) << reply.body;
        HostRun run = RunHost("sessions --close '" + row.first + "'");
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(ParseJson(run.out)["error"]["code"].asInt(), row.second) << run.out;
    }
}

}  // namespace

namespace {

// login_contains and path_contains find a part of the text in either case
// of ASCII letters (path_contains also a rename's new name); login and path
// stay exact.
TEST_F(ServeActivity, ContainsFiltersFindAPartOfTheText)
{
    WriteRecords(3);  // alice /public/f0, bob /public/f1 and /public/f2
    qarnsim::live::ActivityRecord record;
    record.timeMs = 1798250590000LL;
    record.protocol = "sftp";
    record.login = "Carol.Admin";
    record.address = "127.0.0.3";
    record.port = 3;
    record.action = "rename";
    record.path = "/public/Old.txt";
    record.bytes = 0;
    record.result = "ok";
    record.extra = {{"to", "/public/New.TXT"}};
    ASSERT_TRUE(qarnsim::live::AppendActivity(record));
    StartServer();
    const std::pair<std::vector<std::pair<std::string, std::string>>, size_t> cases[] = {
        {{{"login_contains", "ali"}}, 1},
        {{{"login_contains", "ALI"}}, 1},
        {{{"login_contains", "o"}}, 3},
        {{{"login_contains", "l.a"}}, 1},      // a dot is a dot, not any character
        {{{"login", "ali"}}, 0},               // login stays exact
        {{{"path_contains", "new.txt"}}, 1},   // the rename's new name
        {{{"path_contains", "OLD"}}, 1},
        {{{"path_contains", "/public/f"}}, 3},
        {{{"path_contains", "f1"}, {"login_contains", "bo"}}, 1},
        {{{"path_contains", "f1"}, {"login_contains", "ali"}}, 0},
        {{{"login_contains", ""}}, 4},         // an empty search finds every record
    };
    for (const auto &c : cases) {
        HttpReply reply = Get("/api/activity", c.first);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(ParseJson(reply.body)["data"]["items"].size(), c.second)
            << c.first[0].first << "=" << c.first[0].second << ": " << reply.body;
    }
    HttpReply refused = Get("/api/activity", {{"protocol_contains", "ft"}});
    EXPECT_EQ(refused.status, 422) << refused.body;
}

}  // namespace
