// The monitoring routes (/metrics, /healthz, /readyz) as the API document
// describes them: each answer's status, media type and, for JSON, its body
// match the document, ready or not, with the token and without.
#include <cstdio>
#include <fstream>

#include <json/json.h>

#include "tests/support/serve.h"

namespace {

// Escapes the text as one JSON string literal. A line break within it becomes \n, so a metrics
// body of several lines still fits on one line of the answers file.
std::string JsonString(const std::string &text)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, Json::Value(text));
}

// Keeps the requested path beside its reply, since DocumentFindings writes both into one record.
struct Answered {
    std::string path;
    HttpReply reply;
};

class ServeMonitoringDocumentTest : public ServeTest {
protected:
    void SetUp() override
    {
        // The server is up before a test body runs, so MonitoringAnswers can read server.token.
        ServeTest::SetUp();
        StartServer();
    }

    // check_answers.py's findings on `answers`; empty when all match.
    std::string DocumentFindings(const std::vector<Answered> &answers)
    {
        // A second call in the same test overwrites the first call's answers.
        std::string file = scratch + "/monitoring-answers.jsonl";
        {
            // The inner block closes the stream, which flushes the records to disk before the
            // script reads them.
            std::ofstream out(file);
            for (const Answered &answer : answers) {
                out << "{\"method\":\"GET\",\"path\":" << JsonString(answer.path)
                    << ",\"status\":" << answer.reply.status
                    << ",\"content_type\":" << JsonString(answer.reply.Header("content-type"))
                    << ",\"body\":" << JsonString(answer.reply.body) << "}\n";
            }
        }
        // Single quotes keep each path one shell argument, and 2>&1 brings a Python traceback into
        // the report.
        std::string command = std::string("/usr/bin/python3 '") + QARN_SOURCE_DIR +
                              "/tests/support/check_answers.py' '" + QARN_SOURCE_DIR +
                              "/serve/openapi.json' '" + file + "' 2>&1";
        std::string report;
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) {
            return "check_answers.py did not run";
        }
        char chunk[4096];
        size_t n;
        // Reads up to the end of the output before pclose, so the script can't block on a full
        // pipe.
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            report.append(chunk, n);
        }
        int status = pclose(pipe);
        // The exit status decides, not the output: status 0 gives "" whatever was printed, and a
        // silent failure gets a fixed text so that it can't pass for a match.
        return status == 0 ? "" : report.empty() ? "check_answers.py failed" : report;
    }

    std::vector<Answered> MonitoringAnswers()
    {
        std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + server.token};
        std::pair<std::string, std::string> openMetrics{
            "Accept", "application/openmetrics-text; version=1.0.0,text/plain;q=0.5"};
        // The tests pick answers by position, so the order matters: 2 is /metrics without the
        // token, 4 and 5 are /readyz without and with it.
        return {
            {"/metrics", Send("GET", "/metrics", "", {bearer}, false)},
            {"/metrics", Send("GET", "/metrics", "", {bearer, openMetrics}, false)},
            {"/metrics", Send("GET", "/metrics", "", {}, false)},
            {"/healthz", Send("GET", "/healthz", "", {}, false)},
            {"/readyz", Send("GET", "/readyz", "", {}, false)},
            {"/readyz", Send("GET", "/readyz", "", {bearer}, false)},
        };
    }
};

TEST_F(ServeMonitoringDocumentTest, AnswersReadyAndNotReadyMatchTheDocument)
{
    std::vector<Answered> ready = MonitoringAnswers();
    // One status per entry of MonitoringAnswers, in its order; a request added there needs one
    // here too.
    const int kReadyStatus[] = {200, 200, 401, 200, 200, 200};
    for (size_t i = 0; i < ready.size(); ++i) {
        EXPECT_EQ(ready[i].reply.status, kReadyStatus[i]) << ready[i].path << " " << i;
    }
    EXPECT_EQ(DocumentFindings(ready), "");

    // A defence policy that does not parse: the device is not ready.
    std::ofstream(root + "/etc/defence.conf") << "max_failures=\"many\"\n";
    // The server isn't restarted, so /readyz has to notice the changed file while running.
    std::vector<Answered> notReady = MonitoringAnswers();
    EXPECT_EQ(notReady[4].reply.status, 503);
    EXPECT_EQ(notReady[5].reply.status, 503);
    EXPECT_EQ(DocumentFindings(notReady), "");
}

// The check sees a media type or a status that the document does not give.
TEST_F(ServeMonitoringDocumentTest, TheCheckFindsAnAnswerTheDocumentDoesNotGive)
{
    HttpReply health = Send("GET", "/healthz", "", {}, false);
    // Both copies start from a good answer, so the one field changed in each is what the check
    // must find.
    ASSERT_EQ(health.status, 200);
    HttpReply asHtml = health;
    asHtml.headers["content-type"] = "text/html";
    HttpReply asTeapot = health;
    asTeapot.status = 418;
    for (const HttpReply &wrong : {asHtml, asTeapot}) {
        // Each wrong answer is checked alone, so a finding on one can't cover for a miss on the
        // other.
        EXPECT_NE(DocumentFindings({{"/healthz", wrong}}), "");
    }
}

}  // namespace
