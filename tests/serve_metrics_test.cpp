// Monitoring of the HTTP host: /metrics on the main listener (with the
// token) and on the monitoring listener (--metrics-listen, without it),
// /healthz and /readyz, what the request counters count, and that no text
// a client sends becomes a label. promtool checks the exposition text.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <httplib.h>
#include <json/json.h>
#include <map>
#include <thread>

#include "tests/support/raw_http.h"
#include "tests/support/serve.h"

namespace {

// Starts the server with a second listener and checks its monitoring output from outside, over
// real connections. Nearly every test follows one path: cause some traffic or change a store,
// fetch /metrics through Scrape, and look up series by their exact text in the map that Samples
// builds. Counters belong to the running server, so the counting test compares a scrape before the
// traffic with one after it. Requests to the main listener go through the base fixture's helpers,
// those to the monitoring listener through Monitor.
const int kMonitorPort = 9100;  // the test's own network namespace
const char kSftpGet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
const char kSftpSet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set";

// The samples of an exposition text: "name{labels}" to value.
std::map<std::string, double> Samples(const std::string &text)
{
    // Keys keep name and labels exactly as printed, so a lookup must use the server's label order:
    // code before route, route before le. If a series is printed twice, the later value wins.
    std::map<std::string, double> samples;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline; then the rest of the text is taken and the position
        // set to the end, which ends the loop.
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Splits at the last space, because a label value may contain spaces itself. This relies
        // on lines without a trailing timestamp, which would otherwise be read as the value.
        size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = atof(line.c_str() + space + 1);
    }
    return samples;
}

// Fixture for a server with both listeners open. Helpers that return a value use EXPECT rather
// than ASSERT, since a fatal assertion can only stand in a function returning void; a test
// therefore goes on after a helper's check has failed.
class ServeMetricsTest : public ServeTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, before the server is started with the extra option.
        ServeTest::SetUp();
        StartServer({"--metrics-listen", "127.0.0.1:" + std::to_string(kMonitorPort)});
    }

    // A request to the monitoring listener.
    HttpReply Monitor(const std::string &method, const std::string &path,
                      const httplib::Headers &headers = {})
    {
        // Stays as constructed when the request gets no answer, so a connection failure shows up
        // in the caller's status check and not here.
        HttpReply reply;
        httplib::Client client("127.0.0.1", kMonitorPort);
        // The connection ends with its reply instead of lingering, so a scrape adds just one
        // connection to the count that the open-connections test waits for.
        client.set_keep_alive(false);
        client.set_read_timeout(30, 0);
        httplib::Request request;
        request.method = method;
        request.path = path;
        request.headers = headers;
        httplib::Result result = client.send(request);
        if (result) {
            reply.status = result->status;
            reply.body = result->body;
            for (const auto &header : result->headers) {
                std::string name = header.first;
                // Lower-cased so that the key does not depend on how the server spells the header.
                // The cast to unsigned char is needed because tolower is undefined for negative
                // values. Of a repeated header the last value stays.
                for (char &c : name) {
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                }
                reply.headers[name] = header.second;
            }
        }
        return reply;
    }

    // Reads through the monitoring listener, so no token is needed. The map is a snapshot: later
    // traffic shows only in a new scrape.
    std::map<std::string, double> Scrape()
    {
        HttpReply reply = Monitor("GET", "/metrics");
        EXPECT_EQ(reply.status, 200);
        return Samples(reply.body);
    }

    // promtool's findings on an exposition text; empty when it has none.
    std::string Promtool(const std::string &text)
    {
        std::string file = scratch + "/metrics.txt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before promtool reads it.
        std::ofstream(file) << text;
        // Standard error is merged into the pipe so that promtool's messages reach the report
        // whichever stream they use.
        std::string command = "/usr/bin/promtool check metrics < '" + file + "' 2>&1";
        std::string report;
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) {
            return "promtool did not run";
        }
        char chunk[4096];
        size_t n;
        // Reads to the end before pclose, so promtool cannot block on a full pipe while the test
        // waits for it to exit.
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            report.append(chunk, n);
        }
        int status = pclose(pipe);
        // Both conditions count: a zero exit status with some output is still returned as a
        // finding.
        return status == 0 && report.empty() ? "" : "exit " + std::to_string(status) + ": " + report;
    }

    // POST or DELETE /api/certificate on the main listener; the status.
    int Certificate(const std::string &method, const std::string &body)
    {
        return Send(method, "/api/certificate", body, {}).status;
    }

    // A shell command's standard output.
    static std::string Output(const std::string &command)
    {
        std::string text;
        FILE *pipe = popen(command.c_str(), "r");
        char chunk[4096];
        size_t n;
        // A shell that could not be started yields an empty string, as does a command that prints
        // nothing. The exit status is dropped, so callers must check the result.
        while (pipe && (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            text.append(chunk, n);
        }
        if (pipe) {
            pclose(pipe);
        }
        return text;
    }

    // Imports a self-signed leaf valid for `days` through POST
    // /api/certificate; its end of validity as Unix time.
    double ImportDeviceCertificate(int days)
    {
        std::string cert = scratch + "/device.crt";
        std::string key = scratch + "/device.key";
        // The key is written without a passphrase, so it can be posted as it is. CA:FALSE makes
        // this a leaf although it signs itself. Error output is discarded; a failed run surfaces
        // in the status check of the import.
        Output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + key +
               "' -out '" + cert + "' -subj /CN=metrics.test -days " + std::to_string(days) +
               " -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=serverAuth"
               " -addext subjectAltName=DNS:metrics.test 2>/dev/null");
        Json::Value body;
        body["certificate"] = Output("cat '" + cert + "'");
        body["key"] = Output("cat '" + key + "'");
        // The JSON writer escapes the line breaks of the PEM texts, which could not stand raw
        // inside a JSON string.
        EXPECT_EQ(Certificate("POST", Json::FastWriter().write(body)), 200);
        // Takes the date from the certificate instead of adding days to the current time, so the
        // result matches to the second. The cut drops the "notAfter=" prefix and date turns the
        // rest into Unix time.
        return atof(Output("date -u -d \"$(openssl x509 -noout -enddate -in '" + cert +
                           "' | cut -d= -f2)\" +%s").c_str());
    }
};

TEST_F(ServeMetricsTest, TokenRulesOfTheMainAndTheMonitoringListener)
{
    std::string wrong = server.token;
    // Same length as the real token and different in one character only, whatever the first one
    // is: a leading 'a' becomes 'b', a leading 'f' becomes 'a'.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    struct Case {
        bool monitor;
        const char *method;
        const char *path;
        const char *token;  // "right", "wrong" or "" (none)
        int status;
    };
    const Case kCases[] = {
        // The main listener: /metrics as every API route, health without.
        {false, "GET", "/metrics", "", 401},
        {false, "GET", "/metrics", "wrong", 401},
        {false, "GET", "/metrics", "right", 200},
        {false, "GET", "/healthz", "", 200},
        {false, "GET", "/readyz", "", 200},
        {false, "POST", "/metrics", "right", 404},
        // The monitoring listener: three routes, no token, nothing else.
        {true, "GET", "/metrics", "", 200},
        {true, "GET", "/healthz", "", 200},
        {true, "GET", "/readyz", "", 200},
        {true, "HEAD", "/metrics", "", 200},
        {true, "POST", "/metrics", "", 404},
        {true, "GET", "/", "", 404},
        {true, "GET", "/ui/index.html", "", 404},
        {true, "GET", "/api", "right", 404},
        {true, "GET", "/api/status", "right", 404},
        {true, "GET", kSftpGet, "right", 404},
        {true, "POST", kSftpSet, "right", 404},
        {true, "GET", "/api/openapi.json", "right", 404},
        {true, "GET", "/metrics/", "", 404},
        {true, "GET", "/healthz/x", "", 404},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.monitor ? "monitoring " : "main ") + c.method + " " + c.path +
                     " token " + c.token);
        httplib::Headers headers;
        std::string token = std::string(c.token) == "right"   ? server.token
                            : std::string(c.token) == "wrong" ? wrong
                                                              : "";
        if (!token.empty()) {
            headers.emplace("Authorization", "Bearer " + token);
        }
        HttpReply reply;
        if (c.monitor) {
            reply = Monitor(c.method, c.path, headers);
        } else {
            std::vector<std::pair<std::string, std::string>> fields(headers.begin(), headers.end());
            reply = Send(c.method, c.path, "", fields, false);
        }
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // HEAD is left out because its reply carries no body to search.
        if (c.status == 200 && std::string(c.path) == "/metrics" && std::string(c.method) == "GET") {
            EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_NE(reply.body.find("qarn_http_requests_total"), std::string::npos);
        }
        // The refusal must not carry metric names either.
        if (c.status == 401) {
            EXPECT_EQ(reply.body.find("qarn_"), std::string::npos);
        }
    }
}

TEST_F(ServeMetricsTest, HealthAndReadinessRevealNothingMoreWithoutTheToken)
{
    for (bool monitor : {false, true}) {
        SCOPED_TRACE(monitor ? "monitoring listener" : "main listener");
        HttpReply health = monitor ? Monitor("GET", "/healthz") : Send("GET", "/healthz", "", {}, false);
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, "ok\n");
        HttpReply ready = monitor ? Monitor("GET", "/readyz") : Send("GET", "/readyz", "", {}, false);
        EXPECT_EQ(ready.status, 200);
        EXPECT_EQ(ready.body, "ready\n");
        EXPECT_EQ(ready.Header("Content-Type"), "text/plain; charset=utf-8");
        // A wrong token is no token.
        HttpReply guessed = Send("GET", "/readyz", "", {{"Authorization", "Bearer 00"}}, false);
        EXPECT_EQ(guessed.body, "ready\n");
    }
    // With the token: each check by name.
    HttpReply detailed = Send("GET", "/readyz", "", {});
    ASSERT_EQ(detailed.status, 200);
    Json::Value answer = ParseJson(detailed.body);
    EXPECT_TRUE(answer["data"]["ready"].asBool());
    // Stops the test here if the list is not exactly one long, since the next lines read element
    // 0.
    ASSERT_EQ(answer["data"]["checks"].size(), 1u) << detailed.body;
    EXPECT_EQ(answer["data"]["checks"][0]["check"].asString(), "stores");
    EXPECT_TRUE(answer["data"]["checks"][0]["ok"].asBool());
}

TEST_F(ServeMetricsTest, ReadinessFailsWhileAStoreCannotBeReadAndHealthStays)
{
    // Kept so that the store can be put back below.
    std::string services = ReadDeviceFile("/etc/services.conf");
    WriteDeviceFile("/etc/services.conf", "this is no store\n");
    // Asked straight after the write, with no restart between: readiness has to reflect the file
    // as it is now.
    HttpReply ready = Monitor("GET", "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "not ready\n");
    HttpReply detailed = Send("GET", "/readyz", "", {});
    EXPECT_EQ(detailed.status, 503);
    Json::Value answer = ParseJson(detailed.body);
    EXPECT_FALSE(answer["data"]["ready"].asBool());
    EXPECT_EQ(answer["data"]["checks"][0]["check"].asString(), "stores");
    EXPECT_FALSE(answer["data"]["checks"][0]["ok"].asBool());
    EXPECT_FALSE(answer["data"]["checks"][0]["message"].asString().empty());
    EXPECT_EQ(Monitor("GET", "/healthz").status, 200);
    // The scrape itself still has to answer 200 while the server is not ready; only the gauge
    // drops.
    EXPECT_EQ(Scrape()["qarn_ready"], 0);

    // A store of the settings that does not parse fails it too.
    WriteDeviceFile("/etc/services.conf", services);
    EXPECT_EQ(Monitor("GET", "/readyz").status, 200);
    EXPECT_EQ(Scrape()["qarn_ready"], 1);
    // Broken only after services.conf is restored and readiness is back, so this 503 can come from
    // sftp.conf alone.
    WriteDeviceFile("/etc/sftp.conf", "no key value\n");
    EXPECT_EQ(Monitor("GET", "/readyz").status, 503);
}

TEST_F(ServeMetricsTest, RequestsAreCountedByRouteTemplateStatusAndReason)
{
    // The baseline takes out whatever was counted before the test's own traffic.
    std::map<std::string, double> before = Scrape();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Get(kSftpGet).status, 200);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Send("GET", kSftpGet, "", {}, false).status, 401);
    }
    HttpReply written = Post(kSftpSet, R"({"enable":true,"portnum":2222})");
    ASSERT_EQ(written.status, 200);
    // The precondition fails with 412, which makes this the one write expected under "conflict".
    EXPECT_EQ(Send("POST", kSftpSet, R"({"enable":true,"portnum":2223})",
                   {{"If-Match", "\"00000000000000000000000000000000\""}})
                  .status,
              412);
    // Valid JSON, but an array and not an object: the one write expected under "refused".
    EXPECT_EQ(Post(kSftpSet, "[1]").status, 400);
    // A request whose transfer coding does not end in chunked has no length the server can
    // determine, hence the refusal counted under "framing".
    EXPECT_EQ(Raw("GET /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n").status, 400);
    EXPECT_EQ(Get("/api/No.Such/1/get").status, 404);
    std::map<std::string, double> after = Scrape();

    // A series missing from a scrape reads as 0 through operator[], so one that first appears
    // after the traffic still gives the right difference, and an expected 0 also holds for an
    // absent series.
    auto delta = [&](const std::string &series) { return after[series] - before[series]; };
    std::string get = std::string("route=\"") + kSftpGet + "\"";
    std::string set = std::string("route=\"") + kSftpSet + "\"";
    EXPECT_EQ(delta("qarn_http_requests_total{code=\"200\"," + get + "}"), 5);
    EXPECT_EQ(delta("qarn_http_requests_total{code=\"401\"," + get + "}"), 3);
    // The histogram has no code label, so answered and refused requests fall together: 5 with 200
    // plus 3 with 401 make 8. The +Inf bucket takes in every observation and must equal the count.
    EXPECT_EQ(delta("qarn_http_request_duration_seconds_count{" + get + "}"), 8);
    EXPECT_EQ(delta("qarn_http_request_duration_seconds_bucket{" + get + ",le=\"+Inf\"}"), 8);
    EXPECT_GT(delta("qarn_http_request_duration_seconds_sum{" + get + "}"), 0);
    EXPECT_EQ(delta("qarn_http_requests_total{code=\"412\"," + set + "}"), 1);
    // The unknown API name is folded into a fixed placeholder instead of appearing as its own
    // route.
    EXPECT_EQ(delta("qarn_http_requests_total{code=\"404\",route=\"/api/{other}\"}"), 1);
    EXPECT_EQ(delta("qarn_http_refused_requests_total{reason=\"token\"}"), 3);
    EXPECT_EQ(delta("qarn_http_refused_requests_total{reason=\"framing\"}"), 1);
    EXPECT_EQ(delta("qarn_http_refused_requests_total{reason=\"limits\"}"), 0);
    const std::string sftpApi = "api=\"QARN.Core.VizoVuvo.FTP.SFTP\"";
    EXPECT_EQ(delta("qarn_store_writes_total{" + sftpApi + ",result=\"success\"}"), 1);
    EXPECT_EQ(delta("qarn_store_writes_total{" + sftpApi + ",result=\"conflict\"}"), 1);
    EXPECT_EQ(delta("qarn_store_writes_total{" + sftpApi + ",result=\"refused\"}"), 1);
    EXPECT_EQ(delta("qarn_store_writes_total{" + sftpApi + ",result=\"error\"}"), 0);
    // Compared as it stands, not as a difference: an info series is constantly 1.
    EXPECT_EQ(after["qarn_build_info{version=\"" QARN_TEST_VERSION "\"}"], 1);
    EXPECT_EQ(after["qarn_live_mode"], 0);
}

TEST_F(ServeMetricsTest, OpenConnectionsAreCounted)
{
    // Connections that send nothing; holding them in the vector keeps them open until it is
    // cleared.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.emplace_back(new RawConnection(server.port));
        ASSERT_TRUE(idle.back()->Open());
    }
    // The scrape's own connection is the fourth; closed ones may still be
    // leaving, so the count is waited for (bounded).
    double open = 0;
    // At most 200 tries with 10 ms pauses, about two seconds of sleep, after which the check below
    // reports the last count seen.
    for (int i = 0; i < 200 && open != 4; ++i) {
        open = Scrape()["qarn_http_open_connections"];
        if (open != 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(open, 4);
    idle.clear();
    // The value left from the first wait is 4, so this loop scrapes at least once. Only the
    // scrape's own connection should remain.
    for (int i = 0; i < 200 && open != 1; ++i) {
        open = Scrape()["qarn_http_open_connections"];
        if (open != 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(open, 1);
}

TEST_F(ServeMetricsTest, NoTextOfARequestBecomesALabel)
{
    // One of each kind first, so that every status code the loop meets
    // has its series already.
    auto round = [&](int i) {
        std::string n = std::to_string(i);
        Get("/api/Made.Up" + n + "/1/get");
        Get("/api/bans/10.0.0." + n);
        // Puts the real token into the path, which gives the token search at the end something to
        // find if paths ever leaked into labels.
        Send("GET", "/nowhere-" + n + "-" + server.token, "", {}, false);
        Send("GET", "/ui/missing-" + n + ".js", "", {}, false);
        Post("/api/sessions/" + n + "/close", "");
        Get("/api/activity", {{"login", "user" + n}});
    };
    round(0);
    // Scraped once before the size is taken, so that any series scraping itself brings in is
    // already part of the baseline.
    Scrape();
    size_t series = Scrape().size();
    // 40 rounds of 6 requests, each with new text. A label taken from any of them would add
    // series, so an unchanged total also covers the session numbers, which are not searched for by
    // text.
    for (int i = 1; i <= 40; ++i) {
        round(i);
    }
    HttpReply reply = Monitor("GET", "/metrics");
    EXPECT_EQ(Samples(reply.body).size(), series);
    for (const char *text : {"Made.Up", "10.0.0.", "nowhere", "missing-", "user1"}) {
        EXPECT_EQ(reply.body.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(reply.body.find(server.token), std::string::npos);
}

TEST_F(ServeMetricsTest, PromtoolFindsNoProblemInEitherListenersText)
{
    // The calls up to the raw bytes only produce samples, so that promtool judges the text of a
    // server that has been used; their results are not checked.
    ImportDeviceCertificate(30);
    Get(kSftpGet);
    Post(kSftpSet, R"({"enable":true,"portnum":2222})");
    Send("GET", kSftpGet, "", {}, false);
    Raw(std::string(20000, 'A'));
    HttpReply main = Get("/metrics");
    ASSERT_EQ(main.status, 200);
    EXPECT_EQ(Promtool(main.body), "");
    EXPECT_EQ(Promtool(Monitor("GET", "/metrics").body), "");
}

// The device certificate's end of validity, in seconds, while one is
// imported; none after a reset (serve here speaks plain HTTP and made no
// certificate of its own).
TEST_F(ServeMetricsTest, CertificateExpiryWhileOneIsImported)
{
    const std::string device = "qarn_certificate_expiry_timestamp_seconds{certificate=\"device\"}";
    std::map<std::string, double> before = Scrape();
    // count is used because operator[] would insert the key and make a missing series look like 0.
    EXPECT_EQ(before.count(device), 0u);
    double notAfter = ImportDeviceCertificate(90);
    ASSERT_GT(notAfter, 0);
    std::map<std::string, double> after = Scrape();
    ASSERT_EQ(after.count(device), 1u);
    // Exact comparison works: whole seconds of this size fit a double without rounding, but the
    // server must print every digit.
    EXPECT_EQ(after[device], notAfter);
    ASSERT_EQ(Certificate("DELETE", ""), 200);
    std::map<std::string, double> reset = Scrape();
    EXPECT_EQ(reset.count(device), 0u);
    // Searches by the family's name, so an expiry series under another certificate label fails as
    // well.
    for (const auto &sample : reset) {
        EXPECT_EQ(sample.first.find("qarn_certificate_expiry"), std::string::npos) << sample.first;
    }
}

TEST_F(ServeMetricsTest, OpenMetricsWhenTheScraperAsksForIt)
{
    Get(kSftpGet);
    // As Prometheus asks: OpenMetrics first, the text format as a fallback.
    HttpReply reply = Monitor(
        "GET", "/metrics",
        {{"Accept", "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                    "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"),
              "application/openmetrics-text; version=1.0.0; charset=utf-8");
    // Guards the subtraction below, which would wrap around for a body shorter than the 6
    // characters of the end marker.
    ASSERT_GE(reply.body.size(), 6u);
    EXPECT_EQ(reply.body.substr(reply.body.size() - 6), "# EOF\n");
    // A counter's family has no _total; its samples do.
    EXPECT_NE(reply.body.find("# TYPE qarn_http_requests counter\n"), std::string::npos);
    EXPECT_NE(reply.body.find("qarn_http_requests_total{"), std::string::npos);
    // An info family follows the same pattern: it is declared as qarn_build, while its sample is
    // named qarn_build_info.
    EXPECT_NE(reply.body.find("# TYPE qarn_build info\n"), std::string::npos);
    // OpenMetrics writes bucket bounds as floating-point numbers, so a bound of 1 appears as 1.0.
    EXPECT_NE(reply.body.find("le=\"1.0\""), std::string::npos);
    EXPECT_EQ(reply.body.find("# TYPE qarn_http_requests_total"), std::string::npos);

    HttpReply text = Monitor("GET", "/metrics", {{"Accept", "text/plain;version=0.0.4"}});
    EXPECT_EQ(text.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // A quality of 0 means "not acceptable", so merely naming OpenMetrics in the header must not
    // select it; the text format is the answer.
    HttpReply refused = Monitor("GET", "/metrics", {{"Accept", "application/openmetrics-text;q=0"}});
    EXPECT_EQ(refused.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
