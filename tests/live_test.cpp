// Live mode end to end: settings sent through the command-line host change
// what real daemons do, as real clients (curl) see it. Every test has a
// fresh device root and free loopback ports, and stops its daemons by pid
// in the teardown, also when it fails.
#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

// Three saves in a row put the service on one port, then on another, then off. The file uploaded
// before the move must still be listed after it, so the new port serves the same root.
TEST_F(LiveTest, FtpFollowsItsSwitchAndPort)
{
    int port = FreePorts(1);
    int moved = FreePorts(1);
    // Two separate searches may come up with the same number; the check below that the old port is
    // dead would then be asking the new one.
    ASSERT_NE(port, moved);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");

    ASSERT_EQ(Upload(Ftp(port, "/hello.txt"), kAlice, 10).status, 0);
    Outcome listed = List(Ftp(port), kAlice);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "hello.txt")) << listed.output;
    // The wrong password has to fail, otherwise the good listing above would say nothing about the
    // login being checked.
    EXPECT_NE(List(Ftp(port), "alice:wrong-password").status, 0);

    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(moved) + "}");
    // Exit status 7 is curl's "could not connect". Asking for exactly that tells a closed port
    // from a daemon that still listens but turns the login down.
    EXPECT_EQ(List(Ftp(port), kAlice).status, 7) << "the old port still answers";
    listed = List(Ftp(moved), kAlice);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "hello.txt")) << listed.output;

    SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
    EXPECT_EQ(List(Ftp(moved), kAlice).status, 7);
}

// The same listing without credentials is tried before and after the security settings are saved,
// so the change of outcome comes from them and not from the daemon's defaults.
TEST_F(LiveTest, AnonymousLoginFollowsTheSecuritySettings)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    EXPECT_NE(List(Ftp(port)).status, 0) << "anonymous login while switched off";

    // Unconfined, alice starts in her home with every share above it.
    ASSERT_EQ(Upload(Ftp(port, "/%2Fpublic/shared.txt"), kAlice, 10).status, 0);
    Set(kSecurityApi, 1,
        R"({"anonymous":true,"anonymous_chroot":true,"anonymous_chroot_share":"public"})");
    Outcome listed = List(Ftp(port));
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "shared.txt")) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "docs")) << listed.output;
    EXPECT_FALSE(Contains(listed.output, "homes")) << listed.output;
    // In an FTP URL a plain path is relative to the login directory, while %2F stands for a
    // leading slash. This therefore asks for the top of what the session can see, which must still
    // be the share.
    listed = List(Ftp(port, "/%2F"));
    EXPECT_FALSE(Contains(listed.output, "homes")) << "anonymous left its share: "
                                                   << listed.output;
}

// Two kinds of confinement are checked together: alice has a rule of her own, while admin has none
// and falls under the general switch. Both files are uploaded before anyone is confined, so that
// each listing of "/" can be recognised by its content.
TEST_F(LiveTest, ChrootRulesAndUserChrootConfineLogins)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    ASSERT_EQ(Upload(Ftp(port, "/%2Fphoto/picture.txt"), kAdmin, 10).status, 0);
    ASSERT_EQ(Upload(Ftp(port, "/admin-notes.txt"), kAdmin, 10).status, 0);
    // The baseline for the last check: admin sees photo here, so its absence later is the work of
    // the confinement and not of a missing folder or right.
    Outcome unconfined = List(Ftp(port, "/%2F"), kAdmin);
    EXPECT_TRUE(Contains(unconfined.output, "photo")) << unconfined.output;

    Outcome saved = Exec(kChrootApi, 2, "save",
                         R"({"rules":[{"name":"alice","type":"user","path":"/photo"}]})");
    ASSERT_EQ(saved.status, 0) << saved.output;
    // Rules and switches reach the daemon when the FTP service starts again.
    Set(kSecurityApi, 1, R"({"user_chroot":true})");

    // With the switch on as well, alice still lands in the folder of her rule and not in her home:
    // picture.txt lies directly in /photo, so it shows at "/" only if that folder is her root.
    Outcome alice = List(Ftp(port, "/%2F"), kAlice);
    EXPECT_EQ(alice.status, 0) << alice.output;
    EXPECT_TRUE(Contains(alice.output, "picture.txt")) << alice.output;
    EXPECT_FALSE(Contains(alice.output, "homes")) << alice.output;

    Outcome admin = List(Ftp(port, "/%2F"), kAdmin);
    EXPECT_EQ(admin.status, 0) << admin.output;
    // The notes were uploaded to admin's login directory; finding them at "/" shows that this
    // directory has become the root.
    EXPECT_TRUE(Contains(admin.output, "admin-notes.txt")) << admin.output;
    EXPECT_FALSE(Contains(admin.output, "photo")) << admin.output;
}

TEST_F(LiveTest, ConnectionsPerAddressAreLimited)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) +
           R"(,"max_conn_per_ip":2})");
    // The start's own check that the daemon answers is a connection from
    // 127.0.0.1 too: it must have been accepted and its session ended
    // before the count starts.
    int daemon = DaemonPid("ftpd");
    ASSERT_GT(daemon, 0);
    // Waits up to 400 times 50 ms, about 20 seconds. Both conditions are needed: a connection can
    // be closed while the process that served it is still there, and the daemon may go on counting
    // that one.
    auto sessionsEnd = [&]() {
        auto idle = [&]() { return ChildrenOf(daemon).empty() && ConnectionsOn(port) == 0; };
        for (int attempt = 0; attempt < 400 && !idle(); ++attempt) {
            usleep(50000);
        }
        // Asked once more after the loop, so that a session ending during the last sleep still
        // counts as ended.
        return idle();
    };
    ASSERT_TRUE(sessionsEnd()) << "the start's check connection did not end";
    {
        // The inner block sets how long these two sessions last: they hold both allowed places
        // while the third login is tried, and are gone at its closing brace.
        FtpSession first(port);
        FtpSession second(port);
        ASSERT_TRUE(first.Login("alice", "alice-live"));
        // A different account from the first session, so the limit is reached by address and not
        // by user.
        ASSERT_TRUE(second.Login("admin", "admin-live"));
        // The name and password are valid, as the same call after the wait shows, so the refusal
        // can only be about the number of connections.
        Outcome third = List(Ftp(port), kAlice);
        EXPECT_NE(third.status, 0) << "a third login from 127.0.0.1 was let in";
    }
    // Once the daemon's session processes of the closed connections are
    // gone (bounded wait), a login from the address is let in again.
    ASSERT_TRUE(sessionsEnd()) << "the closed sessions did not end";
    Outcome again = List(Ftp(port), kAlice);
    EXPECT_EQ(again.status, 0) << again.output;
}

TEST_F(LiveTest, PassiveDataPortLiesInTheCustomRange)
{
    int port = FreePorts(1);
    int first = FreePorts(10);
    // With 0 as the first port the range would become 0:9, and the comparison at the end would
    // mean nothing.
    ASSERT_NE(first, 0);
    // Both ends belong to the range: ten ports from 50000, say, are sent as "50000:50009".
    int last = first + 9;
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) +
           R"(,"custom_port_range":true,"custom_port":")" + std::to_string(first) + ":" +
           std::to_string(last) + R"("})");
    Outcome listed = List(Ftp(port), kAlice, {"-v"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    // curl asks for extended passive mode first, and the verbose output shows the server's reply,
    // such as "229 Entering Extended Passive Mode (|||50007|)". Skipping the four characters of
    // the mark leaves "50007|)", where atoi stops at the bar and gives 50007.
    size_t mark = listed.output.find("(|||");
    ASSERT_NE(mark, std::string::npos) << listed.output;
    int data = atoi(listed.output.c_str() + mark + 4);
    EXPECT_GE(data, first);
    EXPECT_LE(data, last);
}

TEST_F(LiveTest, FtpsGivesTlsAndAloneRefusesPlainLogins)
{
    int port = FreePorts(1);
    // With --ssl-reqd curl fails rather than go on in plain text, so status 0 proves that TLS was
    // in use; -k accepts a certificate that no known authority has signed.
    const std::vector<std::string> tls = {"--ssl-reqd", "-k"};
    SetFtp(R"({"enable_ftp":true,"enable_ftps":true,"portnum":)" + PortJson(port) + "}");
    EXPECT_EQ(List(Ftp(port), kAlice, tls).status, 0);
    EXPECT_EQ(List(Ftp(port), kAlice).status, 0);

    // No port is sent this time, yet the logins below go to the same one: a setting left out of
    // the request keeps its stored value.
    SetFtp(R"({"enable_ftp":false,"enable_ftps":true})");
    Outcome secure = List(Ftp(port), kAlice, tls);
    EXPECT_EQ(secure.status, 0) << secure.output;
    Outcome plain = List(Ftp(port), kAlice, {"-v"});
    EXPECT_NE(plain.status, 0) << plain.output;
    // Verbose curl marks lines from the server with "< ". Looking for 421 there shows that the
    // server itself ended the session, and not that curl gave up for a reason of its own.
    EXPECT_TRUE(Contains(plain.output, "< 421")) << plain.output;
}

TEST_F(LiveTest, UploadLimitSlowsUploadsDown)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) +
           R"(,"enable_flow_ctrl":true,"maxuploadrate":1024})");
    auto start = std::chrono::steady_clock::now();
    Outcome upload = Upload(Ftp(port, "/big.bin"), kAlice, 2 * 1024 * 1024);
    // The time includes curl's start and the login, which can only lengthen it. There is no upper
    // bound, so a slow machine does not fail the test.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                         .count();
    ASSERT_EQ(upload.status, 0) << upload.output;
    // 2 MB at 1024 KB/s takes about two seconds; half of it is a safe floor.
    EXPECT_GE(seconds, 1.0);
}

TEST_F(LiveTest, SftpFollowsItsSwitchAndPort)
{
    int port = FreePorts(1);
    int moved = FreePorts(1);
    ASSERT_NE(port, moved);
    // Skips the host key check, as the key of a fresh root is in no known hosts file.
    const std::vector<std::string> insecure = {"-k"};
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
    // In curl's SFTP URLs "/~/" is the home directory of the login, while a plain "/" is the top
    // of the session's view, used further down.
    ASSERT_EQ(Upload(Sftp(port, "/~/note.txt"), kAlice, 10, insecure).status, 0);
    Outcome listed = List(Sftp(port, "/~/"), kAlice, insecure);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "note.txt")) << listed.output;
    Outcome top = List(Sftp(port, "/"), kAlice, insecure);
    EXPECT_TRUE(Contains(top.output, "homes")) << "confined to the volume: " << top.output;
    EXPECT_FALSE(Contains(top.output, "volume1")) << top.output;
    // The module's own answer is compared with what clients see, here and after the switch is
    // turned off.
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":true)"));

    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(moved) + "}");
    EXPECT_EQ(List(Sftp(port, "/~/"), kAlice, insecure).status, 7);
    listed = List(Sftp(moved, "/~/"), kAlice, insecure);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "note.txt")) << listed.output;

    Set(kSftpApi, 1, R"({"enable":false})");
    EXPECT_EQ(List(Sftp(moved, "/~/"), kAlice, insecure).status, 7);
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":false)"));
}

// A daemon that cannot start fails the platform call, so the request fails.
TEST_F(LiveTest, DaemonThatCannotStartFailsTheRequest)
{
    // Another program listens on the ports asked for.
    int port = FreePorts(2);
    // Keeps the sockets open until the end of the test, because closing one would free its port
    // for the daemon that must fail to get it.
    std::vector<int> holders;
    // One port for each service: FTP is asked to use the first and SFTP the one after it, so that
    // neither failure depends on the other.
    for (int held : {port, port + 1}) {
        // Close-on-exec keeps the programs run below from inheriting the socket; the test process
        // alone holds the port.
        int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(held));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)),
                  0);
        ASSERT_EQ(listen(holder, 1), 0);
        holders.push_back(holder);
    }

    Outcome ftp = Exec(kFtpApi, 3, "set",
                   R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    EXPECT_EQ(ftp.status, 1) << ftp.output;
    EXPECT_TRUE(Contains(ftp.output, "1902")) << ftp.output;
    EXPECT_TRUE(Contains(ftp.output, "is taken")) << ftp.output;

    Outcome sftp =
        Exec(kSftpApi, 1, "set", R"({"enable":true,"portnum":)" + PortJson(port + 1) + "}");
    EXPECT_EQ(sftp.status, 1) << sftp.output;
    // The module's log line carries the pending error: number, file, line.
    EXPECT_TRUE(Contains(sftp.output, "[0x1900 live_process.cpp:")) << sftp.output;
    // The failed request asked for true, yet the service must not be reported as enabled
    // afterwards.
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":false)"));
    // The daemon's status keeps why it did not start.
    setenv("QARN_ROOT", root.c_str(), 1);
    setenv("QARN_SIM_LIVE", "1", 1);
    // The status is read inside the test process here, not through the host program, so the root
    // and live mode are set in its own environment before this call.
    qarnsim::Reset();
    qarnsim::DaemonStatus status;
    EXPECT_TRUE(qarnsim::LiveDaemonStatus("sftp", status));
    EXPECT_EQ(status.pid, 0);
    EXPECT_TRUE(Contains(status.startError, "is taken")) << status.startError;
    // The environment belongs to the whole test process; left in place, the variable would still
    // be set for later tests in the same run.
    unsetenv("QARN_SIM_LIVE");
    for (int holder : holders) {
        close(holder);
    }
}

// A pid file whose process is gone, or is not this root's daemon, is stale:
// the service is not reported running and nothing else is stopped.
TEST_F(LiveTest, StalePidFileIsRecognised)
{
    int port = FreePorts(1);
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
    std::string pidFile = root + "/live/sftp/daemon.pid";
    FILE *in = fopen(pidFile.c_str(), "r");
    ASSERT_NE(in, nullptr);
    // Read before the file is overwritten: the real pid is needed later to restore the file and to
    // kill the daemon.
    int daemon = 0;
    ASSERT_EQ(fscanf(in, "%d", &daemon), 1);
    fclose(in);

    // The pid file now names the test's own process: that is never taken
    // for the daemon, which is still found in its recorded namespace.
    FILE *out = fopen(pidFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fprintf(out, "%d\n", static_cast<int>(getpid()));
    fclose(out);
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":true)"));

    // Restoring it finds the daemon again; a crash is seen as stopped.
    out = fopen(pidFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fprintf(out, "%d\n", daemon);
    fclose(out);
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":true)"));
    // SIGKILL cannot be caught, so the daemon has no chance to tidy up and its pid file is left
    // naming a dead process.
    kill(daemon, SIGKILL);
    // Signal 0 sends nothing and only tells whether the pid still exists, which it does until the
    // killed process has been reaped. The wait ends after 100 times 20 ms, about 2 seconds.
    for (int attempt = 0; attempt < 100 && kill(daemon, 0) == 0; ++attempt) {
        usleep(20000);
    }
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":false)"));
}

}  // namespace

namespace {

// A password set with the tool is the login at once, and only its hash is
// stored.
TEST_F(LiveTest, PasswordToolChangesTheLogin)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    // Shows that the old password works before the change, so that its refusal afterwards means
    // something.
    ASSERT_EQ(List(Ftp(port), kAlice).status, 0);

    std::string input = dir + "/password";
    FILE *out = fopen(input.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("Fresh-Pass-42\n", out);
    fclose(out);
    // The shell is there for the redirection: the tool reads the new password from standard input,
    // and it never appears among the arguments.
    Outcome set = RunProgram({"/bin/sh", "-c", std::string(QARN_PASSWD_BINARY) + " alice <" + input},
                             {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"});
    ASSERT_EQ(set.status, 0) << set.output;
    NoteNamespaces();

    EXPECT_EQ(List(Ftp(port), "alice:Fresh-Pass-42").status, 0);
    EXPECT_NE(List(Ftp(port), kAlice).status, 0) << "the old password still logs in";
    FILE *store = fopen((root + "/etc/passwords.conf").c_str(), "r");
    ASSERT_NE(store, nullptr);
    char line[512];
    bool alice = false;
    while (fgets(line, sizeof(line), store)) {
        EXPECT_EQ(strstr(line, "Fresh-Pass-42"), nullptr);
        // "$6$" marks a SHA-512 crypt hash. The nine characters compared are "alice:" and that
        // mark, and a match on one line is kept while the remaining lines are read.
        alice = alice || strncmp(line, "alice:$6$", 9) == 0;
    }
    fclose(store);
    EXPECT_TRUE(alice);
}

}  // namespace

namespace {

// `qarn-webapi serve --live` brings the stored services' daemons up when it
// starts and stops them when it stops.
TEST_F(LiveTest, ServeLiveRunsTheDaemonsForItsLifetime)
{
    int port = FreePorts(1);
    const std::vector<std::string> insecure = {"-k"};
    // Stored with live mode off: nothing runs yet.
    struct Stored {
        const char *api;
        const char *version;
        std::string params;
    };
    for (const Stored &request :
         {Stored{kFtpApi, "3", R"({"enable_ftp":false,"enable_ftps":false})"},
          Stored{kSftpApi, "1", R"({"enable":true,"portnum":)" + PortJson(port) + "}"}}) {
        Outcome stored = RunProgram({QARN_HOST_BINARY, "exec", "--api", request.api, "--version",
                                     request.version, "--method", "set", "--params",
                                     request.params},
                                    {"QARN_ROOT=" + root});
        ASSERT_EQ(stored.status, 0) << stored.output;
    }
    EXPECT_EQ(List(Sftp(port, "/~/"), kAlice, insecure).status, 7);

    std::string startLine = dir + "/serve.out";
    pid_t server = fork();
    if (server == 0) {
        int out = open(startLine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The descriptor itself is close-on-exec, but the copy made by dup2 is not, so the
        // server's standard output goes to the file after the exec.
        dup2(out, 1);
        setenv("QARN_ROOT", root.c_str(), 1);
        std::string tokenFile = dir + "/token";
        // Port 0 lets the system choose a free port, so the address is known only from the line
        // the server prints.
        execl(QARN_HOST_BINARY, QARN_HOST_BINARY, "serve", "--live", "--listen", "127.0.0.1:0",
              "--token-file", tokenFile.c_str(), static_cast<char *>(nullptr));
        // Reached only if the exec fails. _exit ends the child at once, without running the test
        // program's exit handlers a second time.
        _exit(127);
    }
    ASSERT_GT(server, 0);
    bool started = false;
    // Looks for up to 10 seconds. The file may not exist yet or may still be empty, so it is
    // opened afresh on each round.
    for (int attempt = 0; attempt < 200 && !started; ++attempt) {
        usleep(50000);
        FILE *in = fopen(startLine.c_str(), "r");
        char line[512] = {};
        started = in && fgets(line, sizeof(line), in) && strstr(line, "serving http://");
        if (in) {
            fclose(in);
        }
    }
    NoteNamespaces();
    EXPECT_TRUE(started);
    // Nothing is waited for in between: once the start line is out, the daemon must already accept
    // logins.
    Outcome listed = List(Sftp(port, "/~/"), kAlice, insecure);
    EXPECT_EQ(listed.status, 0) << listed.output;
    // The status route names the running daemon: pid, address and port.
    char line[512] = {};
    FILE *in = fopen(startLine.c_str(), "r");
    if (in) {
        EXPECT_NE(fgets(line, sizeof(line), in), nullptr);
        fclose(in);
    }
    std::string served = line;
    size_t fragment = served.find("/#token=");
    ASSERT_NE(fragment, std::string::npos) << served;
    std::string url = served.substr(served.find("http://"), fragment - served.find("http://"));
    std::string token = served.substr(fragment + 8, 64);
    Outcome states = Curl({"-H", "Authorization: Bearer " + token, url + "/api/status"});
    // The text is matched literally, so key order and spacing count. It is split in two around the
    // pid, whose value the test cannot know.
    EXPECT_TRUE(Contains(states.output, R"("sftp":{"daemon":{"address":"127.0.0.1","pid":)"))
        << states.output;
    EXPECT_TRUE(Contains(states.output, R"("port":)" + PortJson(port) +
                                            R"(,"running":true,"start_error":null},)"
                                            R"("enabled":true,"paused":false,"running":true})"))
        << states.output;
    EXPECT_TRUE(Contains(states.output, R"("live":true)")) << states.output;

    kill(server, SIGTERM);
    int status = -1;
    bool exited = false;
    for (int attempt = 0; attempt < 200 && !exited; ++attempt) {
        // With WNOHANG the call returns 0 while the server runs, and its pid once it has ended and
        // been reaped.
        exited = waitpid(server, &status, WNOHANG) == server;
        if (!exited) {
            usleep(50000);
        }
    }
    // A server that outlasts the 10 seconds is killed and reaped so that it does not survive the
    // test; exited stays false, and the check below still fails.
    if (!exited) {
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
    }
    EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(List(Sftp(port, "/~/"), kAlice, insecure).status, 7);
}

}  // namespace
