// The defence routes of the HTTP host: the policy with revisions, the bans
// list and the lift, their methods and their host codes.
#include <fstream>
#include <sys/stat.h>

#include "defence/internal.h"
#include "host/defence.h"
#include "tests/support/serve.h"

namespace {

class ServeDefenceTest : public ServeTest {
protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        StartServer();
    }
};

TEST_F(ServeDefenceTest, PolicyReadsAndWritesWithRevisions)
{
    // This test has set no policy yet, so 5 is the value that the write below has to replace.
    HttpReply read = Get("/api/defence");
    ASSERT_EQ(read.status, 200) << read.body;
    std::string tag = read.Header("etag");
    ASSERT_EQ(tag.size(), 34u);
    EXPECT_EQ(ParseJson(read.body)["data"]["max_failures"].asInt(), 5);

    // If-Match makes the write conditional: it goes through only while the policy still has the
    // revision that was read.
    HttpReply write = Send("POST", "/api/defence", R"({"max_failures":3,"allow":["192.0.2.0/24"]})",
                           {{"If-Match", tag}});
    ASSERT_EQ(write.status, 200) << write.body;
    EXPECT_EQ(write.body, "{\"success\":true,\"data\":null}");
    std::string newTag = write.Header("etag");
    EXPECT_NE(newTag, tag);
    // The write's answer carries the same tag as a fresh read, so a client can go on to its next
    // write without reading in between.
    EXPECT_EQ(Get("/api/defence").Header("etag"), newTag);

    // The tag read first is stale: nothing is written.
    HttpReply stale = Send("POST", "/api/defence", R"({"max_failures":9})", {{"If-Match", tag}});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(ParseJson(stale.body)["error"]["code"].asInt(), 4120);
    // Still 3 from the accepted write, not the 9 of the stale one.
    EXPECT_EQ(ParseJson(Get("/api/defence").body)["data"]["max_failures"].asInt(), 3);
}

TEST_F(ServeDefenceTest, RefusalsCarryHostCodes)
{
    struct Case {
        const char *method;
        const char *path;
        const char *body;
        int status;
        int code;
    };
    const Case cases[] = {
        {"POST", "/api/defence", R"({"window":0})", 422, 4225},
        {"POST", "/api/defence", R"({"allow":["0.0.0.0/0"]})", 422, 4225},
        {"POST", "/api/defence", R"([1])", 400, 4001},
        {"POST", "/api/defence", R"({"window":)", 400, 4000},
        {"DELETE", "/api/defence", "", 405, 4050},
        {"PUT", "/api/bans", "", 405, 4050},
        {"POST", "/api/bans", R"({"address":"127.0.0.256"})", 422, 4226},
        {"POST", "/api/bans", R"({"address":["127.0.0.5"]})", 422, 4226},
        {"POST", "/api/bans", R"({"address":"127.0.0.5","seconds":0})", 422, 4225},
        {"POST", "/api/bans", R"({"address":"127.0.0.5","seconds":"60"})", 422, 4225},
        {"POST", "/api/bans", R"({"address":"127.0.0.5","hours":1})", 400, 4001},
        {"GET", "/api/bans/127.0.0.2", "", 405, 4050},
        {"DELETE", "/api/bans/127.0.0.2", "", 404, 4045},
        {"DELETE", "/api/bans/not-an-address", "", 422, 4226},
        {"DELETE", "/api/bans/..%2F..%2Fetc", "", 422, 4226},
        {"DELETE", "/api/bans/127.0.0.2%00", "", 422, 4226},
        {"DELETE", "/api/bans/127.0.0.2%00.9", "", 422, 4226},
        {"DELETE", "/api/bans/2001:db8::7%00", "", 422, 4226},
        {"POST", "/api/defence", R"({"allow":["192.0.2.0\u0000x/24"]})", 422, 4225},
        {"DELETE", "/api/QARN.Core.VizoVuvo.FTP/3/get", "", 405, 4050},
    };
    for (const Case &c : cases) {
        // No If-Match is sent, so no row can fail for a stale revision; each refusal comes from
        // the method, path or body.
        HttpReply reply = Send(c.method, c.path, c.body, {});
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.body;
        EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), c.code) << c.path;
    }
    // access fails when the file is missing: none of the refused policies above left one behind.
    EXPECT_NE(access((root + "/etc/defence.conf").c_str(), F_OK), 0);
    // The last argument leaves out the token, and the request is refused before any list is read
    // out.
    HttpReply unauthorized = Send("GET", "/api/bans", "", {}, false);
    EXPECT_EQ(unauthorized.status, 401);
}

// A refused policy names the key it refuses, beside its code and words, so
// that a client can show the words at that field; other refusals name none.
TEST_F(ServeDefenceTest, ARefusedPolicyNamesItsField)
{
    const std::pair<const char *, const char *> cases[] = {
        {R"({"window":0})", "window"},
        {R"({"ban_time":"60"})", "ban_time"},
        {R"({"max_failures":3,"allow":["192.0.2.0/24","10.0.0.1/8"]})", "allow"},
        {R"({"max_startups":"20:30:10"})", "max_startups"},
        {R"({"ftp_max_per_address":-1})", "ftp_max_per_address"},
        {R"({"colour":"red"})", "colour"},
    };
    for (const auto &c : cases) {
        HttpReply reply = Send("POST", "/api/defence", c.first, {});
        EXPECT_EQ(reply.status, 422) << c.first << ": " << reply.body;
        Json::Value error = ParseJson(reply.body)["error"];
        EXPECT_EQ(error["code"].asInt(), 4225) << reply.body;
        EXPECT_EQ(error["field"].asString(), c.second) << reply.body;
        EXPECT_FALSE(error["message"].asString().empty()) << reply.body;
    }
    // A body that does not parse has no key to name, and the lift below is refused for its path,
    // not for a policy key.
    HttpReply unparsed = Send("POST", "/api/defence", R"({"window":)", {});
    EXPECT_FALSE(ParseJson(unparsed.body)["error"].isMember("field")) << unparsed.body;
    HttpReply lift = Send("DELETE", "/api/bans/not-an-address", "", {});
    EXPECT_FALSE(ParseJson(lift.body)["error"].isMember("field")) << lift.body;
}

TEST_F(ServeDefenceTest, BansAreListedAndLifted)
{
    // The server already runs, so the list is written under it and has to be found at the next
    // request. The parent directory is made first.
    mkdir((root + "/live").c_str(), 0700);
    mkdir((root + "/live/defence").c_str(), 0700);
    long long now = qarnsim::live::NowUnixMs();
    {
        // The inner block closes the stream, so both lines are on disk before the request. Both
        // bans end ten minutes ahead and so do not run out during the test.
        std::ofstream bans(root + "/live/defence/bans");
        bans << "127.0.0.2|" << now - 1000 << "|" << now + 600000 << "|5|ftps\n"
             << "2001:db8::7|" << now - 1000 << "|" << now + 600000 << "|7|sftp\n";
    }
    Json::Value data = ParseJson(Get("/api/bans").body)["data"];
    ASSERT_EQ(data["bans"].size(), 2u);
    // Bans come in the order of the file, so the ftps line is at index 0.
    EXPECT_EQ(data["bans"][0]["protocol"].asString(), "ftps");
    EXPECT_FALSE(data["engine"]["running"].asBool());
    // Only the first 10 characters, "inet qarn_", are compared; the rest of the table's name is
    // left open.
    EXPECT_EQ(data["engine"]["table"].asString().compare(0, 10, "inet qarn_"), 0);
    // A byte after the address is no spelling of it: the ban stays.
    HttpReply bad = Send("DELETE", "/api/bans/127.0.0.2%00", "", {});
    EXPECT_EQ(bad.status, 422) << bad.body;
    EXPECT_EQ(ParseJson(Get("/api/bans").body)["data"]["bans"].size(), 2u);
    // Another spelling of the listed address: 2001:db8:0:0::7 and 2001:db8::7 both expand to
    // 2001:db8:0:0:0:0:0:7. The lift has to compare addresses, not their text, or this would be a
    // 404.
    HttpReply lifted = Send("DELETE", "/api/bans/2001:db8:0:0::7", "", {});
    EXPECT_EQ(lifted.status, 200) << lifted.body;
    data = ParseJson(Get("/api/bans").body)["data"];
    // An ASSERT, since index 0 is read next: only the IPv6 ban may be gone, and the ftps one has
    // to remain.
    ASSERT_EQ(data["bans"].size(), 1u);
    EXPECT_EQ(data["bans"][0]["address"].asString(), "127.0.0.2");
    // A bans list that does not parse is an error, not an empty list.
    {
        // Opening the file again truncates it, so the line without separators is all that the list
        // holds.
        std::ofstream bans(root + "/live/defence/bans");
        bans << "garbage\n";
    }
    HttpReply broken = Get("/api/bans");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(ParseJson(broken.body)["error"]["code"].asInt(), 5007);
}

}  // namespace
