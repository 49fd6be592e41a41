// Open sessions with real daemons and clients: held downloads over FTP,
// FTPS and SFTP are listed with their login, protocol and growing bytes;
// closing one ends that client alone; ids that are not this root's open
// sessions are refused and signal nothing.
#include <json/reader.h>
#include <json/value.h>
#include <memory>

#include "tests/support/live_fixture.h"

namespace livetest {
namespace {

// A client running in the background, stopped by pid when the test ends.
class Background {
public:
    explicit Background(const std::vector<std::string> &argv)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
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
        for (int i = 0; i < seconds * 20 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            usleep(50000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
};

class LiveSessionsTest : public LiveTest {
protected:
    Outcome Host(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {QARN_HOST_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"});
    }

    Json::Value Sessions()
    {
        Outcome run = Host({"sessions", "--json"});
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

    // The listed session of `login` over `protocol`, null when there is none.
    Json::Value SessionOf(const Json::Value &sessions, const std::string &login,
                          const std::string &protocol)
    {
        for (const Json::Value &session : sessions) {
            if (session["login"].asString() == login &&
                session["protocol"].asString() == protocol) {
                return session;
            }
        }
        return Json::Value();
    }

    // Waits (bounded) until the session of `login` over `protocol` is
    // listed with a transfer past `bytes`.
    Json::Value WaitForTransfer(const std::string &login, const std::string &protocol,
                                long long bytes)
    {
        Json::Value session;
        for (int attempt = 0; attempt < 100; ++attempt) {
            session = SessionOf(Sessions(), login, protocol);
            if (!session.isNull() && session["transfer"].isObject() &&
                session["transfer"]["bytes"].asInt64() > bytes) {
                return session;
            }
            usleep(100000);
        }
        return session;
    }

    // A large file that takes no room: read as zeros.
    void BigFile(const std::string &devicePath)
    {
        std::string path = root + devicePath;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 2LL * 1024 * 1024 * 1024), 0);
        close(fd);
        chmod(path.c_str(), 0644);
    }

    std::vector<std::string> HeldDownload(const std::string &url, const std::string &login,
                                          const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--limit-rate", "2m",
                                         "--max-time", "60", "-o", "/dev/null", "--user", login};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return argv;
    }
};

struct ProtocolRow {
    const char *protocol;
    const char *login;  // the held session's
};

class LiveSessionsByProtocol : public LiveSessionsTest,
                               public ::testing::WithParamInterface<ProtocolRow> {};

TEST_P(LiveSessionsByProtocol, AHeldDownloadIsListedAndClosingEndsOnlyIt)
{
    const ProtocolRow &row = GetParam();
    int ftpPort = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":true,"portnum":)" + PortJson(ftpPort) + "}");
    int sftpPort = FreePorts(1);
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftpPort) + "}");
    BigFile("/volume1/public/big.bin");

    std::string protocol = row.protocol;
    std::vector<std::string> held =
        protocol == "sftp"
            ? HeldDownload(Sftp(sftpPort, "/public/big.bin"), kAlice, {"-k"})
            : HeldDownload(Ftp(ftpPort, "/%2Fpublic/big.bin"), kAlice,
                           protocol == "ftps" ? std::vector<std::string>{"--ssl-reqd", "-k"}
                                              : std::vector<std::string>{});
    // A second session of another login, over SFTP, that must keep running.
    Background other(HeldDownload(Sftp(sftpPort, "/public/big.bin"), kAdmin, {"-k"}));
    Background client(held);

    Json::Value first = WaitForTransfer("alice", protocol, 0);
    ASSERT_FALSE(first.isNull()) << "not listed: alice over " << protocol;
    EXPECT_EQ(first["address"].asString(), "127.0.0.1");
    EXPECT_GT(first["port"].asInt(), 0);
    EXPECT_EQ(first["transfer"]["direction"].asString(), "download");
    EXPECT_EQ(first["transfer"]["path"].asString(), "/public/big.bin");
    Json::Value later = WaitForTransfer("alice", protocol, first["transfer"]["bytes"].asInt64());
    EXPECT_GT(later["transfer"]["bytes"].asInt64(), first["transfer"]["bytes"].asInt64())
        << "the bytes so far do not grow";
    Json::Value admin = WaitForTransfer("admin", "sftp", 0);
    ASSERT_FALSE(admin.isNull());

    Outcome closed = Host({"sessions", "--close", first["id"].asString()});
    EXPECT_EQ(closed.status, 0) << closed.output;
    // What the kernel had already buffered still arrives, then the end.
    int status = client.WaitExit(40);
    EXPECT_GT(status, 0) << "the closed client did not end with an error";

    // The other login's session still runs and still moves bytes.
    Json::Value still = WaitForTransfer("admin", "sftp", admin["transfer"]["bytes"].asInt64());
    EXPECT_GT(still["transfer"]["bytes"].asInt64(), admin["transfer"]["bytes"].asInt64());
    EXPECT_TRUE(SessionOf(Sessions(), "alice", protocol).isNull());

    // The end of the closed session is recorded once.
    int logouts = 0;
    for (int attempt = 0; attempt < 100 && logouts == 0; ++attempt) {
        Outcome log = Host({"activity", "--json", "--action", "logout", "--login", "alice"});
        logouts = 0;
        for (size_t at = log.output.find("\"session\":\"" + first["id"].asString() + "\"");
             at != std::string::npos;
             at = log.output.find("\"session\":\"" + first["id"].asString() + "\"", at + 1)) {
            ++logouts;
        }
        if (logouts == 0) {
            usleep(100000);
        }
    }
    EXPECT_EQ(logouts, 1) << "the closed session's end is not recorded once";

    // The close is in the change log, naming the session it ended.
    Outcome changes = Host({"changes", "--json", "--kind", "session"});
    EXPECT_TRUE(Contains(changes.output, "\"id\":\"" + first["id"].asString() + "\"") &&
                Contains(changes.output, "\"login\":\"alice\"") &&
                Contains(changes.output, "\"protocol\":\"" + protocol + "\""))
        << changes.output;

    // Its id is no session any more: refused, nothing signalled.
    Outcome again = Host({"sessions", "--close", first["id"].asString()});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Contains(again.output, "4041")) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Protocols, LiveSessionsByProtocol,
                         ::testing::Values(ProtocolRow{"ftp", "alice"},
                                           ProtocolRow{"ftps", "alice"},
                                           ProtocolRow{"sftp", "alice"}),
                         [](const ::testing::TestParamInfo<ProtocolRow> &info) {
                             return std::string(info.param.protocol);
                         });

// A new password ends the login's open sessions on both daemons.
TEST_F(LiveSessionsTest, APasswordChangeEndsTheLoginsSessions)
{
    int ftpPort = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftpPort) + "}");
    int sftpPort = FreePorts(1);
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftpPort) + "}");
    BigFile("/volume1/public/big.bin");
    Background ftp(HeldDownload(Ftp(ftpPort, "/%2Fpublic/big.bin"), kAlice));
    Background sftp(HeldDownload(Sftp(sftpPort, "/public/big.bin"), kAlice, {"-k"}));
    ASSERT_FALSE(WaitForTransfer("alice", "ftp", 0).isNull());
    ASSERT_FALSE(WaitForTransfer("alice", "sftp", 0).isNull());

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(write(pipeFds[1], "another-secret\n", 15), 15);
    close(pipeFds[1]);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[0], 0);
        setenv("QARN_ROOT", root.c_str(), 1);
        setenv("QARN_SIM_LIVE", "1", 1);
        execl(QARN_PASSWD_BINARY, QARN_PASSWD_BINARY, "alice", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    NoteNamespaces();

    EXPECT_GT(ftp.WaitExit(40), 0) << "the FTP session outlived the password";
    EXPECT_GT(sftp.WaitExit(40), 0) << "the SFTP session outlived the password";
    EXPECT_TRUE(SessionOf(Sessions(), "alice", "ftp").isNull());
    EXPECT_NE(List(Ftp(ftpPort), kAlice).status, 0) << "the old password still works";
    EXPECT_EQ(List(Ftp(ftpPort), "alice:another-secret").status, 0);
}

// A share right lowered from read-write (2) to no access (4) holds from the
// next renewal of the daemons on: the session inside the share ends then
// (the daemon's sessions cannot be renewed one by one, so they all end)
// and the login no longer reaches the share.
TEST_F(LiveSessionsTest, AShareRightLoweredEndsTheSessionsAtTheNextRenewal)
{
    int ftpPort = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftpPort) + "}");
    BigFile("/volume1/public/big.bin");
    Background held(HeldDownload(Ftp(ftpPort, "/%2Fpublic/big.bin"), kAlice));
    ASSERT_FALSE(WaitForTransfer("alice", "ftp", 0).isNull());

    WriteStore("/etc/shares.conf",
               "public|/volume1/public|ftp=2,admin=2,alice=4,guest=1\n"
               "homes|/volume1/homes|admin=2,alice=2\n"
               "photo|/volume1/photo|ftp=1,admin=2,alice=1\n"
               "private|/volume1/private|ftp=4,admin=2\n");
    // Until the renewal the session keeps the right it had.
    EXPECT_EQ(held.WaitExit(1), -1);
    // The next renewal: a change of the FTP settings starts the daemon again.
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"timeout":600,"portnum":)" +
           PortJson(ftpPort) + "}");
    EXPECT_GT(held.WaitExit(40), 0) << "the session outlived the lowered right";
    EXPECT_NE(Curl({"--user", kAlice, "-o", "/dev/null", Ftp(ftpPort, "/%2Fpublic/big.bin")}).status, 0)
        << "alice still reads the share";
    EXPECT_EQ(List(Ftp(ftpPort, "/%2Fhomes/alice/"), kAlice).status, 0) << "alice lost her home";
}

// A session of a second device root on the same machine is no session of
// this one: closing its id from here is refused and it keeps running.
TEST_F(LiveSessionsTest, ASessionOfAnotherDeviceRootIsNotClosedFromThisOne)
{
    int ftpPort = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftpPort) + "}");
    // The second root, its own daemon and a held download there.
    std::string ownRoot = root;
    root = dir + "/second";
    int otherPort = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(otherPort) + "}");
    BigFile("/volume1/public/big.bin");
    Background held(HeldDownload(Ftp(otherPort, "/%2Fpublic/big.bin"), kAlice));
    Json::Value other = WaitForTransfer("alice", "ftp", 0);
    root = ownRoot;
    ASSERT_FALSE(other.isNull());

    Outcome refused = Host({"sessions", "--close", other["id"].asString()});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "4041")) << refused.output;

    root = dir + "/second";
    Json::Value still = WaitForTransfer("alice", "ftp", other["transfer"]["bytes"].asInt64());
    EXPECT_GT(still["transfer"]["bytes"].asInt64(), other["transfer"]["bytes"].asInt64())
        << "the other root's session was hit";
    // The second root's daemons end with this test as well.
    setenv("QARN_ROOT", root.c_str(), 1);
    qarnsim::Reset();
    qarnsim::StopLiveDaemons();
    qarnsim::Reset();
    unsetenv("QARN_ROOT");
    root = ownRoot;
}

TEST_F(LiveSessionsTest, IdsThatAreNoSessionOfThisRootAreRefusedAndSignalNothing)
{
    int ftpPort = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftpPort) + "}");
    int daemon = DaemonPid("ftpd");
    ASSERT_GT(daemon, 0);
    // A process of our own that must survive: a sleeping child.
    Background bystander({"/bin/sleep", "30"});
    struct Row {
        std::string id;
        const char *code;
    };
    const Row rows[] = {
        {std::to_string(getpid()), "4041"},  // another process
        {std::to_string(daemon), "4041"},    // the daemon itself, no session
        {"1", "4041"},
        {"999999999", "4041"},
        {"12x", "4222"},
        {"-5", "4222"},
    };
    for (const Row &row : rows) {
        Outcome run = Host({"sessions", "--close", row.id});
        EXPECT_EQ(run.status, 1) << row.id << ": " << run.output;
        EXPECT_TRUE(Contains(run.output, row.code)) << row.id << ": " << run.output;
    }
    EXPECT_TRUE(Listening(ftpPort)) << "the daemon was hit";
    EXPECT_EQ(bystander.WaitExit(0), -1) << "a bystander was hit";
}

}  // namespace
}  // namespace livetest
