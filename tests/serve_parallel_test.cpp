// Reading requests run alongside each other inside one serve, while a
// writing one runs alone, and every call waits for a holder of the device
// lock in another process.
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "tests/support/serve.h"

namespace {

const char kFtpGet[] = "/api/QARN.Core.VizoVuvo.FTP/3/get";

// Whether process `pid` waits for a file lock (bounded wait).
bool WaitsForALock(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            if (line.find("->") != std::string::npos &&
                line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
                return true;
            }
        }
        usleep(10 * 1000);
    }
    return false;
}

class ServeParallel : public ServeTest {};

TEST_F(ServeParallel, ReadsRunAlongsideEachOtherWhileASaveRunsAlone)
{
    StartServer();
    std::string expected = Get(kFtpGet).body;
    ASSERT_NE(expected.find("\"success\":true"), std::string::npos);
    std::string rules = "{\"rules\":[";
    for (int i = 0; i < 20000; ++i) {
        rules += std::string(i ? "," : "") + "{\"type\":\"user\",\"name\":\"alice\",\"path\":\"/p" +
                 std::to_string(i) + "\"}";
    }
    rules += "]}";
    std::vector<std::thread> readers;
    std::vector<int> wrong(8, 0);
    std::string saved;
    std::thread writer([&] { saved = Post("/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save", rules).body; });
    for (size_t r = 0; r < wrong.size(); ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < 20; ++i) {
                wrong[r] += Get(kFtpGet).body == expected ? 0 : 1;
            }
        });
    }
    writer.join();
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(saved, R"({"success":true,"data":null})");
    for (int count : wrong) {
        EXPECT_EQ(count, 0);
    }
    Json::Value loaded = ParseJson(Post("/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load", "").body);
    EXPECT_EQ(loaded["data"]["total"].asInt(), 20000);
}

TEST_F(ServeParallel, ReadsWaitForAnExclusiveHolderOfTheDeviceLock)
{
    StartServer();
    std::string lockPath = root + "/run/webapi.lock";
    int lock = open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    HttpReply reply;
    std::atomic<bool> answered(false);
    std::thread request([&] {
        reply = Get("/api/QARN.Core.VizoVuvo.FTP.Security/1/list_ftp_share");
        answered = true;
    });
    EXPECT_TRUE(WaitsForALock(server.pid));
    EXPECT_FALSE(answered) << "answered while another process held the lock";
    flock(lock, LOCK_UN);
    close(lock);
    request.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"success\":true"), std::string::npos) << reply.body;
}

// A quick read runs on the event thread only when the lock is free at
// once: while another process holds it, more such reads than there are
// event threads wait on workers, and the event threads still answer.
TEST_F(ServeParallel, AReadThatMustWaitNeverHoldsAnEventThread)
{
    StartServer();
    const std::string expected = Get(kFtpGet).body;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Get(kFtpGet).body, expected);
    }
    std::string lockPath = root + "/run/webapi.lock";
    int lock = open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::vector<std::string> bodies(4);
    std::atomic<int> answered(0);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < bodies.size(); ++r) {
        readers.emplace_back([&, r] {
            bodies[r] = Get(kFtpGet).body;
            ++answered;
        });
    }
    EXPECT_TRUE(WaitsForALock(server.pid));
    HttpReply table = Get("/api");
    EXPECT_EQ(table.status, 200) << "the event threads did not answer while reads waited";
    EXPECT_EQ(Send("GET", kFtpGet, "", {}, false).status, 401);
    EXPECT_EQ(answered, 0) << "answered while another process held the lock";
    flock(lock, LOCK_UN);
    close(lock);
    for (std::thread &reader : readers) {
        reader.join();
    }
    for (const std::string &body : bodies) {
        EXPECT_EQ(body, expected);
    }
}

}  // namespace
