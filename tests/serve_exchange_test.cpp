// The parts of an exchange that a connection keeps from one request to the
// next: the head of each answer, written into the same buffer, and the
// request's fields and path, copied into the last request's. Each request
// of a kept-alive connection must be answered and logged as if it came on
// a connection of its own.
#include <fstream>
#include <sstream>

#include "serve/access_log.h"
#include "serve/http_exchange.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve.h"

namespace {

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct HeadRow {
    const char *name;
    int status;
    HttpFields fields;
    const char *contentType;
    const char *body;
    bool close;
    bool http10;
    bool headRequest;
    const char *head;  // the whole head expected
    bool bodyFollows;
};

const HeadRow kHeads[] = {
    {"a JSON answer kept alive", 200, {{"ETag", "\"ab\""}}, "application/json", "{}", false, false,
     false,
     "HTTP/1.1 200 OK\r\nETag: \"ab\"\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n",
     true},
    {"a refusal that closes", 401, {{"WWW-Authenticate", "Bearer"}}, "application/json", "{\"e\":1}",
     true, false, false,
     "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Type: application/json\r\n"
     "Connection: close\r\nContent-Length: 7\r\n\r\n",
     true},
    {"HEAD: the length of the body that is not sent", 200, {}, "text/plain", "hello", false, false,
     true, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", false},
    {"304 has no length and no body", 304, {{"ETag", "\"ab\""}}, "", "", false, false, false,
     "HTTP/1.1 304 Not Modified\r\nETag: \"ab\"\r\n\r\n", false},
    {"204 has no length and no body", 204, {}, "", "", false, false, false,
     "HTTP/1.1 204 No Content\r\n\r\n", false},
    {"an HTTP/1.0 client kept alive is told so", 200, {}, "", "ok", false, true, false,
     "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n", true},
    {"an HTTP/1.0 client that is left", 200, {}, "", "ok", true, true, false,
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n", true},
    {"a value that would end the head early is left out", 200,
     {{"X-A", "1\r\nSet-Cookie: session=stolen"}, {"X-B", "2"}, {"X-C", "a\nb"}, {"X-D", "a\0b"}},
     "", "", false, false, false, "HTTP/1.1 200 OK\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n", true},
    {"a name that is no token is left out", 200,
     {{"X Y", "1"}, {"", "2"}, {"X:Y", "3"}, {"X-Ok", "4"}}, "", "", false, false, false,
     "HTTP/1.1 200 OK\r\nX-Ok: 4\r\nContent-Length: 0\r\n\r\n", true},
    {"the framing fields are the head's own", 200,
     {{"Content-Length", "99"}, {"transfer-encoding", "chunked"}, {"Connection", "upgrade"},
      {"Content-Type", "text/html"}},
     "application/json", "{}", false, false, false,
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n", true},
};

TEST(ResponseHead, IsWrittenWholeIntoTheSameBufferEachTime)
{
    // One buffer for every row, as a connection keeps it: a longer head
    // before a shorter one leaves nothing of itself behind.
    std::string head = "left over from the last answer, longer than some heads below";
    for (const HeadRow &row : kHeads) {
        SCOPED_TRACE(row.name);
        HttpAnswer answer;
        answer.status = row.status;
        for (const auto &field : row.fields) {
            answer.headers.push_back(field);
        }
        // The NUL row: a value with a byte that a C string would end at.
        for (auto &field : answer.headers) {
            if (field.first == "X-D") {
                field.second = std::string("a\0b", 3);
            }
        }
        answer.contentType = row.contentType;
        answer.body = row.body;
        bool follows = http_connection::WriteResponseHead(answer, row.close, row.http10,
                                                          row.headRequest, head);
        EXPECT_EQ(head, row.head);
        EXPECT_EQ(follows, row.bodyFollows);
    }
}

TEST(AccessLine, AppendsToWhatTheLineHoldsAndShowsTenthsOfAMillisecond)
{
    AccessNote note;
    note.outcome = AccessNote::Outcome::HostError;
    note.code = 4040;
    const struct {
        double milliseconds;
        const char *shown;
    } kDurations[] = {
        {0, " 0.0 ms"},     {0.04, " 0.0 ms"},       {0.05, " 0.1 ms"},  {1.25, " 1.3 ms"},
        {9.96, " 10.0 ms"}, {1234.5, " 1234.5 ms"}, {-3, " 0.0 ms"},    {1e300, " 100000000000000.0 ms"},
    };
    for (const auto &row : kDurations) {
        SCOPED_TRACE(row.milliseconds);
        std::string line = "prefix: ";
        AppendAccessLine(line, "GET", "/x\"y", 404, note, row.milliseconds);
        EXPECT_EQ(line, std::string("prefix: access GET /x\\x22y 404 host 4040") + row.shown);
    }
}

class ServeKeptAlive : public ServeTest {};

const char kSftpGet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
const char kSecurityGet[] = "/api/QARN.Core.VizoVuvo.FTP.Security/1/get";

TEST_F(ServeKeptAlive, EachRequestIsAnsweredByItsOwnFieldsAndPath)
{
    WriteFile(webDir + "/app.js", "console.log(1);");
    StartServer();
    RawConnection client(server.port);
    ASSERT_TRUE(client.Open());
    auto request = [&](const std::string &target, const std::string &fields) {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
    };
    ASSERT_TRUE(client.Send(request("/ui/app.js", "")));
    std::string first = client.ReadAnswer(10);
    ASSERT_EQ(StatusOf(first), 200) << first;
    size_t tagAt = first.find("\r\nETag: ");
    ASSERT_NE(tagAt, std::string::npos) << first;
    const std::string tag = first.substr(tagAt + 8, first.find("\r\n", tagAt + 2) - tagAt - 8);
    const std::string token = "Authorization: Bearer " + server.token + "\r\n";
    struct Step {
        std::string bytes;
        int status;
        const char *inBody;     // a text of the answer's body
        const char *notInBody;  // one of another route's answer
    };
    const Step steps[] = {
        // More fields than any request after it, the tag among them.
        {request("/ui/app.js", "X-One: 1\r\nX-Two: 2\r\nIf-None-Match: " + tag + "\r\nX-Three: 3\r\n"),
         304, "", nullptr},
        // The same file without the tag: the whole file, not a 304 of the
        // last request's field.
        {request("/ui/app.js", ""), 200, "console.log(1);", nullptr},
        {request(kSftpGet, token), 200, "\"portnum\"", nullptr},
        // A path of another length, then the first one percent-encoded.
        {request(kSecurityGet, token), 200, "\"success\":true", "portnum"},
        {request("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/%67et", token), 200, "\"portnum\"", nullptr},
        // Without the token: the token of the request before is not taken.
        {request(kSftpGet, "X-Pad: " + std::string(100, 'p') + "\r\n"), 401, "4010", "portnum"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.bytes);
        ASSERT_TRUE(client.Send(step.bytes));
        // A 304 has no Content-Length: its head is the whole answer.
        std::string answer = step.status == 304 ? client.Read(10, "\r\n\r\n") : client.ReadAnswer(10);
        EXPECT_EQ(StatusOf(answer), step.status) << answer;
        size_t bodyAt = answer.find("\r\n\r\n");
        ASSERT_NE(bodyAt, std::string::npos) << answer;
        std::string body = answer.substr(bodyAt + 4);
        if (step.status == 304) {
            EXPECT_EQ(body, "");
            EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
        } else {
            EXPECT_NE(body.find(step.inBody), std::string::npos) << answer;
        }
        if (step.notInBody) {
            EXPECT_EQ(body.find(step.notInBody), std::string::npos) << body;
        }
    }
    // The refusal closes the connection once the client is done.
    client.EndWriting();
    bool closed = false;
    client.Read(10, "", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.Stop(), 0);
    std::vector<std::string> access;
    std::istringstream lines(server.Stderr());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("qarn-webapi: access ", 0) == 0) {
            access.push_back(line.substr(0, line.rfind(' ', line.size() - 4)));
        }
    }
    // One connection's lines come in its order.
    const std::vector<std::string> kExpected = {
        "qarn-webapi: access GET /ui/app.js 200",
        "qarn-webapi: access GET /ui/app.js 304",
        "qarn-webapi: access GET /ui/app.js 200",
        "qarn-webapi: access GET QARN.Core.VizoVuvo.FTP.SFTP 1 get 200 success",
        "qarn-webapi: access GET QARN.Core.VizoVuvo.FTP.Security 1 get 200 success",
        "qarn-webapi: access GET QARN.Core.VizoVuvo.FTP.SFTP 1 get 200 success",
        "qarn-webapi: access GET QARN.Core.VizoVuvo.FTP.SFTP 1 get 401 host 4010",
    };
    EXPECT_EQ(access, kExpected) << server.Stderr();
}

}  // namespace
