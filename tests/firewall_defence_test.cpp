// Bans with real daemons, a real ban engine and the namespace's own
// nftables: every test runs in a network namespace of its own (netns-run;
// 127.0.0.2 is the attacker, 127.0.0.1 the good client) and refuses to run
// anywhere else.
//
// The refused logins reach the engine as activity records in
// log/activity.log: from the daemons themselves (wrong passwords sent with
// real clients), and, where a test needs times or addresses that a client
// cannot give, written here in the log's format.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <dirent.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include "live/live.h"
#include "live/supervisor.h"
#include "sim/sim.h"
#include "tests/support/live_fixture.h"

namespace {

using livetest::Outcome;
using livetest::RunProgram;

// Everything this program starts (exec, the engine) inherits the guard:
// nft runs only where QARN_TEST_NETNS=1 and nothing but lo exists.
[[maybe_unused]] const bool kGuarded = setenv("QARN_FIREWALL_TEST_GUARD", "1", 1) == 0;

const char kAttacker[] = "127.0.0.2";
// Besides being a bystander, this address serves as a marker: its five failures are written after
// the records under test, and since the engine reads the log in order, its ban shows that the
// earlier records have been counted.
const char kOther[] = "127.0.0.3";

// True only when lo is the sole interface listed. If the file cannot be read the count stays 0 and
// the answer is false, so doubt stops the tests.
bool OnlyLoopbackHere()
{
    std::ifstream devices("/proc/self/net/dev");
    std::string line;
    int lineNumber = 0;
    int interfaces = 0;
    while (std::getline(devices, line)) {
        // The first two lines of /proc/self/net/dev are column headings.
        if (++lineNumber <= 2) {
            continue;
        }
        // Names are padded on the left and end at the colon: "    lo: 1234" gives "    lo", and
        // then "lo" once the padding is erased.
        std::string name = line.substr(0, line.find(':'));
        name.erase(0, name.find_first_not_of(' '));
        if (name != "lo") {
            return false;
        }
        ++interfaces;
    }
    return interfaces == 1;
}

// The time in the activity log's form, shifted by offsetMs; a negative offset gives a time in the
// past. Whole seconds and the remainder are formatted apart, and the remainder is padded to three
// digits, so 7 ms ends in ".007Z".
std::string UtcNow(long long offsetMs = 0)
{
    auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(offsetMs);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       now.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char text[64];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    char full[96];
    snprintf(full, sizeof(full), "%s.%03dZ", text, static_cast<int>(ms % 1000));
    return full;
}

// A TCP connection from a chosen source address; what the peer does with it.
enum class Seen { Greeted, Refused, Closed, Silent };

// The constructor does all the work and the outcome is read from seen and greeting. The socket
// stays open until the object goes out of scope, which the limit tests rely on to keep a
// connection counted.
struct Connection {
    int fd = -1;
    std::string greeting;
    Seen seen = Seen::Silent;
    Connection(const std::string &from, int port, int waitMs = 3000)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in source = {};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        struct sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof(source)) != 0) {
            ADD_FAILURE() << "cannot bind " << from;
            return;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof(target)) != 0) {
            // The reset answers the SYN: "refused" (rarely "reset").
            seen = errno == ECONNREFUSED || errno == ECONNRESET ? Seen::Refused : Seen::Silent;
            return;
        }
        // The wait covers only the peer's first bytes, after the connection is made. If nothing
        // comes within waitMs, seen keeps its initial Silent.
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, waitMs) != 1) {
            return;
        }
        char buffer[512];
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got > 0) {
            greeting.assign(buffer, static_cast<size_t>(got));
            seen = Seen::Greeted;
        } else {
            // Zero bytes mean the peer closed in an orderly way; a reset after the connection was
            // made counts as closed too, unlike a reset during connect, which counts as refused.
            seen = got == 0 || errno == ECONNRESET ? Seen::Closed : Seen::Silent;
        }
    }
    ~Connection()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    // The object owns fd, and a copy would close the same descriptor a second time.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
};

// A serve of the test, stopped by pid however the test ends.
struct ServeChild {
    pid_t pid = -1;
    std::string token = std::string(64, 'a');
    std::string base;
    // Returns the raw waitpid status, or -1 if there was no child to stop. Clearing pid makes a
    // second call do nothing, so a test may stop the child itself and the destructor still runs
    // harmlessly.
    int Stop(int signal)
    {
        int status = -1;
        // The check matters because kill with pid -1 would signal every process this one is
        // allowed to signal.
        if (pid > 0) {
            kill(pid, signal);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }
    ~ServeChild() { Stop(SIGTERM); }
};

class FirewallDefenceTest : public livetest::LiveTest {
protected:
    // The namespace check comes first, before anything is started; a fatal failure in SetUp also
    // keeps the test body from running.
    void SetUp() override
    {
        const char *netns = getenv("QARN_TEST_NETNS");
        // Never anywhere but a namespace of this test's own.
        ASSERT_TRUE(netns && std::string(netns) == "1" && OnlyLoopbackHere())
            << "the firewall tests run only under tests/support/netns-run";
        livetest::LiveTest::SetUp();
        // A skip raised in the base SetUp returns only from that function, so it has to be noticed
        // here before the rest goes on.
        if (IsSkipped()) {
            return;
        }
        ftpPort = livetest::FreePorts(1);
        sftpPort = livetest::FreePorts(1);
        ASSERT_NE(ftpPort, 0);
        ASSERT_NE(sftpPort, 0);
        // Taken before any daemon or engine starts, so a later equal listing means that nothing of
        // theirs is left in the kernel.
        rulesetBefore = Ruleset();
    }

    static std::string ReadText(const std::string &path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string Ruleset()
    {
        return RunProgram({"/usr/sbin/nft", "list", "ruleset"}, {}).output;
    }
    // The ports the root's table guards, as nft lists its set ("2121, 2222").
    static std::string GuardedSet()
    {
        std::string rules = Ruleset();
        size_t set = rules.find("set ports {");
        size_t end = set == std::string::npos ? set : rules.find('}', set + 11);
        size_t elements = set == std::string::npos ? set : rules.find("elements = {", set);
        if (elements == std::string::npos || elements > end) {
            return "";
        }
        size_t from = elements + 12;
        std::string list = rules.substr(from, rules.find('}', from) - from);
        list.erase(0, list.find_first_not_of(" \t\n"));
        list.erase(list.find_last_not_of(" \t\n") + 1);
        return list;
    }
    static std::string PortSet(int first, int second)
    {
        return std::to_string(std::min(first, second)) + ", " + std::to_string(std::max(first, second));
    }

    // Runs the host program on this test's root in live mode. The status is handed back unchecked,
    // since several tests expect a command to be refused.
    Outcome Host(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {QARN_HOST_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome run = RunProgram(argv, {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"}, 60);
        NoteNamespaces();
        return run;
    }
    void Policy(const std::string &json)
    {
        Outcome run = Host({"defence", "--set", json});
        ASSERT_EQ(run.status, 0) << run.output;
    }
    // Uses the current values of ftpPort and sftpPort, so a test that wants other ports must
    // change the members first. It may be called again after the services were switched off.
    void StartAll()
    {
        SetFtp("{\"enable_ftp\":true,\"enable_ftps\":true,\"portnum\":" +
               std::to_string(ftpPort) + "}");
        Set(livetest::kSftpApi, 1, "{\"enable\":true,\"portnum\":" + std::to_string(sftpPort) +
                                       "}");
    }
    // Appends one line in the activity log's format. The stream is closed on return, so records
    // reach the file in the order of the calls. Only time, protocol, address and result vary. The
    // log directory must already exist, because opening the stream does not create it.
    void Record(const std::string &address, const std::string &protocol,
                const std::string &result = "refused", long long offsetMs = 0)
    {
        std::ofstream log(root + "/log/activity.log", std::ios::app);
        log << "{\"time\":\"" << UtcNow(offsetMs) << "\",\"protocol\":\"" << protocol
            << "\",\"login\":\"alice\",\"address\":\"" << address
            << "\",\"port\":40000,\"action\":\"login\",\"path\":\"\",\"bytes\":0,\"result\":\""
            << result << "\"}\n";
    }
    void Fail(const std::string &address, const std::string &protocol, int times)
    {
        // The result is ignored because the directory usually exists already, from the daemons or
        // from an earlier call.
        mkdir((root + "/log").c_str(), 0755);
        for (int i = 0; i < times; ++i) {
            Record(address, protocol);
        }
    }
    std::string Bans()
    {
        Outcome run = Host({"bans"});
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }
    // Waits (bounded) until the address's ban is in the kernel's set.
    bool WaitBanned(const std::string &address, int ms = 5000)
    {
        // The deadline is checked only between probes, so the wait can overrun ms by about one
        // probe. The address must be a loopback one that Connection can bind, which is why IPv6
        // bans are checked in another way.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
             std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            // A port without a listener refuses as well, so this proves a ban only while the FTP
            // daemon is running: call StartAll first.
            if (Connection(address, ftpPort, 500).seen == Seen::Refused) {
                return true;
            }
        }
        return false;
    }
    // Logs in with the test account's right password, so a failure comes from the connection and
    // not from the login. Extra options go in before the URL.
    Outcome CurlFrom(const std::string &from, const std::string &url,
                     const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"--interface", from, "--user", livetest::kAlice};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        return Curl(args);
    }
    // Covers plain FTP, FTP over TLS and SFTP, whichever protocol the failures came from, since a
    // ban applies to the address and not to one service.
    void ExpectShutOut(const std::string &from)
    {
        // curl's exit 7: the connection was refused (the firewall's reset).
        EXPECT_EQ(CurlFrom(from, Ftp(ftpPort)).status, 7);
        EXPECT_EQ(CurlFrom(from, Ftp(ftpPort), {"--ssl-reqd", "-k"}).status, 7);
        EXPECT_EQ(CurlFrom(from, Sftp(sftpPort, "/~/"), {"-k"}).status, 7);
        EXPECT_EQ(Connection(from, sftpPort).seen, Seen::Refused);
    }
    // The counterpart of ExpectShutOut: listing, upload, TLS and SFTP must all work. The -k option
    // accepts the test's own certificate and host key.
    void ExpectServed(const std::string &from)
    {
        Outcome ftp = CurlFrom(from, Ftp(ftpPort));
        EXPECT_EQ(ftp.status, 0) << ftp.output;
        // The address is part of the file name, so uploads from different addresses do not
        // overwrite each other.
        Outcome upload = Upload(Ftp(ftpPort, "/from-" + from + ".bin"),
                                livetest::kAlice, 10000, {"--interface", from});
        EXPECT_EQ(upload.status, 0) << upload.output;
        Outcome ftps = CurlFrom(from, Ftp(ftpPort), {"--ssl-reqd", "-k"});
        EXPECT_EQ(ftps.status, 0) << ftps.output;
        Outcome sftp = CurlFrom(from, Sftp(sftpPort, "/~/"), {"-k"});
        EXPECT_EQ(sftp.status, 0) << sftp.output;
    }

    // Starts serve on the root (with --live or without) and waits, bounded,
    // until it answers.
    bool StartServe(bool live, ServeChild &serve)
    {
        int port = livetest::FreePorts(1);
        {
            std::ofstream tokenFile(dir + "/token");
            tokenFile << serve.token << "\n";
        }
        chmod((dir + "/token").c_str(), 0600);
        serve.base = "http://127.0.0.1:" + std::to_string(port);
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::string tokenPath = dir + "/token";
        serve.pid = fork();
        if (serve.pid == 0) {
            setenv("QARN_ROOT", root.c_str(), 1);
            unsetenv("QARN_SIM_LIVE");
            int null = open("/dev/null", O_WRONLY);
            // Its journal (standard error) is kept for the tests that read it.
            int journal = open((dir + "/serve.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 1);
            dup2(journal >= 0 ? journal : null, 2);
            execl(QARN_SERVE_BINARY, QARN_SERVE_BINARY, "--listen", listen.c_str(),
                  "--token-file", tokenPath.c_str(), live ? "--live" : static_cast<char *>(nullptr),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        if (serve.pid < 0) {
            return false;
        }
        for (int i = 0; i < 400; ++i) {
            if (Curl({"-f", "-H", "Authorization: Bearer " + serve.token, serve.base + "/api/bans"})
                    .status == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // Not constant over a test: the restart test picks a new FTP port here, and the helpers follow
    // it.
    int ftpPort = 0;
    int sftpPort = 0;
    std::string rulesetBefore;
};

// The parameter is the protocol that the failures come through; what is checked afterwards covers
// both.
class BanByProtocolTest : public FirewallDefenceTest,
                          public ::testing::WithParamInterface<const char *> {};

TEST_P(BanByProtocolTest, FiveRefusedLoginsShutTheAddressOutOfEveryProtocolOnly)
{
    StartAll();
    ExpectServed(kAttacker);
    // Four failures for one address, then five for the marker: once the marker is banned, the four
    // have been counted and the first address must still be greeted. One more record then makes
    // five.
    Fail(kAttacker, GetParam(), 4);
    Fail(kOther, GetParam(), 5);
    ASSERT_TRUE(WaitBanned(kOther));
    // Four are not enough.
    EXPECT_EQ(Connection(kAttacker, ftpPort).seen, Seen::Greeted);
    Fail(kAttacker, GetParam(), 1);
    ASSERT_TRUE(WaitBanned(kAttacker));
    ExpectShutOut(kAttacker);
    ExpectServed("127.0.0.1");
    std::string bans = Bans();
    EXPECT_NE(bans.find("\"address\":\"127.0.0.2\""), std::string::npos) << bans;
    EXPECT_NE(bans.find("\"failures\":5"), std::string::npos) << bans;
    EXPECT_NE(bans.find(std::string("\"protocol\":\"") + GetParam() + "\""), std::string::npos)
        << bans;
}

INSTANTIATE_TEST_SUITE_P(Protocols, BanByProtocolTest, ::testing::Values("ftp", "sftp"));

// Wrong passwords sent with real clients: the daemons' refusals reach the
// activity log and the engine bans the address.
TEST_P(BanByProtocolTest, FiveWrongPasswordsFromARealClientBan)
{
    StartAll();
    const std::string protocol = GetParam();
    for (int i = 0; i < 5; ++i) {
        // The -k option gets the SFTP client past the unknown host key, so that the wrong password
        // is what fails.
        Outcome wrong = protocol == "ftp"
            ? Curl({"--interface", kAttacker, "--user", "alice:wrong", Ftp(ftpPort)})
            : Curl({"--interface", kAttacker, "-k", "--user", "alice:wrong",
                    Sftp(sftpPort, "/~/")});
        EXPECT_NE(wrong.status, 0) << wrong.output;
    }
    // The fifth refusal reaches the activity log (the daemons' log reader,
    // bounded), and then the ban follows.
    auto refusals = [&] {
        // Reads the whole log afresh on each call and counts the refused results. Searching on
        // from at + 1 moves past the match just found.
        std::string log = ReadText(root + "/log/activity.log");
        int count = 0;
        for (size_t at = log.find("\"result\":\"refused\""); at != std::string::npos;
             at = log.find("\"result\":\"refused\"", at + 1)) {
            ++count;
        }
        return count;
    };
    // Up to 500 waits of 20 ms, about 10 seconds. Waiting for the log first tells a late or
    // missing record apart from a ban that did not follow.
    for (int i = 0; i < 500 && refusals() < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(refusals(), 5) << ReadText(root + "/log/activity.log");
    // How soon is the benchmark's to measure (scripts/bench-defence); a
    // suite under load only bounds the wait.
    ASSERT_TRUE(WaitBanned(kAttacker, 5000))
        << ReadText(root + "/log/activity.log") << ReadText(root + "/live/defence/engine.log");
    ExpectShutOut(kAttacker);
    ExpectServed("127.0.0.1");
    std::string bans = Bans();
    EXPECT_NE(bans.find("\"failures\":5"), std::string::npos) << bans;
    EXPECT_NE(bans.find("\"protocol\":\"" + protocol + "\""), std::string::npos) << bans;
}

TEST_F(FirewallDefenceTest, AllowListedAddressIsNeverBanned)
{
    StartAll();
    // The allow list takes IPv4 and IPv6 networks together. Twelve failures are then more than
    // twice what bans an address that is not listed.
    Policy("{\"allow\":[\"127.0.0.2/32\",\"2001:db8::/32\"]}");
    Fail(kAttacker, "ftp", 12);
    Fail(kOther, "ftp", 5);
    // The engine reads in order: once the later address is banned, the
    // allow-listed one has been counted and let be.
    ASSERT_TRUE(WaitBanned(kOther));
    EXPECT_EQ(Connection(kAttacker, ftpPort).seen, Seen::Greeted);
    EXPECT_EQ(Bans().find("127.0.0.2"), std::string::npos);
    // An address put on the allow list while banned is let in at once.
    Policy("{\"allow\":[\"127.0.0.2/32\",\"127.0.0.3\"]}");
    // There is no wait here: by the time the policy command returns, the ban must be gone from the
    // kernel.
    EXPECT_EQ(Connection(kOther, ftpPort).seen, Seen::Greeted);
    EXPECT_EQ(Bans().find("127.0.0.3"), std::string::npos);
}

TEST_F(FirewallDefenceTest, LiftOverTheCommandLineAndTheApiLetsTheAddressInAgain)
{
    StartAll();
    Fail(kAttacker, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kAttacker));
    Outcome lift = Host({"unban", kAttacker});
    EXPECT_EQ(lift.status, 0) << lift.output;
    EXPECT_EQ(CurlFrom(kAttacker, Ftp(ftpPort)).status, 0);
    Outcome again = Host({"unban", kAttacker});
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_NE(again.output.find("4045"), std::string::npos) << again.output;
    EXPECT_EQ(Host({"unban", "127.0.0.256"}).status, 2);

    // Lifted failures count no more: one new failure does not ban.
    Fail(kAttacker, "ftp", 1);
    Fail(kOther, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kOther));
    EXPECT_EQ(Connection(kAttacker, ftpPort).seen, Seen::Greeted);

    // The API: DELETE /api/bans/ADDRESS through serve (not in live mode:
    // it changes the ban, not the daemons).
    Fail(kAttacker, "ftp", 4);
    // The single failure recorded since the lift and these four make five, so the count began
    // again at zero and went on from there.
    ASSERT_TRUE(WaitBanned(kAttacker));
    ServeChild serve;
    ASSERT_TRUE(StartServe(false, serve));
    std::string auth = "Authorization: Bearer " + serve.token;
    std::string base = serve.base;
    Outcome listed = Curl({"-f", "-H", auth, base + "/api/bans"});
    EXPECT_NE(listed.output.find("127.0.0.2"), std::string::npos) << listed.output;
    // The -w option appends the HTTP status to the body, so one search can check both, as in
    // "null} 200".
    Outcome deleted = Curl({"-s", "-w", " %{http_code}", "-X", "DELETE", "-H", auth,
                            base + "/api/bans/127.0.0.2"});
    // The same request again finds no ban and must give 404, while DELETE on the list itself,
    // without an address, must give 405.
    Outcome missing = Curl({"-s", "-w", " %{http_code}", "-X", "DELETE", "-H", auth,
                            base + "/api/bans/127.0.0.2"});
    Outcome wrongMethod = Curl({"-s", "-w", " %{http_code}", "-X", "DELETE", "-H", auth,
                                base + "/api/bans"});
    serve.Stop(SIGTERM);
    EXPECT_NE(deleted.output.find("{\"success\":true,\"data\":null} 200"), std::string::npos)
        << deleted.output;
    EXPECT_NE(missing.output.find("\"code\":4045"), std::string::npos) << missing.output;
    EXPECT_NE(missing.output.find(" 404"), std::string::npos) << missing.output;
    EXPECT_NE(wrongMethod.output.find(" 405"), std::string::npos) << wrongMethod.output;
    // The serve has ended by now, and the daemons must still answer: a serve without --live leaves
    // them running.
    EXPECT_EQ(CurlFrom(kAttacker, Ftp(ftpPort)).status, 0);
}

// A ban by hand, over the command line and the API, shuts the address out
// at once as the engine's bans do, is listed as manual, is kept while the
// engine bans others, and is refused for an allow-listed address, a bad
// address or time.
TEST_F(FirewallDefenceTest, ManualBanOverTheCommandLineAndTheApiShutsTheAddressOut)
{
    StartAll();
    Policy("{\"allow\":[\"127.0.0.9\"]}");
    Outcome banned = Host({"ban", kAttacker, "600"});
    EXPECT_EQ(banned.status, 0) << banned.output;
    EXPECT_NE(banned.output.find("\"protocol\":\"manual\""), std::string::npos)
        << banned.output;
    ExpectShutOut(kAttacker);
    ExpectServed("127.0.0.1");
    // The engine bans another address meanwhile: the manual ban stays.
    Fail(kOther, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kOther));
    std::string bans = Bans();
    EXPECT_NE(bans.find("\"address\":\"127.0.0.2\""), std::string::npos) << bans;
    EXPECT_NE(bans.find("\"protocol\":\"manual\""), std::string::npos) << bans;
    ExpectShutOut(kAttacker);

    struct Row {
        std::vector<std::string> args;
        int status;
        const char *code;  // in the output, when the device refused
    };
    const Row rows[] = {
        {{"ban", "127.0.0.9"}, 1, "4092"},      // on the allow list
        {{"ban", "127.0.0.256"}, 2, ""},        // no address
        {{"ban", "127.0.0.5", "0"}, 2, ""},     // no time
        {{"ban", "127.0.0.5", "2592001"}, 2, ""},
        {{"ban", "127.0.0.5", "5s"}, 2, ""},
    };
    for (const Row &row : rows) {
        Outcome run = Host(row.args);
        EXPECT_EQ(run.status, row.status) << row.args[1] << ": " << run.output;
        EXPECT_NE(run.output.find(row.code), std::string::npos) << run.output;
    }
    EXPECT_EQ(Bans().find("127.0.0.9"), std::string::npos);
    EXPECT_EQ(Bans().find("127.0.0.5"), std::string::npos);

    // The API: lifted, then banned again through serve.
    ASSERT_EQ(Host({"unban", kAttacker}).status, 0);
    EXPECT_EQ(CurlFrom(kAttacker, Ftp(ftpPort)).status, 0);
    ServeChild serve;
    ASSERT_TRUE(StartServe(false, serve));
    std::string auth = "Authorization: Bearer " + serve.token;
    auto post = [&](const std::string &body) {
        return Curl({"-s", "-w", " %{http_code}", "-X", "POST", "-H", auth, "-H",
                     "Content-Type: application/json", "--data", body, serve.base + "/api/bans"});
    };
    Outcome viaApi = post("{\"address\":\"127.0.0.2\",\"seconds\":300}");
    Outcome allowed = post("{\"address\":\"127.0.0.9\"}");
    Outcome badTime = post("{\"address\":\"127.0.0.5\",\"seconds\":1.5}");
    Outcome badAddress = post("{\"address\":7}");
    serve.Stop(SIGTERM);
    EXPECT_NE(viaApi.output.find("\"success\":true"), std::string::npos) << viaApi.output;
    EXPECT_NE(viaApi.output.find(" 200"), std::string::npos) << viaApi.output;
    EXPECT_NE(allowed.output.find("\"code\":4092"), std::string::npos) << allowed.output;
    EXPECT_NE(allowed.output.find(" 409"), std::string::npos) << allowed.output;
    EXPECT_NE(badTime.output.find("\"code\":4225"), std::string::npos) << badTime.output;
    EXPECT_NE(badAddress.output.find("\"code\":4226"), std::string::npos) << badAddress.output;
    ExpectShutOut(kAttacker);

    // Bans turned off: a ban would not hold, so it is refused.
    Policy("{\"enabled\":false}");
    Outcome off = Host({"ban", "127.0.0.5"});
    EXPECT_EQ(off.status, 1) << off.output;
    EXPECT_NE(off.output.find("4093"), std::string::npos) << off.output;
}

// IPv6 addresses go to the table's IPv6 set, in any spelling the log
// gives them, and are lifted from there.
TEST_F(FirewallDefenceTest, Ipv6AddressesAreBannedInTheirOwnSet)
{
    StartAll();
    // Two spellings of one address, 3 + 2 = 5 failures: neither reaches five alone, so the ban
    // comes only if both are counted as the same address.
    Fail("2001:DB8:0::66", "sftp", 3);
    Fail("2001:db8::66", "sftp", 2);
    Fail(kOther, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kOther));
    std::string table = "qarn_";
    std::string rules = Ruleset();
    size_t at = rules.find("table inet qarn_");
    ASSERT_NE(at, std::string::npos) << rules;
    // "table inet " is 11 characters long, so the name starts at at + 11 and runs to the next
    // space: "table inet qarn_ab {" gives "qarn_ab".
    table = rules.substr(at + 11, rules.find(' ', at + 11) - at - 11);
    std::string set = RunProgram({"/usr/sbin/nft", "list", "set", "inet", table, "ban6"}, {}).output;
    EXPECT_NE(set.find("2001:db8::66"), std::string::npos) << set;
    EXPECT_NE(Bans().find("\"address\":\"2001:db8::66\""), std::string::npos);
    // A third spelling, written out in full, must find the same ban.
    Outcome lift = Host({"unban", "2001:db8:0:0:0:0:0:66"});
    EXPECT_EQ(lift.status, 0) << lift.output;
    set = RunProgram({"/usr/sbin/nft", "list", "set", "inet", table, "ban6"}, {}).output;
    EXPECT_EQ(set.find("2001:db8::66"), std::string::npos) << set;
}

// Whether a connection from the IPv6 address `from` to [::1]:port is
// refused (the firewall's reset) rather than accepted.
bool RefusedOverIpv6(const std::string &from, int port)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 source = {};
    source.sin6_family = AF_INET6;
    inet_pton(AF_INET6, from.c_str(), &source.sin6_addr);
    struct sockaddr_in6 target = {};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(static_cast<uint16_t>(port));
    target.sin6_addr = in6addr_loopback;
    bool refused = fd >= 0 &&
                   bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof(source)) == 0 &&
                   connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof(target)) != 0 &&
                   (errno == ECONNREFUSED || errno == ECONNRESET);
    if (fd >= 0) {
        close(fd);
    }
    return refused;
}

// Daemons on every address ("::"): wrong passwords from an IPv6 client ban
// it in the IPv6 set, and from an IPv4 client of the same daemons in the
// IPv4 set under its IPv4 address; the others are still served over both.
TEST_F(FirewallDefenceTest, RealIpv6ClientsAreBannedOnEveryAddress)
{
    const std::string attacker6 = "fd00::2";
    Outcome added = RunProgram({"/usr/sbin/ip", "-6", "addr", "replace", attacker6 + "/128",
                                "dev", "lo", "nodad"}, {});
    ASSERT_EQ(added.status, 0) << added.output;
    SetFtp("{\"enable_ftp\":false,\"enable_ftps\":false}");  // seeds the root
    WriteStore("/etc/live.conf", "listen_address=\"::\"\n");
    StartAll();
    std::string ftp6 = "ftp://[::1]:" + std::to_string(ftpPort) + "/";
    std::string sftp6 = "sftp://[::1]:" + std::to_string(sftpPort) + "/~/";
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(Curl({"-g", "--interface", attacker6, "--user", "alice:wrong", ftp6}).status, 0);
        EXPECT_NE(Curl({"--interface", kAttacker, "-k", "--user", "alice:wrong",
                        Sftp(sftpPort)}).status, 0);
    }
    bool banned = false;
    for (int i = 0; i < 250 && !banned; ++i) {
        banned = RefusedOverIpv6(attacker6, ftpPort) &&
                 Connection(kAttacker, ftpPort, 500).seen == Seen::Refused;
        if (!banned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(banned) << ReadText(root + "/log/activity.log")
                        << ReadText(root + "/live/defence/engine.log");
    // curl's 7: refused, over every protocol.
    EXPECT_EQ(Curl({"-g", "--interface", attacker6, "--user", livetest::kAlice, ftp6}).status, 7);
    EXPECT_EQ(Curl({"-g", "--interface", attacker6, "--user", livetest::kAlice, "--ssl-reqd",
                    "-k", ftp6}).status, 7);
    EXPECT_EQ(Curl({"-g", "--interface", attacker6, "--user", livetest::kAlice, "-k", sftp6})
                  .status, 7);
    EXPECT_TRUE(RefusedOverIpv6(attacker6, sftpPort));
    ExpectShutOut(kAttacker);
    Outcome good6 = Curl({"-g", "--user", livetest::kAlice, ftp6});
    EXPECT_EQ(good6.status, 0) << good6.output;
    Outcome goodSftp6 = Curl({"-g", "--user", livetest::kAlice, "-k", sftp6});
    EXPECT_EQ(goodSftp6.status, 0) << goodSftp6.output;
    ExpectServed("127.0.0.1");
    std::string bans = Bans();
    EXPECT_NE(bans.find("\"address\":\"fd00::2\""), std::string::npos) << bans;
    EXPECT_NE(bans.find("\"address\":\"127.0.0.2\""), std::string::npos) << bans;
    std::string rules = Ruleset();
    EXPECT_NE(rules.find("fd00::2"), std::string::npos) << rules;
    // Lifted, the IPv6 client is let in again.
    Outcome lift = Host({"unban", "FD00:0:0::2"});
    EXPECT_EQ(lift.status, 0) << lift.output;
    Outcome back = Curl({"-g", "--interface", attacker6, "--user", livetest::kAlice, ftp6});
    EXPECT_EQ(back.status, 0) << back.output;
}

TEST_F(FirewallDefenceTest, BanEndsAfterTheBanTime)
{
    StartAll();
    Policy("{\"ban_time\":2}");
    Fail(kAttacker, "sftp", 5);
    ASSERT_TRUE(WaitBanned(kAttacker));
    // The clock starts when the ban is noticed, a little after it began. The lower bound below is
    // therefore 1 second and not the full 2; it still catches a ban that vanishes at once.
    auto banned = std::chrono::steady_clock::now();
    bool back = false;
    // Six seconds bound the wait for a 2 second ban, leaving room for a slow machine.
    while (!back && std::chrono::steady_clock::now() - banned < std::chrono::seconds(6)) {
        back = Connection(kAttacker, ftpPort, 500).seen == Seen::Greeted;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(back);
    EXPECT_GE(std::chrono::steady_clock::now() - banned, std::chrono::milliseconds(1000));
    EXPECT_EQ(CurlFrom(kAttacker, Sftp(sftpPort, "/~/"), {"-k"}).status, 0);
    EXPECT_EQ(Bans().find("127.0.0.2"), std::string::npos);
}

TEST_F(FirewallDefenceTest, SuccessDoesNotClearTheCountAndOldFailuresDoNotCount)
{
    StartAll();
    // As README says: four failures, a success, four more: banned at the
    // fifth failure.
    Fail(kAttacker, "ftp", 4);
    // Written directly, since Fail has already made the log directory. A success between the
    // failures must not reset the count.
    Record(kAttacker, "ftp", "ok");
    Fail(kAttacker, "ftp", 4);
    ASSERT_TRUE(WaitBanned(kAttacker));
    // Eight refusals were written, but the ban must show 5, the count at which it was set.
    EXPECT_NE(Bans().find("\"failures\":5"), std::string::npos);

    // Failures that left the window: four records eleven minutes old.
    for (int i = 0; i < 4; ++i) {
        // -11 * 60 * 1000 is -660000 ms. If these four still counted, the fresh failure below
        // would make five and ban the address.
        Record(kOther, "ftp", "refused", -11 * 60 * 1000);
    }
    Fail(kOther, "ftp", 1);
    Fail("127.0.0.4", "ftp", 5);
    ASSERT_TRUE(WaitBanned("127.0.0.4"));
    EXPECT_EQ(Connection(kOther, ftpPort).seen, Seen::Greeted);
}

TEST_F(FirewallDefenceTest, SettingsChangesThatRestartTheDaemonsKeepTheBans)
{
    StartAll();
    Fail(kAttacker, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kAttacker));
    // Both process ids are kept so that the test can prove the restarts; without them, a ban that
    // survived would say nothing about restarting.
    std::string ftpPid = ReadText(root + "/live/ftpd/daemon.pid");
    std::string sftpPid = ReadText(root + "/live/sftp/daemon.pid");
    // A new FTP port and a new sshd limit: both daemons start again.
    ftpPort = livetest::FreePorts(1);
    SetFtp("{\"enable_ftp\":true,\"enable_ftps\":true,\"portnum\":" + std::to_string(ftpPort) +
           "}");
    Policy("{\"max_auth_tries\":3}");
    EXPECT_NE(ReadText(root + "/live/ftpd/daemon.pid"), ftpPid);
    EXPECT_NE(ReadText(root + "/live/sftp/daemon.pid"), sftpPid);
    // ftpPort already holds the new port, so this also shows that the ban covers a port that was
    // not in use when it was set.
    ExpectShutOut(kAttacker);
    ExpectServed("127.0.0.1");
}

// A port move stops the daemon and starts it again within one request: the
// ban engine runs on through it, with its bans, and guards the new port
// alone once the request has answered (here without a supervisor: at once).
TEST_F(FirewallDefenceTest, APortMoveKeepsTheEngineAndGuardsTheNewPort)
{
    // FTP alone: its stop within the move leaves no daemon running.
    SetFtp("{\"enable_ftp\":true,\"enable_ftps\":true,\"portnum\":" + std::to_string(ftpPort) +
           "}");
    Fail(kAttacker, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kAttacker));
    std::string engine = ReadText(root + "/live/defence/engine.pid");
    ASSERT_NE(engine, "");
    auto guards = [](const std::string &set, int port) {
        std::string list = ", " + set + ",";
        return list.find(", " + std::to_string(port) + ",") != std::string::npos;
    };
    ASSERT_TRUE(guards(GuardedSet(), ftpPort)) << GuardedSet();
    int oldPort = ftpPort;
    ftpPort = livetest::FreePorts(1);
    SetFtp("{\"enable_ftp\":true,\"enable_ftps\":true,\"portnum\":" + std::to_string(ftpPort) +
           "}");
    EXPECT_EQ(ReadText(root + "/live/defence/engine.pid"), engine);
    std::string guarded = GuardedSet();
    EXPECT_TRUE(guards(guarded, ftpPort)) << guarded;
    EXPECT_FALSE(guards(guarded, oldPort)) << guarded;
    EXPECT_EQ(Connection(kAttacker, ftpPort).seen, Seen::Refused);
    EXPECT_EQ(CurlFrom(kAttacker, Ftp(ftpPort)).status, 7);
    Outcome served = CurlFrom("127.0.0.1", Ftp(ftpPort));
    EXPECT_EQ(served.status, 0) << served.output;
}

TEST_F(FirewallDefenceTest, StoppingLiveModeRemovesTheTableAndNothingElse)
{
    // A table of someone else's, which must stay as it is.
    std::string script = dir + "/other.nft";
    {
        std::ofstream out(script);
        out << "table inet someone_else {\n  set keep { type ipv4_addr; elements = { 192.0.2.1 } }\n"
               "  chain input { type filter hook input priority 0; policy accept; }\n}\n";
    }
    ASSERT_EQ(RunProgram({"/usr/sbin/nft", "-f", script}, {}).status, 0);
    // This listing includes the foreign table, so the comparisons below use it and not
    // rulesetBefore.
    std::string before = Ruleset();
    StartAll();
    Fail(kAttacker, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kAttacker));
    std::string during = Ruleset();
    EXPECT_NE(during.find("table inet qarn_"), std::string::npos) << during;
    EXPECT_NE(during.find("someone_else"), std::string::npos) << during;
    // Every service off: no daemon, no engine, no table.
    SetFtp("{\"enable_ftp\":false,\"enable_ftps\":false,\"portnum\":" + std::to_string(ftpPort) +
           "}");
    Set(livetest::kSftpApi, 1, "{\"enable\":false,\"portnum\":" + std::to_string(sftpPort) + "}");
    // Comparing the whole text checks two things at once: the engine's table is gone and the
    // foreign one is unchanged.
    EXPECT_EQ(Ruleset(), before);
    // And once more through the host's stop.
    StartAll();
    // Shows that the second start really added a table; otherwise the last comparison would pass
    // without anything having been removed.
    ASSERT_NE(Ruleset(), before);
    // This stop runs inside the test process and not through the host program, so QARN_ROOT is set
    // here for the call and removed again, with a Reset after each change.
    setenv("QARN_ROOT", root.c_str(), 1);
    qarnsim::Reset();
    qarnsim::StopLiveDaemons();
    unsetenv("QARN_ROOT");
    qarnsim::Reset();
    EXPECT_EQ(Ruleset(), before);
}

// A host that takes the root over (serve --live) keeps the bans in force,
// and its end, even by SIGKILL, removes the table with the daemons.
TEST_F(FirewallDefenceTest, ServeLiveKeepsTheBansAndItsEndRemovesTheTable)
{
    StartAll();
    Fail(kAttacker, "sftp", 5);
    ASSERT_TRUE(WaitBanned(kAttacker));
    {
        ServeChild serve;
        ASSERT_TRUE(StartServe(true, serve));
        EXPECT_EQ(Connection(kAttacker, ftpPort).seen, Seen::Refused);
        EXPECT_EQ(Connection(kAttacker, sftpPort).seen, Seen::Refused);
        // An address without a ban is greeted, so the refusals above come from the ban and not
        // from daemons that are down.
        EXPECT_EQ(Connection(kOther, ftpPort).seen, Seen::Greeted);
        // SIGKILL gives serve no chance to clean up after itself, so the removal is polled for
        // below, up to 300 times at 20 ms, about 6 seconds.
        serve.Stop(SIGKILL);
    }
    bool removed = false;
    for (int i = 0; i < 300 && !removed; ++i) {
        removed = Ruleset() == rulesetBefore;
        if (!removed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(removed) << Ruleset();
    EXPECT_EQ(Connection(kOther, ftpPort, 500).seen, Seen::Refused);  // no daemon either
}

TEST_F(FirewallDefenceTest, ConnectionsOverTheLimitsOfOneAddressAreRefused)
{
    // The policy is set before the start, so the daemons come up with these limits.
    Policy("{\"per_source_max_startups\":2,\"ftp_max_per_address\":1}");
    StartAll();
    // Both objects live to the end of the test and keep their unauthenticated connections open,
    // which fills the limit of 2 for this address.
    Connection first(kAttacker, sftpPort);
    Connection second(kAttacker, sftpPort);
    EXPECT_EQ(first.seen, Seen::Greeted);
    EXPECT_EQ(second.seen, Seen::Greeted);
    // sshd: a third unauthenticated connection from one address is told
    // so and closed, without the SSH greeting.
    Connection third(kAttacker, sftpPort);
    EXPECT_NE(third.greeting.compare(0, 4, "SSH-"), 0) << third.greeting;
    EXPECT_NE(third.greeting.find("Exceeded MaxStartups"), std::string::npos) << third.greeting;
    // Another address is still greeted, so the limit is held per address and not over all of them.
    Connection good(kOther, sftpPort);
    EXPECT_EQ(good.seen, Seen::Greeted);
    EXPECT_EQ(good.greeting.compare(0, 4, "SSH-"), 0) << good.greeting;

    // pure-ftpd: a second connection from one address is told 421.
    Connection ftpFirst(kAttacker, ftpPort);
    // This connection also stays open, so the next one from the same address is over the limit of
    // 1.
    EXPECT_EQ(ftpFirst.greeting.compare(0, 3, "220"), 0) << ftpFirst.greeting;
    Connection ftpSecond(kAttacker, ftpPort);
    EXPECT_EQ(ftpSecond.greeting.compare(0, 3, "421"), 0) << ftpSecond.greeting;
    Connection ftpGood(kOther, ftpPort);
    EXPECT_EQ(ftpGood.greeting.compare(0, 3, "220"), 0) << ftpGood.greeting;

    std::string config = ReadText(root + "/live/sftp/sshd_config");
    EXPECT_NE(config.find("PerSourceMaxStartups 2\n"), std::string::npos);
    // The arguments file holds one argument per line, so an option and its value are matched
    // across a line break.
    EXPECT_NE(ReadText(root + "/live/ftpd/pure-ftpd.args").find("-C\n1\n"), std::string::npos);
    // These three settings are not in the policy given above, so they must keep their defaults
    // when other keys are set.
    EXPECT_NE(config.find("MaxStartups 10:30:100\n"), std::string::npos);
    EXPECT_NE(config.find("MaxAuthTries 6\n"), std::string::npos);
    EXPECT_NE(config.find("LoginGraceTime 30s\n"), std::string::npos);
}

TEST_F(FirewallDefenceTest, FtpClientsOverTheTotalAreRefused)
{
    Policy("{\"ftp_max_clients\":2}");
    StartAll();
    EXPECT_NE(ReadText(root + "/live/ftpd/pure-ftpd.args").find("-c\n2\n"), std::string::npos);
    // Two different addresses fill the total of 2, and the third connection comes from yet another
    // one, so its refusal cannot come from a limit per address.
    Connection first(kAttacker, ftpPort);
    Connection second(kOther, ftpPort);
    EXPECT_EQ(first.greeting.compare(0, 3, "220"), 0) << first.greeting;
    EXPECT_EQ(second.greeting.compare(0, 3, "220"), 0) << second.greeting;
    Connection third("127.0.0.4", ftpPort);
    EXPECT_EQ(third.greeting.compare(0, 3, "421"), 0) << third.greeting;
}

TEST_F(FirewallDefenceTest, BadPolicyIsRefusedAndChangesNothing)
{
    StartAll();
    std::string config = ReadText(root + "/live/sftp/sshd_config");
    // One fault in each: a negative count, an empty window, text that is not an address, a network
    // covering all of IPv4, and a triple without numbers. Each must fail with status 1 and code
    // 4225.
    for (const char *bad : {"{\"max_failures\":-1}", "{\"window\":0}", "{\"allow\":[\"x\"]}",
                            "{\"allow\":[\"0.0.0.0/0\"]}", "{\"max_startups\":\"a:b:c\"}"}) {
        Outcome run = Host({"defence", "--set", bad});
        EXPECT_EQ(run.status, 1) << bad << ": " << run.output;
        EXPECT_NE(run.output.find("4225"), std::string::npos) << run.output;
    }
    // No valid policy was set in this test, so the settings file must not exist at all; had any of
    // the five been stored, it would be there.
    EXPECT_NE(access((root + "/etc/defence.conf").c_str(), F_OK), 0);
    EXPECT_EQ(ReadText(root + "/live/sftp/sshd_config"), config);
}

// Live mode's helpers under serve's supervisor: a log collector or a ban
// engine that dies is started again, the status says what runs now, and
// nothing is lost or made twice.
class SupervisedHelpersTest : public FirewallDefenceTest {
protected:
    std::string Api(const ServeChild &serve, const std::string &path)
    {
        Outcome run = Curl({"-f", "-H", "Authorization: Bearer " + serve.token, serve.base + path});
        EXPECT_EQ(run.status, 0) << path << ": " << run.output;
        return run.output;
    }
    // The collector's pid in GET /api/status, 0 when it says none runs.
    int CollectorPid(const ServeChild &serve, const std::string &daemon)
    {
        std::string status = Api(serve, "/api/status");
        size_t at = status.find("\"" + daemon + "_log\":");
        if (at == std::string::npos) {
            return 0;
        }
        size_t pid = status.find("\"pid\":", at);
        return pid == std::string::npos ? 0 : atoi(status.c_str() + pid + 6);
    }
    // Waits, bounded, until GET /api/status names a collector of the daemon
    // other than `old`; its pid, or 0.
    int WaitCollector(const ServeChild &serve, const std::string &daemon, int old, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            int pid = CollectorPid(serve, daemon);
            if (pid != 0 && pid != old) {
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return 0;
    }
    // SIGKILL, then waits (bounded) until the process is gone.
    void KillAndWait(int pid)
    {
        kill(pid, SIGKILL);
        for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) {
            std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
            if (stat.empty() || stat.find(") Z") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Records of the activity log with this login and action.
    int Count(const std::string &login, const std::string &action)
    {
        std::string log = ReadText(root + "/log/activity.log");
        std::string key = "\"login\":\"" + login + "\"";
        int count = 0;
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line)) {
            count += line.find(key) != std::string::npos &&
                     line.find("\"action\":\"" + action + "\"") != std::string::npos;
        }
        return count;
    }
    bool WaitCount(const std::string &login, const std::string &action, int count)
    {
        for (int i = 0; i < 500; ++i) {
            if (Count(login, action) >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Every process whose command line names this test's root: the
    // helpers (the daemons are the fixture's teardown's to find).
    std::vector<int> ProcessesNamingTheRoot()
    {
        std::vector<int> found;
        DIR *proc = opendir("/proc");
        while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
            int pid = atoi(entry->d_name);
            if (pid <= 1 || pid == getpid()) {
                continue;
            }
            std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
            std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
            if (cmdline.find(root) != std::string::npos && stat.find(") Z") == std::string::npos) {
                found.push_back(pid);
            }
        }
        if (proc) {
            closedir(proc);
        }
        return found;
    }
    // Waits, bounded, until nothing names the root any more.
    std::vector<int> WaitNothingNamesTheRoot()
    {
        std::vector<int> left = ProcessesNamingTheRoot();
        for (int i = 0; i < 300 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = ProcessesNamingTheRoot();
        }
        return left;
    }
    std::string Journal() { return ReadText(dir + "/serve.err"); }
};

// The collector's socket outlives it: what the daemon sent while none read
// is read by the collector started again, each record once; the status
// says that none runs meanwhile.
TEST_F(SupervisedHelpersTest, CollectorKilledIsStartedAgainOnItsSocketAndLosesNoRecord)
{
    StartAll();
    ServeChild serve;
    ASSERT_TRUE(StartServe(true, serve));
    int collector = WaitCollector(serve, "ftpd", 0, 5000);
    ASSERT_NE(collector, 0) << Api(serve, "/api/status");
    std::vector<int> watcher = livetest::ChildrenOf(serve.pid);
    ASSERT_EQ(watcher.size(), 1u);
    int before = Count("alice", "login");

    // The supervisor held still: the collector stays dead while the logins
    // are made, their messages wait in the socket.
    kill(watcher[0], SIGSTOP);
    KillAndWait(collector);
    EXPECT_EQ(CollectorPid(serve, "ftpd"), 0) << Api(serve, "/api/status");
    std::string bans = Api(serve, "/api/bans");
    EXPECT_NE(bans.find("\"collectors\":{\"ftpd\":false"), std::string::npos) << bans;
    // The kernel queues few datagrams on a log socket (net.unix.max_dgram_qlen,
    // 10 by default); a daemon's session whose message finds the queue full
    // waits until it is read. The logins run side by side: the first
    // messages wait in the socket, the sessions behind them until the
    // collector reads again.
    const int kLogins = 5;
    std::vector<Outcome> listed(kLogins);
    std::vector<std::thread> clients;
    for (int i = 0; i < kLogins; ++i) {
        clients.emplace_back([&, i] { listed[i] = Curl({"--user", livetest::kAlice, Ftp(ftpPort)}); });
    }
    for (int i = 0; i < 250 && livetest::ConnectionsOn(ftpPort) < kLogins; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Count("alice", "login"), before);
    auto killedAt = std::chrono::steady_clock::now();
    kill(watcher[0], SIGCONT);
    int again = WaitCollector(serve, "ftpd", collector, 5000);
    auto restartMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - killedAt).count();
    ASSERT_NE(again, 0) << Journal();
    // A first death is started again at once, not after a back-off: the
    // supervisor's own words say so (a time taken here would measure the
    // machine's load as well).
    EXPECT_NE(Journal().find("ended unexpectedly; starting it again\n"), std::string::npos)
        << "started again after " << restartMs << " ms: " << Journal();
    for (std::thread &client : clients) {
        client.join();
    }
    for (const Outcome &client : listed) {
        EXPECT_EQ(client.status, 0) << client.output;
    }
    ASSERT_TRUE(WaitCount("alice", "logout", before + kLogins)) << Count("alice", "logout");
    // One more login after them: once its record is there, every record of
    // the queued messages has been written, and none twice.
    ASSERT_EQ(Curl({"--user", livetest::kAdmin, Ftp(ftpPort)}).status, 0);
    ASSERT_TRUE(WaitCount("admin", "login", 1));
    EXPECT_EQ(Count("alice", "login"), before + kLogins);
    EXPECT_EQ(Count("alice", "logout"), before + kLogins);
    std::string journal = Journal();
    EXPECT_NE(journal.find("live mode: the log collector qarn-live-log of ftpd (pid " +
                           std::to_string(collector) + ") ended unexpectedly"),
              std::string::npos) << journal;
    EXPECT_NE(journal.find("started again (pid " + std::to_string(again) + ")"),
              std::string::npos) << journal;
    std::string status = Api(serve, "/api/status");
    EXPECT_NE(status.find("\"restarts\":1"), std::string::npos) << status;
    // Refused logins reach the engine again: a ban is made.
    for (int i = 0; i < 5; ++i) {
        Curl({"--interface", kAttacker, "--user", "alice:wrong", Ftp(ftpPort)});
    }
    EXPECT_TRUE(WaitBanned(kAttacker)) << ReadText(root + "/log/activity.log");
    serve.Stop(SIGTERM);
    EXPECT_EQ(WaitNothingNamesTheRoot(), std::vector<int>());
}

// A collector that keeps dying is started again later each time, and
// after the sixth death within a minute only every 30 s; the status says so.
TEST_F(SupervisedHelpersTest, CollectorThatKeepsDyingBacksOffThenIsLeftStopped)
{
    StartAll();
    ServeChild serve;
    ASSERT_TRUE(StartServe(true, serve));
    int collector = WaitCollector(serve, "sftp", 0, 5000);
    ASSERT_NE(collector, 0);
    // After the first death at once, then after 1, 2, 4 and 8 s.
    const long long kEarliestMs[] = {0, 1000, 2000, 4000, 8000};
    for (long long earliest : kEarliestMs) {
        auto killed = std::chrono::steady_clock::now();
        KillAndWait(collector);
        int again = WaitCollector(serve, "sftp", collector, static_cast<int>(earliest) + 5000);
        long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - killed).count();
        ASSERT_NE(again, 0) << Journal();
        EXPECT_GE(took, earliest) << "started again too soon";
        collector = again;
    }
    KillAndWait(collector);
    std::string status;
    for (int i = 0; i < 250; ++i) {
        status = Api(serve, "/api/status");
        if (status.find("started again only every") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(status.find("\"restart_error\":\"ended 6 times within 60 s; started again "
                          "only every 30 s"),
              std::string::npos) << status;
    EXPECT_EQ(CollectorPid(serve, "sftp"), 0) << status;
    EXPECT_NE(Journal().find("it is started again only every 30 s"), std::string::npos)
        << Journal();
    // A fresh start by live mode (a settings change restarts the daemon)
    // gets a collector again.
    Policy("{\"max_auth_tries\":3}");
    EXPECT_NE(WaitCollector(serve, "sftp", 0, 5000), 0) << Api(serve, "/api/status");
}

// The engine killed is started again: the bans in force stay in the kernel's
// set and the list, and a new ban is made after the restart.
// Under serve --live a port move's request adds the new port to the
// engine's set and the supervisor takes the old one out after it.
TEST_F(SupervisedHelpersTest, APortMoveLeavesTheOldPortToTheSupervisor)
{
    StartAll();
    ServeChild serve;
    ASSERT_TRUE(StartServe(true, serve));
    Fail(kAttacker, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kAttacker));
    std::string engine = ReadText(root + "/live/defence/engine.pid");
    int oldPort = ftpPort;
    ftpPort = livetest::FreePorts(1);
    Outcome moved = Curl({"-f", "-H", "Authorization: Bearer " + serve.token, "-H",
                          "Content-Type: application/json", "--data",
                          "{\"enable_ftp\":true,\"enable_ftps\":true,\"portnum\":" +
                              std::to_string(ftpPort) + "}",
                          serve.base + "/api/" + livetest::kFtpApi + "/3/set"});
    ASSERT_EQ(moved.status, 0) << moved.output;
    EXPECT_EQ(ReadText(root + "/live/defence/engine.pid"), engine);
    EXPECT_EQ(Connection(kAttacker, ftpPort).seen, Seen::Refused);
    std::string guarded;
    for (int i = 0; i < 250; ++i) {
        guarded = GuardedSet();
        if (guarded == PortSet(ftpPort, sftpPort)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(guarded, PortSet(ftpPort, sftpPort)) << "the old port was " << oldPort << "\n"
                                                   << Journal();
    EXPECT_EQ(Connection(kOther, ftpPort).seen, Seen::Greeted);
}

// The watcher that supervises the helpers keeps its socket whatever
// descriptors its host has open: with none but the standard three the
// socket is descriptor 3, which the pipe's dup2 onto 3 used to close.
TEST(SupervisorSocket, TheWatcherHoldsItsSocketWhenTheHostHasNothingElseOpen)
{
    char made[] = "/tmp/qarn-tie-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    std::string dir = made;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close_range(3, ~0U, 0);
        setenv("QARN_ROOT", (dir + "/root").c_str(), 1);
        qarnsim::Reset();
        qarnsim::Root();
        if (!qarnsim::TieLiveDaemonsToThisProcess()) {
            _exit(2);
        }
        // The watcher is the child of this process; once in its loop it
        // holds descriptors 0 to 4 and no other.
        std::string watcher;
        for (int i = 0; i < 500 && watcher.empty(); ++i) {
            DIR *proc = opendir("/proc");
            while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
                if (atoi(entry->d_name) <= 0) {
                    continue;
                }
                std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                size_t close = text.rfind(')');
                if (close != std::string::npos &&
                    atoi(text.c_str() + close + 4) == static_cast<int>(getpid())) {
                    watcher = entry->d_name;
                }
            }
            if (proc) {
                closedir(proc);
            }
            struct stat five;
            if (!watcher.empty() && stat(("/proc/" + watcher + "/fd/5").c_str(), &five) == 0) {
                watcher.clear();  // not yet in its loop
            }
            if (watcher.empty()) {
                usleep(10000);
            }
        }
        char target[256] = {0};
        ssize_t n = watcher.empty() ? -1
                                    : readlink(("/proc/" + watcher + "/fd/4").c_str(), target,
                                               sizeof(target) - 1);
        bool socket = n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0;
        _exit(socket && qarnsim::live::SupervisorListens() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The watcher ends with its host and removes its files meanwhile.
    std::string command = "rm -rf '" + dir + "' 2>/dev/null";
    bool removed = false;
    for (int i = 0; i < 100 && !removed; ++i) {
        removed = system(command.c_str()) == 0;
        if (!removed) {
            usleep(10000);
        }
    }
    EXPECT_TRUE(removed) << dir;
}

TEST_F(SupervisedHelpersTest, EngineKilledIsStartedAgainAndKeepsItsBans)
{
    StartAll();
    ServeChild serve;
    ASSERT_TRUE(StartServe(true, serve));
    Fail(kAttacker, "ftp", 5);
    ASSERT_TRUE(WaitBanned(kAttacker));
    int engine = atoi(ReadText(root + "/live/defence/engine.pid").c_str());
    ASSERT_GT(engine, 1);
    KillAndWait(engine);
    int again = 0;
    for (int i = 0; i < 250 && (again == 0 || again == engine); ++i) {
        std::string bans = Api(serve, "/api/bans");
        again = bans.find("\"running\":true") != std::string::npos
                    ? atoi(ReadText(root + "/live/defence/engine.pid").c_str())
                    : 0;
        if (again == 0 || again == engine) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_NE(again, 0) << Journal();
    ASSERT_NE(again, engine);
    EXPECT_EQ(Connection(kAttacker, ftpPort).seen, Seen::Refused);
    std::string bans = Api(serve, "/api/bans");
    EXPECT_NE(bans.find("\"address\":\"127.0.0.2\""), std::string::npos) << bans;
    EXPECT_NE(bans.find("\"restarts\":1"), std::string::npos) << bans;
    EXPECT_NE(Journal().find("live mode: the ban engine qarn-defence (pid " +
                             std::to_string(engine) + ") ended unexpectedly"),
              std::string::npos) << Journal();
    Fail(kOther, "sftp", 5);
    EXPECT_TRUE(WaitBanned(kOther));
    serve.Stop(SIGTERM);
    EXPECT_EQ(WaitNothingNamesTheRoot(), std::vector<int>());
    EXPECT_EQ(Ruleset(), rulesetBefore);
}

// Live mode finds its own daemons and helpers by what they are: with their
// pid files gone (and their namespace records too) changes still start
// them again, and serve's end leaves nothing of the root running.
class LostRecordsTest : public SupervisedHelpersTest,
                        public ::testing::WithParamInterface<bool> {};

TEST_P(LostRecordsTest, LostPidFilesLoseNoDaemonAndNoHelper)
{
    const bool recordsToo = GetParam();
    StartAll();
    ServeChild serve;
    ASSERT_TRUE(StartServe(true, serve));
    ASSERT_NE(WaitCollector(serve, "ftpd", 0, 5000), 0);
    for (const char *file : {"/live/ftpd/daemon.pid", "/live/sftp/daemon.pid",
                             "/live/defence/engine.pid"}) {
        ASSERT_EQ(unlink((root + file).c_str()), 0) << file;
    }
    if (recordsToo) {
        ASSERT_EQ(unlink((root + "/live/ftpd/namespace").c_str()), 0);
        ASSERT_EQ(unlink((root + "/live/sftp/namespace").c_str()), 0);
    } else {
        std::string status = Api(serve, "/api/status");
        EXPECT_EQ(status.find("\"running\":false"), std::string::npos) << status;
        EXPECT_NE(Api(serve, "/api/bans").find("\"running\":true"), std::string::npos);
    }
    // A defence change and a settings change restart the daemons.
    Policy("{\"max_auth_tries\":4}");
    ftpPort = livetest::FreePorts(1);
    SetFtp("{\"enable_ftp\":true,\"enable_ftps\":true,\"portnum\":" + std::to_string(ftpPort) +
           "}");
    ExpectServed("127.0.0.1");
    Fail(kAttacker, "ftp", 5);
    EXPECT_TRUE(WaitBanned(kAttacker));
    // Lost once more, and serve's SIGTERM still ends everything.
    for (const char *file : {"/live/ftpd/daemon.pid", "/live/sftp/daemon.pid",
                             "/live/defence/engine.pid"}) {
        unlink((root + file).c_str());
    }
    if (recordsToo) {
        NoteNamespaces();
        unlink((root + "/live/ftpd/namespace").c_str());
        unlink((root + "/live/sftp/namespace").c_str());
    }
    serve.Stop(SIGTERM);
    EXPECT_EQ(WaitNothingNamesTheRoot(), std::vector<int>());
    EXPECT_FALSE(livetest::Listening(ftpPort));
    EXPECT_FALSE(livetest::Listening(sftpPort));
    EXPECT_EQ(Ruleset(), rulesetBefore);
}

INSTANTIATE_TEST_SUITE_P(Records, LostRecordsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "NamespaceRecordsToo" : "PidFilesOnly";
                         });

}  // namespace
