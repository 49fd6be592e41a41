// Account changes with real daemons and clients: a new password, an account
// removed and one added reach the running daemons at once, end the open
// sessions of the changed logins, and leave every other login's transfers
// running to their end; the daemons are not renewed.
#include <fstream>
#include <json/reader.h>
#include <json/value.h>
#include <memory>

#include "tests/support/live_fixture.h"

namespace livetest {
namespace {

constexpr long long kMib = 1024 * 1024;
// A transfer at 2 MB/s that lasts about 8 s: long enough to be under way
// while the accounts change, short enough to end within the test.
constexpr long long kFinishingBytes = 16 * kMib;

// A client running in the background, killed by pid when the test ends.
class Background {
public:
    Background(const std::vector<std::string> &argv, const std::vector<std::string> &environment)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // Out of the test's terminal session: ssh asks SSH_ASKPASS then.
            setsid();
            for (const std::string &entry : environment) {
                putenv(const_cast<char *>(entry.c_str()));
            }
            std::vector<char *> words;
            for (const std::string &word : argv) {
                words.push_back(const_cast<char *>(word.c_str()));
            }
            words.push_back(nullptr);
            execv(words[0], words.data());
            _exit(127);
        }
    }
    ~Background()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // The exit status once it ended within `seconds`, -1 otherwise.
    int WaitExit(int seconds)
    {
        for (int i = 0; i <= seconds * 20 && pid_ > 0 && !done_; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                break;
            }
            usleep(50000);
        }
        return done_ ? status_ : -1;
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

class LiveAccountsTest : public LiveTest {
protected:
    void StartBoth()
    {
        ftpPort = FreePorts(1);
        SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftpPort) + "}");
        sftpPort = FreePorts(1);
        Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftpPort) + "}");
        ASSERT_GT(DaemonPid("ftpd"), 0);
        ASSERT_GT(DaemonPid("sftp"), 0);
    }

    // A file of `bytes` bytes that takes no room: read as zeros.
    void SparseFile(const std::string &devicePath, long long bytes)
    {
        std::string path = root + devicePath;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, bytes), 0);
        close(fd);
        chmod(path.c_str(), 0644);
    }

    // curl downloading over FTP at 2 MB/s into `to`.
    std::vector<std::string> FtpDownload(const std::string &login, const std::string &share,
                                         const std::string &to)
    {
        return {"/usr/bin/curl", "-sS", "--limit-rate", "2m", "--max-time", "60", "-o", to,
                "--user", login, Ftp(ftpPort, "/%2F" + share)};
    }

    // OpenSSH's sftp downloading at 2 MB/s (-l in Kbit/s) into `to`, the
    // password given through SSH_ASKPASS.
    std::vector<std::string> SftpDownload(const std::string &login, const std::string &from,
                                          const std::string &to)
    {
        std::string batch = dir + "/batch-" + login;
        {
            std::ofstream out(batch);
            out << "get " << from << " " << to << "\n";
        }
        return {"/usr/bin/sftp", "-l", "16000", "-o", "BatchMode=no", "-o",
                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                "PubkeyAuthentication=no", "-b", batch, "-P", std::to_string(sftpPort),
                login + "@127.0.0.1"};
    }
    std::vector<std::string> AskPass(const std::string &password)
    {
        std::string askpass = dir + "/askpass-" + password;
        {
            std::ofstream out(askpass);
            out << "#!/bin/sh\nprintf '%s\\n' '" << password << "'\n";
        }
        chmod(askpass.c_str(), 0700);
        return {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"};
    }

    // One SFTP listing of the volume's top with OpenSSH's sftp; its exit
    // status.
    int SftpLogin(const std::string &login, const std::string &password)
    {
        std::string batch = dir + "/batch-ls";
        {
            std::ofstream out(batch);
            out << "ls /\n";
        }
        return RunProgram({"/usr/bin/setsid", "-w", "/usr/bin/sftp", "-o", "BatchMode=no", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-b",
                           batch, "-P", std::to_string(sftpPort), login + "@127.0.0.1"},
                          AskPass(password), 30)
            .status;
    }

    Json::Value Sessions()
    {
        Outcome run = RunProgram({QARN_HOST_BINARY, "sessions", "--json"},
                                 {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"});
        EXPECT_EQ(run.status, 0) << run.output;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        EXPECT_TRUE(reader->parse(run.output.data(), run.output.data() + run.output.size(), &value,
                                  &errors))
            << run.output;
        return value["sessions"];
    }

    // Waits (bounded) until each (login, protocol) is listed with a
    // transfer that has moved bytes; the last list otherwise.
    bool WaitForTransfers(const std::vector<std::pair<std::string, std::string>> &wanted,
                          std::string &listed)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            Json::Value sessions = Sessions();
            listed = sessions.toStyledString();
            size_t moving = 0;
            for (const auto &want : wanted) {
                for (const Json::Value &session : sessions) {
                    if (session["login"].asString() == want.first &&
                        session["protocol"].asString() == want.second &&
                        session["transfer"].isObject() &&
                        session["transfer"]["bytes"].asInt64() > 0) {
                        ++moving;
                        break;
                    }
                }
            }
            if (moving == wanted.size()) {
                return true;
            }
            usleep(100000);
        }
        return false;
    }

    Outcome Passwd(const std::string &login, const std::string &password)
    {
        std::string input = dir + "/password";
        {
            std::ofstream out(input);
            out << password << "\n";
        }
        return RunProgram({"/bin/sh", "-c",
                           std::string("exec ") + QARN_PASSWD_BINARY + " " + login + " <" + input},
                          {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"});
    }

    static long long SizeOf(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }

    int ftpPort = 0;
    int sftpPort = 0;
};

TEST_F(LiveAccountsTest, APasswordChangeEndsThatLoginsSessionsOnly)
{
    StartBoth();
    SparseFile("/volume1/public/big.bin", 2048 * kMib);
    SparseFile("/volume1/public/mid.bin", kFinishingBytes);
    int ftpDaemon = DaemonPid("ftpd");
    int sftpDaemon = DaemonPid("sftp");

    Background guestFtp(FtpDownload("guest:guest-live", "public/big.bin", "/dev/null"), {});
    Background guestSftp(SftpDownload("guest", "/public/big.bin", "/dev/null"),
                         AskPass("guest-live"));
    Background alice(FtpDownload(kAlice, "public/mid.bin", dir + "/alice.bin"), {});
    Background admin(SftpDownload("admin", "/public/mid.bin", dir + "/admin.bin"),
                     AskPass("admin-live"));
    std::string listed;
    ASSERT_TRUE(WaitForTransfers({{"guest", "ftp"}, {"guest", "sftp"}, {"alice", "ftp"},
                                  {"admin", "sftp"}},
                                 listed))
        << listed;

    Outcome changed = Passwd("guest", "guest-new-secret");
    ASSERT_EQ(changed.status, 0) << changed.output;
    NoteNamespaces();
    // The two others were still under way when guest's ended.
    EXPECT_EQ(alice.WaitExit(0), -1) << "alice's download ended with the password change";
    EXPECT_EQ(admin.WaitExit(0), -1) << "admin's download ended with the password change";

    EXPECT_GT(guestFtp.WaitExit(30), 0) << "guest's FTP session outlived its password";
    EXPECT_GT(guestSftp.WaitExit(30), 0) << "guest's SFTP session outlived its password";
    EXPECT_EQ(alice.WaitExit(40), 0);
    EXPECT_EQ(SizeOf(dir + "/alice.bin"), kFinishingBytes) << "alice's download was cut";
    EXPECT_EQ(admin.WaitExit(40), 0);
    EXPECT_EQ(SizeOf(dir + "/admin.bin"), kFinishingBytes) << "admin's download was cut";
    EXPECT_EQ(DaemonPid("ftpd"), ftpDaemon) << "the FTP daemon was renewed";
    EXPECT_EQ(DaemonPid("sftp"), sftpDaemon) << "the SFTP daemon was renewed";

    // The next login takes the new password, the old one is refused.
    EXPECT_EQ(List(Ftp(ftpPort, "/%2Fpublic/"), "guest:guest-new-secret").status, 0);
    EXPECT_NE(List(Ftp(ftpPort, "/%2Fpublic/"), "guest:guest-live").status, 0);
    EXPECT_EQ(SftpLogin("guest", "guest-new-secret"), 0);
    EXPECT_NE(SftpLogin("guest", "guest-live"), 0);
    // Nobody else's password changed.
    EXPECT_EQ(List(Ftp(ftpPort, "/%2Fpublic/"), kAlice).status, 0);
    EXPECT_EQ(SftpLogin("admin", "admin-live"), 0);
}

// An account taken out of the account store loses its sessions and its
// logins, one put in logs in at once; the daemons run on, and so do the
// other logins' sessions.
TEST_F(LiveAccountsTest, AnAccountRemovedEndsItsSessionsAndOneAddedLogsIn)
{
    StartBoth();
    SparseFile("/volume1/public/big.bin", 2048 * kMib);
    int ftpDaemon = DaemonPid("ftpd");
    int sftpDaemon = DaemonPid("sftp");
    Background guestFtp(FtpDownload("guest:guest-live", "public/big.bin", "/dev/null"), {});
    Background guestSftp(SftpDownload("guest", "/public/big.bin", "/dev/null"),
                         AskPass("guest-live"));
    Background alice(FtpDownload(kAlice, "public/big.bin", "/dev/null"), {});
    std::string listed;
    ASSERT_TRUE(WaitForTransfers({{"guest", "ftp"}, {"guest", "sftp"}, {"alice", "ftp"}}, listed))
        << listed;

    std::string users;
    {
        std::ifstream in(root + "/etc/users.conf");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 6, "guest:") != 0) {
                users += line + "\n";
            }
        }
    }
    users += "carol:1031:100\n";
    WriteStore("/etc/users.conf", users);
    // Setting carol's password brings the daemons to the stores.
    Outcome set = Passwd("carol", "carol-secret");
    ASSERT_EQ(set.status, 0) << set.output;
    NoteNamespaces();

    EXPECT_GT(guestFtp.WaitExit(30), 0) << "a removed account's FTP session ran on";
    EXPECT_GT(guestSftp.WaitExit(30), 0) << "a removed account's SFTP session ran on";
    EXPECT_EQ(alice.WaitExit(1), -1) << "alice's download ended";
    EXPECT_EQ(DaemonPid("ftpd"), ftpDaemon) << "the FTP daemon was renewed";
    EXPECT_EQ(DaemonPid("sftp"), sftpDaemon) << "the SFTP daemon was renewed";
    EXPECT_NE(List(Ftp(ftpPort, "/%2Fpublic/"), "guest:guest-live").status, 0);
    EXPECT_NE(SftpLogin("guest", "guest-live"), 0);
    EXPECT_EQ(List(Ftp(ftpPort), "carol:carol-secret").status, 0);
    EXPECT_EQ(SftpLogin("carol", "carol-secret"), 0);
}

}  // namespace
}  // namespace livetest
