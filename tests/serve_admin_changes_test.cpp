// The administrator's actions besides settings writes are in the change
// log, with who made them and what they changed: the defence policy (and a
// stale If-Match's refusal), a lifted ban, a ban ended by the allow list,
// and a password set by qarn-passwd. GET /api/changes shows them and
// filters them by kind.
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "defence/internal.h"
#include "tests/support/serve.h"

namespace {

// Drives a running server through the administrator's requests and then reads the change log back
// over the same HTTP interface. A test first sets up state, by a request, by writing the ban file
// under the test's root or by running the password program as a child process. It then asks for
// one kind of change and checks the records' fields. The server and the child work on the same
// root, which is how a password set outside the server shows up in its answers. Records come
// newest first, so index 0 is the last action a test made.
class ServeAdminChangesTest : public ServeTest {
protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        StartServer();
    }

    // The query carries its own question mark, and an empty string asks for the whole log. The
    // status check is an EXPECT because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    Json::Value Changes(const std::string &query)
    {
        HttpReply reply = Get("/api/changes" + query);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return ParseJson(reply.body)["data"]["items"];
    }

    // Replaces the whole ban file, since the stream truncates it on opening. The stream closes on
    // return, so the text is written out before the caller's next request.
    void WriteBans(const std::string &lines)
    {
        mkdir((root + "/live").c_str(), 0700);
        mkdir((root + "/live/defence").c_str(), 0700);
        std::ofstream bans(root + "/live/defence/bans");
        bans << lines;
    }

    // Returns the program's exit status, or -1 if the pipe, the write or the fork failed or a
    // signal ended the child.
    int Passwd(const std::string &login, const std::string &password)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            return -1;
        }
        std::string line = password + "\n";
        // Written before any reader exists, which works because one short line fits in the pipe's
        // buffer; a line larger than that would block here.
        ssize_t wrote = write(pipeFds[1], line.data(), line.size());
        // Closed before the fork so that the child inherits no write end and meets end of file
        // after the line.
        close(pipeFds[1]);
        pid_t child = fork();
        if (child == 0) {
            dup2(pipeFds[0], 0);
            // Set in the child only, so the test process keeps its own environment.
            setenv("QARN_ROOT", root.c_str(), 1);
            execl(QARN_PASSWD_BINARY, QARN_PASSWD_BINARY, login.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit leaves out the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        close(pipeFds[0]);
        int status = 0;
        // The failed fork is checked first: waitpid with -1 would wait for any child.
        if (child < 0 || wrote != static_cast<ssize_t>(line.size()) ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }
};

TEST_F(ServeAdminChangesTest, PolicyWritesAndRefusalsAreRecordedWithTheirOrigin)
{
    std::string tag = Get("/api/defence").Header("etag");
    HttpReply write = Send("POST", "/api/defence", R"({"max_failures":3})",
                           {{"If-Match", tag}, {"User-Agent", "admin-test/1"}});
    ASSERT_EQ(write.status, 200) << write.body;
    // The tag was current for the first write, which moved the revision on, so sending it again is
    // refused with 412.
    HttpReply stale = Send("POST", "/api/defence", R"({"max_failures":9})", {{"If-Match", tag}});
    ASSERT_EQ(stale.status, 412);

    Json::Value items = Changes("?kind=defence");
    ASSERT_EQ(items.size(), 2u);
    const Json::Value &refused = items[0];
    EXPECT_EQ(refused["result"].asString(), "refused");
    EXPECT_EQ(refused["changes"].size(), 0u);
    const Json::Value &set = items[1];
    EXPECT_EQ(set["via"].asString(), "http");
    EXPECT_EQ(set["address"].asString(), "127.0.0.1");
    EXPECT_EQ(set["user_agent"].asString(), "admin-test/1");
    EXPECT_EQ(set["api"].asString(), "defence");
    EXPECT_EQ(set["method"].asString(), "set");
    EXPECT_EQ(set["result"].asString(), "ok");
    EXPECT_EQ(set["revision_before"].asString(), tag);
    EXPECT_EQ(set["revision_after"].asString(), write.Header("etag"));
    ASSERT_EQ(set["changes"].size(), 1u) << set.toStyledString();
    EXPECT_EQ(set["changes"][0]["field"].asString(), "max_failures");
    EXPECT_EQ(set["changes"][0]["before"].asInt(), 5);
    EXPECT_EQ(set["changes"][0]["after"].asInt(), 3);
    // A settings write's record keeps its form and is found as kind settings.
    EXPECT_EQ(Changes("?kind=settings").size(), 0u);
    ASSERT_EQ(
        Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set", R"({"enable":true,"portnum":2222})").status,
        200);
    Json::Value settings = Changes("?kind=settings");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_FALSE(settings[0].isMember("kind"));
    // The set and the refusal of the policy plus one settings write make three.
    EXPECT_EQ(Changes("").size(), 3u);
}

TEST_F(ServeAdminChangesTest, LiftedBansAreRecordedByAddressAndCause)
{
    // Both bans began a second ago and last ten more minutes, so they are in force throughout the
    // test.
    long long now = qarnsim::live::NowUnixMs();
    WriteBans("127.0.0.2|" + std::to_string(now - 1000) + "|" + std::to_string(now + 600000) +
              "|5|ftps\n" + "192.0.2.9|" + std::to_string(now - 1000) + "|" +
              std::to_string(now + 600000) + "|4|sftp\n");
    // Refused lifts change nothing and are not recorded.
    ASSERT_EQ(Send("DELETE", "/api/bans/127.0.0.3", "", {}).status, 404);
    ASSERT_EQ(Send("DELETE", "/api/bans/127.0.0.2", "", {}).status, 200);
    ASSERT_EQ(Post("/api/defence", R"({"allow":["192.0.2.0/24"]})").status, 200);

    Json::Value items = Changes("?kind=unban");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["object"]["address"].asString(), "192.0.2.9");
    EXPECT_EQ(items[0]["cause"].asString(), "allow_list");
    EXPECT_EQ(items[1]["object"]["address"].asString(), "127.0.0.2");
    // A ban lifted by request has no cause member; only the one ended by the allow list does.
    EXPECT_FALSE(items[1].isMember("cause"));
    EXPECT_EQ(items[1]["method"].asString(), "lift");
    EXPECT_EQ(items[1]["changes"][0]["before"]["failures"].asInt(), 5);
    EXPECT_EQ(items[1]["changes"][0]["before"]["protocol"].asString(), "ftps");
    EXPECT_TRUE(items[1]["changes"][0]["after"].isNull());
}

TEST_F(ServeAdminChangesTest, ManualBansAreRecordedWithTheirOriginAndTheBanTheyReplaced)
{
    ASSERT_EQ(Send("POST", "/api/bans", R"({"address":"192.0.2.7","seconds":600})",
                   {{"User-Agent", "ban-test/1"}})
                  .status,
              200);
    // Refusals ban nothing and are not recorded.
    struct Refused {
        const char *body;
        int status;
    };
    // 300 is above an octet's limit of 255, and a ban of 0 seconds has no duration.
    for (const Refused &refused : {Refused{R"({"address":"192.0.2.300","seconds":60})", 422},
                                   Refused{R"({"address":"192.0.2.8","seconds":0})", 422}}) {
        EXPECT_EQ(Post("/api/bans", refused.body).status, refused.status) << refused.body;
    }
    // A second ban of the same address replaces the first: the record says
    // what it held before.
    ASSERT_EQ(Post("/api/bans", R"({"address":"192.0.2.7","seconds":1200})").status, 200);

    Json::Value items = Changes("?kind=ban");
    ASSERT_EQ(items.size(), 2u) << items.toStyledString();
    const Json::Value &again = items[0];
    const Json::Value &first = items[1];
    EXPECT_EQ(first["via"].asString(), "http");
    EXPECT_EQ(first["address"].asString(), "127.0.0.1");
    EXPECT_EQ(first["user_agent"].asString(), "ban-test/1");
    EXPECT_EQ(first["api"].asString(), "bans");
    EXPECT_EQ(first["method"].asString(), "add");
    EXPECT_EQ(first["result"].asString(), "ok");
    EXPECT_EQ(first["object"]["address"].asString(), "192.0.2.7");
    ASSERT_EQ(first["changes"].size(), 1u);
    EXPECT_TRUE(first["changes"][0]["before"].isNull());
    EXPECT_EQ(first["changes"][0]["after"]["address"].asString(), "192.0.2.7");
    EXPECT_FALSE(again["changes"][0]["before"].isNull());
    // The two records chain: the end time the first ban set is the one the second found. The new
    // end differs, as 1200 seconds replace 600.
    EXPECT_EQ(again["changes"][0]["before"]["until"], first["changes"][0]["after"]["until"]);
    EXPECT_NE(again["changes"][0]["after"]["until"], first["changes"][0]["after"]["until"]);

    // Its lift is recorded as well.
    ASSERT_EQ(Send("DELETE", "/api/bans/192.0.2.7", "", {}).status, 200);
    Json::Value lifted = Changes("?kind=unban");
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_EQ(lifted[0]["object"]["address"].asString(), "192.0.2.7");
}

TEST_F(ServeAdminChangesTest, APasswordSetIsRecordedWithoutThePassword)
{
    ASSERT_EQ(Passwd("alice", "n3w-secret"), 0);
    // The failed run leaves no record, hence the single item expected below.
    ASSERT_NE(Passwd("nobody-here", "n3w-secret"), 0);
    HttpReply reply = Get("/api/changes?kind=password");
    ASSERT_EQ(reply.status, 200);
    // Searches the raw body, so the password would be found in whatever field it appeared.
    EXPECT_EQ(reply.body.find("n3w-secret"), std::string::npos);
    EXPECT_EQ(reply.body.find("$6$"), std::string::npos) << "the hash is shown";
    Json::Value items = ParseJson(reply.body)["data"]["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["object"]["login"].asString(), "alice");
    EXPECT_EQ(items[0]["via"].asString(), "exec");
    EXPECT_EQ(items[0]["user_agent"].asString(), "qarn-passwd");
}

}  // namespace
