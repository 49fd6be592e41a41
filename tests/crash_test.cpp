// Kills a writing host process at random moments: afterwards every store
// parses and each store agrees with the port registry.
#include <algorithm>
#include <chrono>
#include <random>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

#include "sim/sim.h"
#include "tests/support/device.h"

namespace {

using CrashTest = DeviceTest;

// Starts `qarn-webapi exec` on the fixture's root; returns its pid.
pid_t StartHost(const std::string &root, const char *api, const char *version,
                const std::string &params)
{
    pid_t child = fork();
    if (child == 0) {
        setenv("QARN_ROOT", root.c_str(), 1);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) {
            _exit(127);
        }
        execl(QARN_HOST_BINARY, QARN_HOST_BINARY, "exec", "--module", QARN_MODULE_FILE, "--api",
              api, "--version", version, "--method", "set", "--params", params.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

// How long writes take on this machine now: the last few runs that ended
// unkilled. The kills are spread over a little more than their median, so
// that most land while a write runs, whatever the machine's load does
// meanwhile, and the fast runs' ends (the commit) are reached too.
class WriteTimes {
public:
    void Add(long microseconds)
    {
        recent_.push_back(microseconds);
        if (recent_.size() > 7) {
            recent_.erase(recent_.begin());
        }
    }
    long Span() const
    {
        std::vector<long> sorted = recent_;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2] * 5 / 4;
    }

private:
    std::vector<long> recent_;
};

long MicrosecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

TEST_F(CrashTest, NoKillLeavesAStoreAndTheRegistryDisagreeing)
{
    const int kKills = 200;
    std::mt19937 random(12345);
    WriteTimes times;
    // One write run to its end, timed.
    auto measure = [&](int port) {
        auto started = std::chrono::steady_clock::now();
        pid_t probe = StartHost(root, kSftpApi, "1",
                                "{\"enable\":true,\"portnum\":" + std::to_string(port) + "}");
        ASSERT_GT(probe, 0);
        int status = 0;
        ASSERT_EQ(waitpid(probe, &status, 0), probe);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        times.Add(MicrosecondsSince(started));
    };
    for (int probe = 0; probe < 3; ++probe) {
        measure(2200);
    }

    int killedInFlight = 0;
    for (int i = 0; i < kKills; ++i) {
        bool sftp = i % 2 == 0;
        int port = (sftp ? 2201 : 2101) + (i / 2) % 50;
        std::string params =
            sftp ? "{\"enable\":true,\"portnum\":" + std::to_string(port) + "}"
                 : "{\"enable_ftp\":true,\"enable_ftps\":false,\"portnum\":" +
                       std::to_string(port) + "}";
        if (i % 8 == 7) {
            measure(2200);  // keeps the times current as the machine's load changes
        }
        long delay = std::uniform_int_distribution<long>(0, times.Span())(random);
        auto started = std::chrono::steady_clock::now();
        pid_t child = StartHost(root, sftp ? kSftpApi : kFtpApi, sftp ? "1" : "3", params);
        ASSERT_GT(child, 0);
        // A write that ends before its kill is one more measured time.
        int status = 0;
        bool ended = false;
        while (!ended && MicrosecondsSince(started) < delay) {
            ended = waitpid(child, &status, WNOHANG) == child;
            if (!ended) {
                usleep(100);
            }
        }
        if (ended) {
            times.Add(MicrosecondsSince(started));
        } else {
            kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (WIFSIGNALED(status)) {
                ++killedInFlight;
            }
        }

        // The next process to open the device completes a half-done commit.
        qarnsim::Reset();
        ASSERT_EQ(qarnsim::Root(), root);
        SCOPED_TRACE("kill " + std::to_string(i));
        ASSERT_EQ(StoreValue("/etc/ports.conf", "ssh"), StoreValue("/etc/sftp.conf", "portnum"));
        ASSERT_EQ(StoreValue("/etc/ports.conf", "ftp"), StoreValue("/etc/ftp.conf", "portnum"));
        for (const auto &reader : {std::make_pair(kSftpApi, 1), std::make_pair(kFtpApi, 3)}) {
            ASSERT_TRUE(Call(reader.first, reader.second, "get").success) << reader.first;
        }
    }
    // Most kills must land while the host runs, or the test proves little.
    EXPECT_GT(killedInFlight, kKills / 2);

    // The next write removes what the killed writers left behind.
    ASSERT_TRUE(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2300})").success);
    ASSERT_TRUE(Call(kFtpApi, 3, "set", R"({"enable_ftp":true,"enable_ftps":false,"portnum":2301})")
                    .success);
    std::string listing;
    FILE *ls = popen(("ls '" + root + "/etc'").c_str(), "r");
    ASSERT_NE(ls, nullptr);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), ls)) > 0) {
        listing.append(chunk, n);
    }
    pclose(ls);
    EXPECT_EQ(listing.find("sftp.conf.tmp."), std::string::npos) << listing;
    EXPECT_EQ(listing.find("ftp.conf.tmp."), std::string::npos) << listing;
    EXPECT_EQ(listing.find("ports.conf.tmp."), std::string::npos) << listing;
    EXPECT_EQ(listing.find("commit.pending.tmp."), std::string::npos) << listing;
}

// A writer killed while it wrote its commit record leaves the record's
// temporary file: the next commit removes it, and leaves alone that of a
// writer still running.
TEST_F(CrashTest, ACommitRemovesTheRecordTemporariesOfGoneWriters)
{
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    std::string goneRecord = "/etc/commit.pending.tmp." + std::to_string(gone);
    std::string runningRecord = "/etc/commit.pending.tmp." + std::to_string(getppid());
    WriteDeviceFile(goneRecord, "etc/sftp.conf.tmp.1\tetc/sftp.conf\n");
    WriteDeviceFile(runningRecord, "etc/sftp.conf.tmp.2\tetc/sftp.conf\n");

    ASSERT_TRUE(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2300})").success);
    struct stat st;
    EXPECT_NE(stat((root + goneRecord).c_str(), &st), 0) << "left behind: " << goneRecord;
    EXPECT_EQ(stat((root + runningRecord).c_str(), &st), 0) << "removed: " << runningRecord;
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "2300");
    EXPECT_EQ(StoreValue("/etc/ports.conf", "ssh"), "2300");
}
