// The HTTP routes of the activity log, the change log and the sessions:
// pages newest first with filters, refusals of bad filters and paging,
// and session ids that name no session of this root.
#include "activity/activity_log.h"
#include "tests/support/serve.h"

namespace {

class ServeActivity : public ServeTest {
protected:
    // Records 0..count-1, oldest first; every third one alice's.
    void WriteRecords(int count)
    {
        for (int n = 0; n < count; ++n) {
            qarnsim::live::ActivityRecord record;
            record.timeMs = 1798250584000LL + n * 1000LL;  // from 2026-12-26T02:03:04Z
            record.protocol = n % 2 ? "sftp" : "ftp";
            record.login = n % 3 == 0 ? "alice" : "bob";
            record.address = "127.0.0.2";
            record.port = 40000 + n;
            record.action = "upload";
            record.path = "/public/f" + std::to_string(n);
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
        int firstBytes;  // of the first item
        bool more;
    };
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
            for (Json::ArrayIndex i = 1; i < data["items"].size(); ++i) {
                EXPECT_GT(data["items"][i - 1]["time"].asString(), data["items"][i]["time"].asString());
            }
        }
    }
}

TEST_F(ServeActivity, BadFiltersAndPagingAreRefused)
{
    StartServer();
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
    HttpReply empty = Get("/api/activity");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(ParseJson(empty.body)["data"]["items"].size(), 0u);
}

TEST_F(ServeActivity, ChangesAreReadNewestFirst)
{
    StartServer();
    for (int port : {2121, 2122, 2123}) {
        HttpReply written = Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set",
                                 R"({"enable":true,"portnum":)" + std::to_string(port) + "}");
        ASSERT_EQ(written.status, 200) << written.body;
    }
    HttpReply reply = Get("/api/changes", {{"limit", "2"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json::Value items = ParseJson(reply.body)["data"]["items"];
    ASSERT_EQ(items.size(), 2u);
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
        {"/api/sessions/9999999999/close", 4222},
    };
    for (const auto &c : cases) {
        HttpReply reply = Post(c.first, "");
        EXPECT_EQ(reply.status, c.second / 10) << c.first;
        EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), c.second) << reply.body;
    }
    EXPECT_EQ(Get("/api/sessions/1/close").status, 405);
    EXPECT_EQ(Post("/api/sessions", "").status, 405);
}

}  // namespace
