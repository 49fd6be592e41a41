// The lists the page keeps up to date (sessions, bans, activity): each read
// carries an ETag, a read that names it in If-None-Match gets 304 with no
// body while the list is the same, and the full answer once it changed.
#include <fstream>
#include <sys/stat.h>

#include "defence/internal.h"
#include "serve/list_validator.h"
#include "tests/support/serve.h"

namespace {

class ServeConditionalListsTest : public ServeTest {
protected:
    // The base SetUp comes first because root is used right after it. mkdir makes one level at a
    // time, so /live has to exist before /live/defence, and WriteBans creates only the file, not
    // its directories.
    void SetUp() override
    {
        ServeTest::SetUp();
        mkdir((root + "/live").c_str(), 0700);
        mkdir((root + "/live/defence").c_str(), 0700);
        mkdir((root + "/log").c_str(), 0700);
        StartServer();
    }

    // Opening the stream truncates the file, so each call replaces the whole list. The stream
    // closes on return, so the next request reads complete lines.
    void WriteBans(const std::string &lines)
    {
        std::ofstream bans(root + "/live/defence/bans");
        bans << lines;
    }

    // The ban began one second ago and ends 600000 ms, ten minutes, ahead, so it stays in force
    // while a test runs. The clock is read on each call, so two calls for one address can give
    // different lines.
    std::string Ban(const std::string &address)
    {
        long long now = qarnsim::live::NowUnixMs();
        return address + "|" + std::to_string(now - 1000) + "|" + std::to_string(now + 600000) +
               "|5|ftps\n";
    }

    HttpReply GetIfNoneMatch(const std::string &path, const std::string &field)
    {
        return Send("GET", path, "", {{"If-None-Match", field}});
    }
};

TEST_F(ServeConditionalListsTest, EachListAnswers304ToItsOwnTag)
{
    // Written once, before the loop: calling Ban again could bring new times and so a new tag
    // between two reads.
    WriteBans(Ban("127.0.0.2"));
    for (const char *path : {"/api/sessions", "/api/bans", "/api/activity"}) {
        SCOPED_TRACE(path);
        HttpReply first = Get(path);
        ASSERT_EQ(first.status, 200) << first.body;
        std::string tag = first.Header("etag");
        // Two quotes and the 32 characters between them. The last case below keeps 33, which drops
        // the closing quote.
        ASSERT_EQ(tag.size(), 34u) << tag;
        struct Case {
            std::string field;
            int status;
        };
        // A tag matches with the weak prefix W/, after another tag in a comma list, and with a
        // space behind it. Another tag, an empty field or a tag cut short gets the full answer.
        const Case cases[] = {
            {tag, 304},
            {"W/" + tag, 304},
            {"\"00\", " + tag, 304},
            {"\"00\"," + tag + " ", 304},
            {"*", 304},
            {"\"00\"", 200},
            {"W/\"00\"", 200},
            {"", 200},
            {tag.substr(0, 33), 200},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.field);
            HttpReply again = GetIfNoneMatch(path, c.field);
            EXPECT_EQ(again.status, c.status);
            EXPECT_EQ(again.Header("etag"), tag);
            if (c.status == 304) {
                EXPECT_EQ(again.body, "");
            } else {
                EXPECT_EQ(again.body, first.body);
            }
        }
    }
}

TEST_F(ServeConditionalListsTest, AChangedListAnswersInFullWithANewTag)
{
    WriteBans(Ban("127.0.0.2"));
    HttpReply before = Get("/api/bans");
    ASSERT_EQ(before.status, 200);
    WriteBans(Ban("127.0.0.2") + Ban("127.0.0.3"));
    HttpReply after = GetIfNoneMatch("/api/bans", before.Header("etag"));
    ASSERT_EQ(after.status, 200);
    EXPECT_NE(after.Header("etag"), before.Header("etag"));
    EXPECT_EQ(ParseJson(after.body)["data"]["bans"].size(), 2u);

    // The temporary stream closes at the end of the statement, so the record is on disk before the
    // next request.
    std::ofstream(root + "/log/activity.log", std::ios::app)
        << R"({"time":"2026-12-26T02:00:00.000Z","protocol":"ftp","login":"alice",)"
        << R"("address":"127.0.0.2","port":40000,"action":"upload","path":"/a","bytes":1,"result":"ok"})"
        << "\n";
    HttpReply firstPage = Get("/api/activity");
    ASSERT_EQ(firstPage.status, 200);
    std::ofstream(root + "/log/activity.log", std::ios::app)
        << R"({"time":"2026-12-26T02:00:01.000Z","protocol":"ftp","login":"bob",)"
        << R"("address":"127.0.0.2","port":40001,"action":"upload","path":"/b","bytes":1,"result":"ok"})"
        << "\n";
    HttpReply newer = GetIfNoneMatch("/api/activity", firstPage.Header("etag"));
    ASSERT_EQ(newer.status, 200);
    // The newest record comes first: bob's is one second later than alice's, so it takes index 0.
    EXPECT_EQ(ParseJson(newer.body)["data"]["items"][0]["login"].asString(), "bob");
}

// A refusal or a failed read is never "not modified", whatever the request
// names, and carries no tag: the page then shows the failure.
TEST_F(ServeConditionalListsTest, FailuresAreNeverNotModified)
{
    // The * matches whatever tag a list has, so a 304 would be due here if the condition were
    // looked at before the status.
    HttpReply refused = GetIfNoneMatch("/api/activity?since=yesterday", "*");
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.Header("etag"), "");
    WriteBans("garbage\n");
    HttpReply broken = GetIfNoneMatch("/api/bans", "*");
    EXPECT_EQ(broken.status, 500) << broken.body;
    EXPECT_EQ(broken.Header("etag"), "");
    HttpReply noToken = Send("GET", "/api/bans", "", {{"If-None-Match", "*"}}, false);
    EXPECT_EQ(noToken.status, 401);
}

// Other routes keep their own validators or none.
TEST(ListValidator, OnlyTheListsReadByGetAreConditional)
{
    HttpRequest request;
    request.method = "GET";
    request.headers = {{"If-None-Match", "*"}};
    HttpAnswer answer;
    answer.body = "{}";
    EXPECT_EQ(AnswerConditionally(request, "/api/defence", answer).status, 200);
    EXPECT_EQ(AnswerConditionally(request, "/api/bans", answer).status, 304);
    // Only the method changes, so the 200 and the missing tag below are due to POST alone.
    request.method = "POST";
    EXPECT_EQ(AnswerConditionally(request, "/api/bans", answer).status, 200);
    EXPECT_TRUE(AnswerConditionally(request, "/api/bans", answer).headers.empty());
}

}  // namespace
