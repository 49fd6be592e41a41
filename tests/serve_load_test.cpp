// The HTTP host under load: concurrent writers through HTTP and exec that
// lose no field, a whole-device chroot rule set through POST and through
// exec --params @FILE, a large answer to a browser, and a stop signal while
// a request is in flight.
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "tests/support/serve.h"

namespace {

// Puts large or simultaneous work on the host and then reads the stored state back, as a success
// reply alone would not show a lost write. WriteParams gives the body for one writer and round,
// and is called again after the threads are joined to derive the expected final value. RuleSet and
// ExpectRules are a pair in the same way, with the path prefix telling one saved set from another.
// The last test sets its timing by holding the lock file under root, so its order of lock,
// request, signal and unlock matters.
const int kRuleCount = 100000;

// One row per thread. The field is the key whose final value is checked, boolean picks the kind of
// values it cycles through, and overHttp decides between a POST and a separate exec process. No
// two rows may name the same field, or the expected final value would depend on timing.
struct Writer {
    const char *api;
    int version;
    const char *field;
    bool boolean;
    bool overHttp;
};

// Each writer owns one field of the FTP configuration record; the FTP and
// security "set" both write the whole record.
const Writer kWriters[] = {
    {kFtpApi, 3, "maxuploadrate", false, true},
    {kFtpApi, 3, "maxdownloadrate", false, true},
    {kSecurityApi, 1, "anonymous", true, true},
    {kSecurityApi, 1, "user_chroot", true, true},
    {kFtpApi, 3, "max_conn_per_ip", false, false},
    {kFtpApi, 3, "enable_fxp", true, false},
    {kFtpApi, 3, "enable_flow_ctrl", true, false},
    {kSecurityApi, 1, "anonymous_chroot", true, false},
};
// The last round is 99, so boolean fields end as true and numeric ones as 100.
const int kWrites = 100;

std::string WriteParams(const Writer &writer, int i)
{
    // Round 0 gives false or 1, round 1 gives true or 2, so each round changes the value and a
    // number is never 0.
    std::string value = writer.boolean ? (i % 2 == 1 ? "true" : "false") : std::to_string(i + 1);
    std::string params = "{\"" + std::string(writer.field) + "\":" + value;
    // Turning api into a string compares the text and not the pointers. FTP calls also send two
    // switches, with the same values from every writer, so these cannot conflict:
    // {"maxuploadrate":1,"enable_ftp":true,"enable_ftps":false}.
    if (std::string(writer.api) == kFtpApi) {
        params += ",\"enable_ftp\":true,\"enable_ftps\":false";
    }
    return params + "}";
}

class ServeLoad : public ServeTest {};

TEST_F(ServeLoad, ConcurrentWritersOfHttpAndExecLoseNoField)
{
    // anonymous_chroot needs a share to confine to.
    ASSERT_EQ(RunHost("exec --api QARN.Core.VizoVuvo.FTP.Security --version 1 --method set "
                      "--param anonymous_chroot_share=public")
                  .status,
              0);
    StartServer();
    std::vector<std::thread> threads;
    // Each thread changes only its own element and the vector keeps its size, so no lock is
    // needed.
    std::vector<int> failures(sizeof(kWriters) / sizeof(kWriters[0]), 0);
    for (size_t w = 0; w < failures.size(); ++w) {
        // w is copied because the loop goes on changing it; everything else is captured by
        // reference and lives until the join.
        threads.emplace_back([&, w] {
            const Writer &writer = kWriters[w];
            std::string path = std::string("/api/") + writer.api + "/" +
                               std::to_string(writer.version) + "/set";
            for (int i = 0; i < kWrites; ++i) {
                std::string params = WriteParams(writer, i);
                bool ok;
                if (writer.overHttp) {
                    ok = Post(path, params).body == R"({"success":true,"data":null})";
                } else {
                    ok = RunHost("exec --api " + std::string(writer.api) + " --version " +
                                 std::to_string(writer.version) + " --method set --params '" +
                                 params + "'")
                             .status == 0;
                }
                // Failures are counted here and checked after the join, where they are reported
                // under the name of the field.
                failures[w] += ok ? 0 : 1;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    Json::Value ftp = ParseJson(Get("/api/QARN.Core.VizoVuvo.FTP/3/get").body)["data"];
    Json::Value security = ParseJson(Get("/api/QARN.Core.VizoVuvo.FTP.Security/1/get").body)["data"];
    for (size_t w = 0; w < failures.size(); ++w) {
        const Writer &writer = kWriters[w];
        SCOPED_TRACE(writer.field);
        EXPECT_EQ(failures[w], 0);
        const Json::Value &data = std::string(writer.api) == kFtpApi ? ftp : security;
        // A thread sends its rounds in order, so the value of round 99 must survive. A writer that
        // saved a record it had read too early would put back an older value of someone else's
        // field.
        Json::Value last = ParseJson(WriteParams(writer, kWrites - 1))[writer.field];
        EXPECT_EQ(JsonText(data[writer.field]), JsonText(last));
    }
}

// Even entries are group rules for "users", odd ones user rules for "alice". With count 2 and
// prefix "h" the paths are "/h0" and "/h1". The number in the path makes each rule distinct and
// shows its position.
std::string RuleSet(int count, const std::string &prefix)
{
    std::string rules = "{\"rules\":[";
    for (int i = 0; i < count; ++i) {
        rules += std::string(i ? "," : "") + "{\"type\":\"" + (i % 2 ? "user" : "group") +
                 "\",\"name\":\"" + (i % 2 ? "alice" : "users") + "\",\"path\":\"/" + prefix +
                 std::to_string(i) + "\"}";
    }
    return rules + "]}";
}

// Checks the totals and then samples the first two, the middle and the last rule; for 100000 these
// are 0, 1, 50000 and 99999. Count must be at least 2, since index 1 is read. A failed ASSERT
// leaves only this function, and the calling test goes on.
void ExpectRules(const std::string &answer, int count, const std::string &prefix)
{
    Json::Value data = ParseJson(answer)["data"];
    ASSERT_EQ(data["total"].asInt(), count);
    ASSERT_EQ(data["rules"].size(), static_cast<Json::ArrayIndex>(count));
    for (int i : {0, 1, count / 2, count - 1}) {
        EXPECT_EQ(data["rules"][i]["path"].asString(), "/" + prefix + std::to_string(i));
        EXPECT_EQ(data["rules"][i]["name"].asString(), i % 2 ? "alice" : "users");
    }
}

TEST_F(ServeLoad, SavesAWholeRuleSetThroughPostAndThroughAFile)
{
    StartServer();
    std::string viaHttp = RuleSet(kRuleCount, "h");
    // Makes sure the body stays above 1 MiB if the rule text or count changes; at 43 characters or
    // more per rule it is now over 4 million bytes.
    ASSERT_GT(viaHttp.size(), 1024u * 1024u);
    EXPECT_EQ(Post("/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save", viaHttp).body,
              R"({"success":true,"data":null})");
    ExpectRules(Post("/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load", "").body, kRuleCount, "h");

    std::string file = scratch + "/rules.json";
    // The new prefix "e" lets the final load prove that this set replaced the one saved over HTTP.
    std::ofstream(file) << RuleSet(kRuleCount, "e");
    // A set of this size has to come from a file, as Linux limits a single command-line argument
    // to 128 KiB.
    HostRun save = RunHost("exec --api QARN.Core.VizoVuvo.FTP.ChrootUser --version 2 "
                           "--method save --params @'" + file + "'");
    EXPECT_EQ(save.status, 0) << save.err;
    EXPECT_EQ(save.out, "{\"success\":true,\"data\":null}\n");
    HostRun load = RunHost("exec --api QARN.Core.VizoVuvo.FTP.ChrootUser --version 2 --method load");
    ExpectRules(load.out, kRuleCount, "e");
}

// A browser accepts brotli; a large answer still goes out as it is, since
// compressing it would take many times as long as the call.
TEST_F(ServeLoad, ALargeAnswerGoesOutUncompressedEvenWhenTheClientAcceptsBrotli)
{
    std::string rules;
    for (int i = 0; i < 3000; ++i) {
        rules += "user:1025:/public/folder-" + std::to_string(i) + "\n";
    }
    // Written before the start and straight into the configuration file, so the load is the only
    // call under test.
    WriteDeviceFile("/etc/ftp_chroot.conf", rules);
    StartServer();
    HttpReply load = Send("POST", "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load", "",
                          {{"Accept-Encoding", "br, gzip"}});
    ASSERT_EQ(load.status, 200);
    EXPECT_EQ(load.Header("Content-Encoding"), "");
    // A length equal to the received body confirms that it arrived whole and as sent.
    EXPECT_EQ(load.Header("Content-Length"), std::to_string(load.body.size()));
    EXPECT_EQ(ParseJson(load.body)["data"]["rules"].size(), 3000u);
    EXPECT_FALSE(load.Header("ETag").empty());
}

TEST_F(ServeLoad, AStopSignalLetsTheRequestInFlightFinish)
{
    StartServer();
    // Holding the device lock keeps the next request in flight.
    std::string lockPath = root + "/run/webapi.lock";
    // Opened without O_CREAT, so this also requires that the running server has already made the
    // lock file.
    int lock = open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    HttpReply reply;
    std::thread request([&] {
        reply = Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set", R"({"enable":true,"portnum":2345})");
    });
    // Wait (bounded) until the server waits for the lock.
    bool waiting = false;
    // Up to 500 rounds of 10 ms, so about five seconds before the test gives up.
    for (int i = 0; i < 500 && !waiting; ++i) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            // /proc/locks marks a blocked waiter with "->". The spaces around the pid keep 123
            // from matching inside 41234.
            waiting = waiting || (line.find("->") != std::string::npos &&
                                  line.find(" " + std::to_string(server.pid) + " ") != std::string::npos);
        }
        usleep(10 * 1000);
    }
    EXPECT_TRUE(waiting);
    server.Signal(SIGTERM);
    // Gives the server time to act on the signal while the request is still blocked; releasing the
    // lock at once could let the request finish first.
    usleep(200 * 1000);
    flock(lock, LOCK_UN);
    close(lock);
    // reply is written by the thread, so it may be read only after the join.
    request.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"success":true,"data":null})");
    EXPECT_EQ(server.Wait(), 0) << server.Stderr();
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "2345");
    EXPECT_NE(server.Stderr().find("qarn-webapi: stopped"), std::string::npos);
}

}  // namespace
