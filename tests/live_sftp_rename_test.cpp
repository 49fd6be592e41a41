// Moving a file from one share to another (or to a home): FTP does it with
// the rights of both folders; SFTP answers Failure, because each top-level
// folder of the SFTP sessions' view is a mount of its own and rename(2)
// never crosses mounts (EXDEV), while OpenSSH's internal-sftp has no copy
// to fall back on. A move inside one share works over both.
#include <fstream>

#include "tests/support/live_fixture.h"

namespace livetest {
namespace {

class LiveSftpRename : public LiveTest {
protected:
    Outcome SftpBatch(int port, const std::string &commands)
    {
        std::string askpass = dir + "/askpass";
        std::string batch = dir + "/batch";
        {
            std::ofstream out(askpass);
            out << "#!/bin/sh\nprintf '%s\\n' 'alice-live'\n";
        }
        chmod(askpass.c_str(), 0700);
        {
            std::ofstream out(batch);
            out << commands;
        }
        return RunProgram({"/usr/bin/setsid", "-w", "/usr/bin/sftp", "-o", "BatchMode=no", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           "PubkeyAuthentication=no", "-b", batch, "-P", std::to_string(port),
                           "alice@127.0.0.1"},
                          {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"}, 30);
    }
    void Put(const std::string &devicePath)
    {
        std::ofstream out(root + devicePath);
        out << "moved text\n";
        out.close();
        chmod((root + devicePath).c_str(), 0666);
    }
    bool Exists(const std::string &devicePath)
    {
        struct stat st;
        return stat((root + devicePath).c_str(), &st) == 0;
    }
};

TEST_F(LiveSftpRename, AMoveBetweenSharesIsRefusedOverSftpAndMadeOverFtp)
{
    int ftpPort = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftpPort) + "}");
    int sftpPort = FreePorts(1);
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftpPort) + "}");
    Put("/volume1/public/b");
    ASSERT_TRUE(Exists("/volume1/homes/alice"));

    // Inside one share: moved.
    Outcome inside = SftpBatch(sftpPort, "rename /public/b /public/c\n");
    EXPECT_EQ(inside.status, 0) << inside.output;
    EXPECT_TRUE(Exists("/volume1/public/c"));
    // To a home: Failure, and nothing lost or half-done.
    Outcome across = SftpBatch(sftpPort, "rename /public/c /homes/alice/c\n");
    EXPECT_NE(across.status, 0) << across.output;
    EXPECT_TRUE(Contains(across.output, "Failure")) << across.output;
    EXPECT_TRUE(Exists("/volume1/public/c"));
    EXPECT_FALSE(Exists("/volume1/homes/alice/c"));

    // Over FTP the same move is made.
    Outcome ftp = Curl({"--user", kAlice, "-Q", "RNFR /public/c", "-Q", "RNTO /homes/alice/c",
                        Ftp(ftpPort, "/")});
    EXPECT_EQ(ftp.status, 0) << ftp.output;
    EXPECT_FALSE(Exists("/volume1/public/c"));
    EXPECT_TRUE(Exists("/volume1/homes/alice/c"));
}

}  // namespace
}  // namespace livetest
