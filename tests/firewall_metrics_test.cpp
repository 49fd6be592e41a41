// /metrics and /readyz of a live device: real daemons, the log collectors,
// the ban engine with the namespace's own nftables, and real clients (curl
// over FTP and SFTP from several loopback addresses). Every test runs in a
// network namespace of its own (netns-run) and refuses to run elsewhere.
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>

#include "tests/support/live_fixture.h"

namespace {

using livetest::Outcome;
using livetest::RunProgram;

// nft runs only where QARN_TEST_NETNS=1 and nothing but lo exists.
[[maybe_unused]] const bool kGuarded = setenv("QARN_FIREWALL_TEST_GUARD", "1", 1) == 0;

// Parses the exposition text into a map keyed by the series exactly as printed, labels included. A
// lookup must therefore spell the labels in the exported order, e.g. direction, protocol, result.
std::map<std::string, double> Samples(const std::string &text)
{
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // HELP and TYPE lines start with '#' and carry no sample.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Splits at the last space because a label value may itself contain spaces: "qarn_ready 1"
        // gives the key "qarn_ready" and 1.0. This relies on no timestamp following the value.
        size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = atof(line.c_str() + space + 1);
    }
    return samples;
}

// Owns the forked serve process. The destructor ends it and reaps it, so a test that stops at a
// failed ASSERT leaves neither a running server nor a zombie.
struct ServeChild {
    pid_t pid = -1;
    // Written to the token file by StartServe and sent by the tests as the Bearer token; both
    // sides read this one field.
    std::string token = std::string(64, 'c');
    std::string base;     // the main listener
    std::string monitor;  // the monitoring listener
    ~ServeChild()
    {
        // The guard matters: kill with -1, the value before a fork or after a failed one, would
        // signal every process the test may reach.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Brings up the daemons on ports of their own, then serve with its two listeners. The tests make
// traffic with curl and poll the metrics until the counters catch up, since daemons, collectors
// and serve run in separate processes.
class LiveMetricsTest : public livetest::LiveTest {
protected:
    void SetUp() override
    {
        // Checked before the base SetUp, so outside the namespace the test fails with nothing
        // started.
        const char *netns = getenv("QARN_TEST_NETNS");
        ASSERT_TRUE(netns && std::string(netns) == "1")
            << "these tests run only under tests/support/netns-run";
        livetest::LiveTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be looked up here
        // or the rest would still run.
        if (IsSkipped()) {
            return;
        }
        ftpPort = livetest::FreePorts(1);
        sftpPort = livetest::FreePorts(1);
        // Plain FTP and FTPS are both switched on, so that ftpd and ftpd-ssl are both services the
        // metrics expect to be up.
        SetFtp("{\"enable_ftp\":true,\"enable_ftps\":true,\"portnum\":" + std::to_string(ftpPort) +
               "}");
        Set(livetest::kSftpApi, 1, "{\"enable\":true,\"portnum\":" + std::to_string(sftpPort) + "}");
        ASSERT_TRUE(StartServe()) << "serve did not answer";
    }

    // Writes the token file, forks and execs serve, then polls /healthz on the monitoring
    // listener. False means the fork failed or no answer came in time; a serve that dies at once
    // also shows only as that timeout.
    bool StartServe()
    {
        int port = livetest::FreePorts(1);
        int monitorPort = livetest::FreePorts(1);
        std::string tokenPath = dir + "/token";
        // The temporary stream closes at the end of this statement, so the token is on disk before
        // serve is started.
        std::ofstream(tokenPath) << serve.token << "\n";
        chmod(tokenPath.c_str(), 0600);
        serve.base = "http://127.0.0.1:" + std::to_string(port);
        serve.monitor = "http://127.0.0.1:" + std::to_string(monitorPort);
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::string monitorListen = "127.0.0.1:" + std::to_string(monitorPort);
        serve.pid = fork();
        // From here to _exit only the child runs; its changes to the environment and descriptors
        // do not touch the test process.
        if (serve.pid == 0) {
            setenv("QARN_ROOT", root.c_str(), 1);
            unsetenv("QARN_SIM_LIVE");
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(QARN_SERVE_BINARY, QARN_SERVE_BINARY, "--listen", listen.c_str(),
                  "--metrics-listen", monitorListen.c_str(), "--token-file", tokenPath.c_str(),
                  "--live", static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process, which would otherwise run or be flushed twice.
            _exit(127);
        }
        if (serve.pid < 0) {
            return false;
        }
        // With -f curl also fails on an HTTP error status, so only a good answer ends the wait.
        return WaitFor([&] { return Curl({"-f", serve.monitor + "/healthz"}).status == 0; }, 10000);
    }

    // Polls `ready` until it holds, at most `ms`.
    static bool WaitFor(const std::function<bool()> &ready, int ms = 10000)
    {
        // The steady clock keeps the limit right if the system time is changed meanwhile.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // One more try after the deadline, for a condition that came true during the last sleep or
        // while a slow poll was running.
        return ready();
    }

    // A file that cannot be opened reads as an empty string, which suits its use in failure
    // messages.
    static std::string ReadText(const std::string &path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Scrapes the monitoring listener, which asks for no token.
    std::string MetricsText() { return Curl({serve.monitor + "/metrics"}).output; }
    std::map<std::string, double> Metrics() { return Samples(MetricsText()); }

    // Waits until every series named reads at least its value; the last
    // scrape.
    std::map<std::string, double> WaitForAtLeast(const std::map<std::string, double> &wanted)
    {
        // Kept outside the lambda so that the last scrape survives the wait and can be checked and
        // returned.
        std::map<std::string, double> seen;
        WaitFor([&] {
            seen = Metrics();
            for (const auto &entry : wanted) {
                // operator[] adds a missing series as 0, so one not exported yet just keeps the
                // wait going. The returned map can hold such added entries; do not count series
                // with it.
                if (seen[entry.first] < entry.second) {
                    return false;
                }
            }
            return true;
        });
        // Compares again after the wait, so a timeout names each series that fell short along with
        // the logs. These are EXPECTs: the caller still gets the map and goes on.
        for (const auto &entry : wanted) {
            EXPECT_GE(seen[entry.first], entry.second)
                << entry.first << "\nactivity log:\n" << ReadText(root + "/log/activity.log")
                << "counters of the FTP collector:\n" << ReadText(root + "/live/ftpd/counters");
        }
        return seen;
    }

    Outcome FtpAs(const std::string &from, const std::string &login, const std::string &path = "/")
    {
        return Curl({"--interface", from, "--user", login, Ftp(ftpPort, path)});
    }

    // Refused logins, all at once: the daemons answer each after a delay.
    static void RefusedAtOnce(int count, const std::function<void(int)> &attempt)
    {
        // With a thread per attempt the delays overlap instead of adding up. All are joined before
        // returning, so what the attempt captures by reference outlives them.
        std::vector<std::thread> clients;
        for (int i = 0; i < count; ++i) {
            clients.emplace_back(attempt, i);
        }
        for (std::thread &client : clients) {
            client.join();
        }
    }

    // Goes through a shell because promtool reads the metrics from standard input. What the run
    // printed is returned, so callers compare with "" and see the remarks on failure.
    std::string Promtool(const std::string &text)
    {
        std::string file = dir + "/metrics.txt";
        std::ofstream(file) << text;
        Outcome run = RunProgram({"/bin/sh", "-c", "/usr/bin/promtool check metrics < '" + file + "'"}, {});
        return run.status == 0 && run.output.empty() ? "" : run.output;
    }

    int ftpPort = 0;
    int sftpPort = 0;
    // Destroyed with the fixture object, thus after TearDown.
    ServeChild serve;
};

TEST_F(LiveMetricsTest, LiveTrafficIsCountedAndPromtoolFindsNoProblem)
{
    Outcome login = FtpAs("127.0.0.1", livetest::kAlice);
    ASSERT_EQ(login.status, 0) << login.output;
    Outcome upload = Upload(Ftp(ftpPort, "/counted.bin"), livetest::kAlice, 10000);
    ASSERT_EQ(upload.status, 0) << upload.output;
    // A wrong password; -k lets curl go on without knowing the host key, so that the login itself
    // is what gets refused.
    Outcome refused = Curl({"-k", "--user", "alice:wrong", Sftp(sftpPort, "/~/")});
    ASSERT_NE(refused.status, 0);

    // Two good FTP logins, because the listing and the upload are separate curl runs that each log
    // in.
    std::map<std::string, double> seen = WaitForAtLeast({
        {"qarn_logins_total{protocol=\"ftp\",result=\"ok\"}", 2},
        {"qarn_logins_total{protocol=\"sftp\",result=\"refused\"}", 1},
        {"qarn_transfers_total{direction=\"upload\",protocol=\"ftp\",result=\"ok\"}", 1},
        {"qarn_transferred_bytes_total{direction=\"upload\",protocol=\"ftp\"}", 10000},
        {"qarn_activity_records_written_total", 5},
        {"qarn_defence_failures_total", 1},
    });
    // The wait only proves a lower bound; equality also rules out bytes counted twice.
    EXPECT_EQ(seen["qarn_transferred_bytes_total{direction=\"upload\",protocol=\"ftp\"}"], 10000);
    EXPECT_EQ(seen["qarn_live_mode"], 1);
    for (const char *service : {"ftpd", "ftpd-ssl", "sftp"}) {
        EXPECT_EQ(seen[std::string("qarn_daemon_up{service=\"") + service + "\"}"], 1) << service;
    }
    // Starts are counted per daemon and not per service, so ftpd-ssl has no line of its own here.
    EXPECT_GE(seen["qarn_daemon_starts_total{daemon=\"ftpd\"}"], 1);
    EXPECT_GE(seen["qarn_daemon_starts_total{daemon=\"sftp\"}"], 1);
    EXPECT_EQ(seen["qarn_defence_engine_up"], 1);
    EXPECT_EQ(seen["qarn_activity_records_dropped_total"], 0);
    EXPECT_EQ(seen["qarn_defence_bans_active"], 0);
    EXPECT_EQ(seen["qarn_ready"], 1);

    // The main listener gives the same, with the token only.
    EXPECT_EQ(Curl({"-f", serve.base + "/metrics"}).status, 22);
    // Now -f must exit 0, where the request without a token ended with 22, curl's code for an HTTP
    // error status.
    Outcome main = Curl({"-f", "-H", "Authorization: Bearer " + serve.token, serve.base + "/metrics"});
    EXPECT_EQ(main.status, 0);
    EXPECT_EQ(Promtool(main.output), "");
    EXPECT_EQ(Promtool(MetricsText()), "");
}

// The shipped dashboard against what a live device with traffic exports:
// every expression parses and names only families of this output.
TEST_F(LiveMetricsTest, TheDashboardNamesOnlyExportedFamilies)
{
    ASSERT_EQ(FtpAs("127.0.0.1", livetest::kAlice).status, 0);
    // A request of the main listener and one of the store, so that the
    // families made at a request's answer exist.
    Curl({"-H", "Authorization: Bearer " + serve.token, serve.base + "/api/status"});
    // The login reaches the metrics through the collector with some delay; saving the text earlier
    // could miss its family.
    WaitForAtLeast({{"qarn_logins_total{protocol=\"ftp\",result=\"ok\"}", 1}});
    std::string file = dir + "/metrics.txt";
    std::ofstream(file) << MetricsText();
    Outcome check = RunProgram({"/usr/bin/python3", std::string(QARN_SOURCE_DIR) +
                                                        "/tests/support/check_dashboard.py",
                                std::string(QARN_SOURCE_DIR) + "/dist/prometheus/dashboard.json", file},
                               {});
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(LiveMetricsTest, SeriesStayTheSameWhateverTheLoginsAddressesAndFiles)
{
    // One of each kind first.
    ASSERT_EQ(FtpAs("127.0.0.1", livetest::kAlice).status, 0);
    ASSERT_EQ(Upload(Ftp(ftpPort, "/first.bin"), livetest::kAlice, 100).status, 0);
    FtpAs("127.0.0.5", "nobody0:wrong");
    // Once these series exist, later traffic of the same kinds may only raise them, which makes
    // the count below a fair baseline.
    WaitForAtLeast({{"qarn_logins_total{protocol=\"ftp\",result=\"refused\"}", 1},
                    {"qarn_transfers_total{direction=\"upload\",protocol=\"ftp\",result=\"ok\"}", 1}});
    // A fresh scrape, because the map returned by WaitForAtLeast may have gained entries from its
    // lookups.
    size_t series = Metrics().size();

    // Twelve refused names from three addresses (four each: no ban) and ten
    // uploads of files of their own names.
    const char *const kFrom[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    RefusedAtOnce(12, [&](int i) {
        FtpAs(kFrom[i % 3], "guess" + std::to_string(i) + "user:wrong");
    });
    // The uploads come from the addresses just refused, so their success also shows that none of
    // them was banned.
    for (int i = 0; i < 10; ++i) {
        Outcome upload = Upload(Ftp(ftpPort, "/distinct-file-" + std::to_string(i) + ".bin"),
                                livetest::kAlice, 100, {"--interface", kFrom[i % 3]});
        EXPECT_EQ(upload.status, 0) << upload.output;
    }
    // The totals include the first round: 1 + 12 refusals and 1 + 10 uploads.
    WaitForAtLeast({{"qarn_logins_total{protocol=\"ftp\",result=\"refused\"}", 13},
                    {"qarn_transfers_total{direction=\"upload\",protocol=\"ftp\",result=\"ok\"}", 11}});
    std::string text = MetricsText();
    // Keys hold name and labels, so an equal size means no login, address or file name opened a
    // new series.
    EXPECT_EQ(Samples(text).size(), series);
    for (const char *word : {"guess", "nobody", "alice", "127.0.0.", "distinct-file", ".bin"}) {
        EXPECT_EQ(text.find(word), std::string::npos) << word;
    }
}

TEST_F(LiveMetricsTest, AKilledFtpDaemonReadsDownAndTheDeviceNotReady)
{
    // Ready is established first, so the later not-ready can be put down to the kill.
    Outcome ready = Curl({"-H", "Authorization: Bearer " + serve.token, serve.base + "/readyz"});
    ASSERT_NE(ready.output.find("\"ready\":true"), std::string::npos) << ready.output;
    for (const char *check : {"\"check\":\"ftpd\"", "\"check\":\"ftpd-ssl\"", "\"check\":\"sftp\""}) {
        EXPECT_NE(ready.output.find(check), std::string::npos) << check;
    }
    int pid = DaemonPid("ftpd");
    // Must hold before the kill: 0 would signal the test's own process group and -1 every process
    // in reach.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);

    std::map<std::string, double> seen;
    EXPECT_TRUE(WaitFor([&] {
        seen = Metrics();
        return seen["qarn_daemon_up{service=\"ftpd\"}"] == 0;
    }));
    EXPECT_EQ(seen["qarn_daemon_up{service=\"ftpd\"}"], 0);
    // One killed process takes both FTP services down, as ftpd serves both; sftp must stay up.
    EXPECT_EQ(seen["qarn_daemon_up{service=\"ftpd-ssl\"}"], 0);
    EXPECT_EQ(seen["qarn_daemon_up{service=\"sftp\"}"], 1);
    EXPECT_EQ(seen["qarn_ready"], 0);
    // The body is discarded and -w prints the status code, which leaves the code as the whole
    // output.
    EXPECT_EQ(Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", serve.monitor + "/readyz"}).output,
              "503");
    // No -f here: curl would drop the body on an error status, and the body is what gets checked.
    Outcome detailed = Curl({"-H", "Authorization: Bearer " + serve.token, serve.base + "/readyz"});
    EXPECT_NE(detailed.output.find("\"ready\":false"), std::string::npos) << detailed.output;
    EXPECT_NE(detailed.output.find("{\"check\":\"ftpd\",\"message\":\"the daemon does not run"),
              std::string::npos)
        << detailed.output;
    EXPECT_NE(detailed.output.find("{\"check\":\"sftp\",\"message\":null,\"ok\":true}"),
              std::string::npos)
        << detailed.output;
}

TEST_F(LiveMetricsTest, BansFailuresAndRefusedPacketsAreCounted)
{
    const char kAttacker[] = "127.0.0.2";
    // Five refusals from one address bring the ban, one more than the four per address that the
    // series test stays at.
    RefusedAtOnce(5, [&](int i) { FtpAs(kAttacker, "alice:wrong" + std::to_string(i)); });
    std::map<std::string, double> seen = WaitForAtLeast(
        {{"qarn_defence_bans_total", 1}, {"qarn_defence_bans_active", 1}, {"qarn_defence_failures_total", 5}});
    // Failures arriving together must still make a single ban.
    EXPECT_EQ(seen["qarn_defence_bans_total"], 1);
    // So far the daemon itself did the refusing; the firewall rule has not turned away a packet
    // yet.
    EXPECT_EQ(seen["qarn_defence_refused_packets_total"], 0);

    // The banned address's connection is refused by the rule, which counts.
    Outcome shutOut = FtpAs(kAttacker, livetest::kAlice);
    // The password is right, so only the address can be the reason. 7 is curl's code for a failed
    // connection; a refused login would give another.
    EXPECT_EQ(shutOut.status, 7) << shutOut.output;
    WaitForAtLeast({{"qarn_defence_refused_packets_total", 1}});
}

// A Prometheus of the test's own, stopped by pid however the test ends.
struct PrometheusChild {
    pid_t pid = -1;
    std::string base;
    ~PrometheusChild()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(LiveMetricsTest, ARealPrometheusScrapesBothListenersAndEvaluatesTheAlerts)
{
    // Every second, the main listener with the token and the monitoring
    // listener without it; the alert rules of dist/prometheus/.
    int port = livetest::FreePorts(1);
    std::string config = dir + "/prometheus.yml";
    std::ofstream(config)
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        << "rule_files:\n  - " << QARN_SOURCE_DIR << "/dist/prometheus/alerts.yml\n"
        << "scrape_configs:\n"
        << "  - job_name: main\n    authorization:\n      type: Bearer\n"
        << "      credentials_file: " << dir << "/token\n"
        << "    static_configs:\n      - targets: ['" << serve.base.substr(7) << "']\n"
        << "  - job_name: monitoring\n"
        << "    static_configs:\n      - targets: ['" << serve.monitor.substr(7) << "']\n";
    PrometheusChild prometheus;
    prometheus.base = "http://127.0.0.1:" + std::to_string(port);
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    std::string configArg = "--config.file=" + config;
    std::string storage = "--storage.tsdb.path=" + dir + "/tsdb";
    std::string log = dir + "/prometheus.log";
    prometheus.pid = fork();
    if (prometheus.pid == 0) {
        // Prometheus logs into the test's directory, so a scrape that never succeeds can be
        // explained from the log.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execl("/usr/bin/prometheus", "prometheus", configArg.c_str(), storage.c_str(),
              listen.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(prometheus.pid, 0);

    // The first result's value of an instant query, "" when there is none.
    auto query = [&](const std::string &expr) {
        // -G with --data-urlencode puts the expression into the URL with its braces and quotes
        // escaped.
        Outcome run = Curl({"-G", prometheus.base + "/api/v1/query", "--data-urlencode",
                            "query=" + expr});
        // A sample arrives as a pair of time and quoted value: from "value":[12.5,"1"] the match
        // takes 1. Values are therefore compared as strings.
        static const std::regex kValue("\"value\":\\[[0-9.]+,\"([^\"]*)\"\\]");
        std::smatch match;
        return std::regex_search(run.output, match, kValue) ? match[1].str() : std::string();
    };
    for (const char *job : {"main", "monitoring"}) {
        // Prometheus sets "up" itself, to 1 after a scrape that succeeded. The long limit covers
        // its start as well.
        std::string up = std::string("up{job=\"") + job + "\"}";
        EXPECT_TRUE(WaitFor([&] { return query(up) == "1"; }, 30000))
            << job << "\n" << ReadText(log);
    }
    // OpenMetrics, which Prometheus asks for first, parsed whole.
    EXPECT_EQ(query("qarn_live_mode{job=\"monitoring\"}"), "1");
    EXPECT_EQ(query("qarn_build_info{job=\"monitoring\"}"), "1");
    // Observed counts depend on timing, so only the presence of a value is checked.
    EXPECT_NE(query("qarn_http_request_duration_seconds_bucket{job=\"main\",le=\"+Inf\"}"), "");
    EXPECT_NE(query("qarn_http_requests_total{job=\"monitoring\"}"), "");

    ASSERT_EQ(FtpAs("127.0.0.1", livetest::kAlice).status, 0);
    EXPECT_TRUE(WaitFor(
        [&] { return query("qarn_logins_total{job=\"monitoring\",protocol=\"ftp\",result=\"ok\"}") == "1"; },
        20000));
    // In PromQL "> 0" filters: a sum of 0 gives an empty result, so any value at all means a
    // successful scrape was counted.
    EXPECT_TRUE(WaitFor([&] {
        return query("sum(qarn_http_requests_total{job=\"main\",route=\"/metrics\",code=\"200\"}) > 0") != "";
    }));

    // A killed daemon: the alert is pending at once (it fires after 1 min).
    int pid = DaemonPid("ftpd");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The query leaves out the alertstate label, so a pending alert matches as well as a firing
    // one.
    EXPECT_TRUE(WaitFor(
        [&] {
            return query("ALERTS{alertname=\"QarnDaemonDown\",service=\"ftpd\",job=\"monitoring\"}") == "1";
        },
        20000));
    EXPECT_TRUE(WaitFor([&] { return query("qarn_ready{job=\"main\"}") == "0"; }, 20000));
}

}  // namespace
