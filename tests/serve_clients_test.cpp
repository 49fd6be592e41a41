// The HTTP host under real and hostile clients, on raw sockets where a
// client library would hide the fault: bodies that never wholly arrive,
// requests without body framing, pipelining, slow and idle connections,
// bodies over the cap sent without waiting, heads that do not parse.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tests/support/raw_http.h"
#include "tests/support/serve.h"

namespace {

const char kSftpSet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set";
const char kSftpGet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
const char kFtpSet[] = "/api/QARN.Core.VizoVuvo.FTP/3/set";
// The cap test below expects this route to take bodies up to 32 MiB, where kSftpSet stops at 1
// MiB, so the two are not interchangeable there.
const char kChrootSave[] = "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save";

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot bend the
// limits checked against it.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServeClients : public ServeTest {
protected:
    // The journal path has to be set before the server starts, since it is handed over in the
    // server's environment; JournalText reads the same path back.
    void Start(const std::vector<std::string> &arguments = {})
    {
        journal = scratch + "/journal";
        StartServer(arguments, "QARN_SIM_JOURNAL=" + journal);
    }

    // The head is left open: `fields` carries its own line ends, and the caller adds the blank
    // line that closes it. Passing just "\r\n" gives a complete head with no further fields. The
    // token is read from `server` at the call, so Start comes first.
    std::string Head(const std::string &method, const std::string &path,
                     const std::string &fields = "") const
    {
        return method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
               server.token + "\r\n" + fields;
    }

    // A journal that was never created reads as empty text, the same as an empty one, because a
    // stream that failed to open yields no characters.
    std::string JournalText() const
    {
        std::ifstream in(journal);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string journal;
};

TEST_F(ServeClients, BodiesThatDoNotWhollyArriveNeverReachTheModule)
{
    // The stalled cases send nothing more and do not end their side, so it is this timeout that
    // must end the wait, well before the 5 given to Read.
    Start({"--body-timeout", "0.5"});
    // Taken once the server is up, so that files made during its start do not count as
    // differences.
    auto before = FileSnapshot(root);
    // Each body breaks its framing at a different point. The short one brings 15 of 40 bytes. The
    // stalled chunk has its 5 data bytes but neither the line end after them nor a last chunk.
    // With size 1, "{" is the data and "}" stands where the line end belongs. The last case is a
    // whole chunk with no zero-size chunk after it.
    const struct {
        const char *what;
        std::string framing;
        std::string body;
        bool endWriting;  // else the client stalls
    } kBodies[] = {
        {"missing", "Content-Length: 40\r\n", "", true},
        {"short", "Content-Length: 40\r\n", "{\"enable\":true,", true},
        {"stalled", "Content-Length: 40\r\n", "{\"enable\":true,", false},
        {"stalled chunks", "Transfer-Encoding: chunked\r\n", "5\r\n{\"ena", false},
        {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n", true},
        {"chunk longer than its size", "Transfer-Encoding: chunked\r\n", "1\r\n{}\r\n0\r\n\r\n",
         true},
        {"chunked without its end", "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n", true},
    };
    for (const char *route : {kChrootSave, kFtpSet, kSftpSet}) {
        for (const auto &c : kBodies) {
            SCOPED_TRACE(std::string(route) + ": " + c.what);
            RawConnection client(server.port);
            ASSERT_TRUE(client.Open());
            client.Send(Head("POST", route, c.framing + "\r\n") + c.body);
            if (c.endWriting) {
                client.EndWriting();
            }
            std::string answer = client.Read(5);
            EXPECT_EQ(StatusOf(answer), 400) << answer;
            EXPECT_EQ(HostCodeOf(answer), 4004) << answer;
        }
    }
    // One check after the loops covers all 21 requests, three routes with seven bodies.
    EXPECT_EQ(JournalText(), "") << "a partial request reached the platform";
    EXPECT_EQ(FileSnapshot(root), before);

    // Neither a length nor chunks: the body is empty, and the answer comes at once.
    Clock::time_point start = Clock::now();
    RawConnection client(server.port);
    client.Send(Head("POST", kSftpGet, "\r\n"));
    std::string answer = client.Read(5, "}}");
    // The limit lies below the 0.5 body timeout, so an answer given only after waiting out that
    // timeout would fail here.
    EXPECT_LT(SecondsSince(start), 0.3);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\"portnum\":22"), std::string::npos) << answer;
}

TEST_F(ServeClients, PipelinedRequestsAreAllAnsweredInOrder)
{
    Start();
    for (int count : {10, 100}) {
        SCOPED_TRACE(count);
        // The requests are joined and sent in one go before anything is read, which is what makes
        // them pipelined. Only the last asks for the connection to close, so the read without an
        // end mark can finish at the close.
        std::string requests;
        for (int i = 0; i < count; ++i) {
            // Alternating routes, so that the order shows in the answers.
            requests += Head("GET", i % 2 ? "/api" : kSftpGet,
                             i + 1 == count ? "Connection: close\r\n\r\n" : "\r\n");
        }
        RawConnection client(server.port);
        ASSERT_TRUE(client.Send(requests));
        std::string answers = client.Read(10);
        EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK\r\n"), static_cast<size_t>(count));
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            // Each search starts at the previous match and looks for the other route's key. The
            // keys must alternate `count` times over `count` answers, so a swapped pair runs out
            // of matches before the loop ends.
            at = answers.find(i % 2 ? "\"method\":" : "\"portnum\":", at);
            ASSERT_NE(at, std::string::npos) << "answer " << i << " out of order";
        }
    }
    server.Stop();
    EXPECT_EQ(server.Stderr().find(server.token), std::string::npos);
}

TEST_F(ServeClients, SlowAndIdleClientsDoNotStarveAFreshOne)
{
    Start();
    std::vector<std::unique_ptr<RawConnection>> held;
    // This holds 128 connections, half in an unfinished head and half idle. No limit is passed to
    // Start, so the host's defaults have to admit them all.
    for (int i = 0; i < 64; ++i) {
        // A head that never ends.
        held.emplace_back(new RawConnection(server.port));
        held.back()->Send("GET /api HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        // A kept-alive connection, idle after one answer.
        held.emplace_back(new RawConnection(server.port));
        held.back()->Send(Head("GET", kSftpGet, "\r\n"));
        EXPECT_EQ(StatusOf(held.back()->Read(5, "}}")), 200);
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Clock::time_point start = Clock::now();
        HttpReply reply = Get(kSftpGet);
        EXPECT_EQ(reply.status, 200);
        EXPECT_LT(SecondsSince(start), 1.0);
    }
    // Dropping all the held connections together, 64 of them in the middle of a head, must leave
    // the host still answering.
    held.clear();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(Get(kSftpGet).status, 200);
    }
}

TEST_F(ServeClients, ConnectionsOverTheLimitsAreAnsweredAndClosed)
{
    Start({"--max-connections-per-address", "4"});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.emplace_back(new RawConnection(server.port));
        held.back()->Send(Head("GET", kSftpGet, "\r\n"));
        // Waiting for the answer proves that the server has taken up this connection, so all four
        // count before the fifth one opens.
        EXPECT_EQ(StatusOf(held.back()->Read(5, "}}")), 200);
    }
    RawConnection refused(server.port);
    // Nothing was sent on this connection: the 503 has to come without a request.
    std::string answer = refused.Read(5);
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_EQ(HostCodeOf(answer), 5030);
    held.clear();
    // The count goes down with the connections (bounded wait for the close).
    int status = 0;
    // Up to 50 tries with 20 ms between them, about a second of sleeping; the first 200 ends the
    // loop.
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = Get(kSftpGet).status;
        usleep(20 * 1000);
    }
    EXPECT_EQ(status, 200);
}

TEST_F(ServeClients, BodiesOverTheCapSentWithoutWaitingGetTheir413)
{
    Start();
    const size_t kMiB = 1024 * 1024;
    // The lengths sit on both sides of each cap: exactly 1 MiB or 32 MiB passes, and one byte more
    // is refused.
    const struct {
        const char *path;
        size_t length;
        int status;
    } kCases[] = {
        {kSftpSet, kMiB, 200},           {kSftpSet, kMiB + 1, 413},
        {kSftpSet, 2 * kMiB, 413},       {kSftpSet, 16 * kMiB, 413},
        {kSftpSet, 64 * kMiB, 413},      {kChrootSave, 32 * kMiB, 200},
        {kChrootSave, 32 * kMiB + 1, 413}, {kChrootSave, 64 * kMiB, 413},
    };
    for (const auto &c : kCases) {
        std::string params = std::string(c.path) == kSftpSet ? R"({"enable":true,"portnum":2222})"
                                                             : R"({"rules":[]})";
        // Trailing spaces are valid after a JSON value, so the padded body still parses and its
        // length alone decides the result. The length must not be less than that of `params`, or
        // the subtraction wraps around.
        std::string body = params + std::string(c.length - params.size(), ' ');
        std::string request = Head("POST", c.path,
                                   "Content-Type: application/json\r\nContent-Length: " +
                                       std::to_string(c.length) + "\r\n\r\n") +
                              body;
        for (int trial = 0; trial < 2; ++trial) {
            SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.length) + " trial " +
                         std::to_string(trial));
            // As urllib does: the whole request first, then the answer.
            RawConnection client(server.port);
            ASSERT_TRUE(client.Send(request)) << "the connection was reset under the body";
            // An error answer ends by closing its inner error object and then itself, hence "}}".
            // For a success only the status is checked, so the first "}" is enough.
            std::string answer = client.Read(10, c.status == 200 ? "}" : "}}");
            EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 300);
            if (c.status == 413) {
                EXPECT_EQ(HostCodeOf(answer), 4130);
            }
        }
    }
}

TEST_F(ServeClients, HeadsThatDoNotParseAreLoggedEscapedAndCut)
{
    Start();
    // The first head has no request line and the second a field without a colon. The next two are
    // too long, once in the path and once in a field that stands before the token. The last starts
    // with bytes that form no method.
    const struct {
        std::string bytes;
        int status;
        int code;
    } kCases[] = {
        {"Authorization: Bearer " + server.token + "\r\n\r\n", 400, 4005},
        {"GET /api HTTP/1.1\r\nHost x\r\nAuthorization: Bearer " + server.token + "\r\n\r\n",
         400, 4005},
        {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 431, 4310},
        {"GET /api HTTP/1.1\r\nX-Big: " + std::string(20000, 'b') + "\r\nAuthorization: Bearer " +
             server.token + "\r\n\r\n",
         431, 4310},
        {"\x01\x7f\xc3\xa9 \"x\" HTTP/1.1\r\n\r\n", 400, 4005},
    };
    for (const auto &c : kCases) {
        RawConnection client(server.port);
        client.Send(c.bytes);
        std::string answer = client.Read(5);
        EXPECT_EQ(StatusOf(answer), c.status) << answer;
        EXPECT_EQ(HostCodeOf(answer), c.code);
    }
    server.Stop();
    std::string log = server.Stderr();
    EXPECT_EQ(log.find(server.token), std::string::npos) << log;
    // A log entry cut in the middle of the token would pass the search for the whole token, so its
    // first 32 characters are looked for as well.
    EXPECT_EQ(log.find(server.token.substr(0, 32)), std::string::npos) << log;
    EXPECT_NE(log.find("access unparsed \"Authorization:\\x20Bearer\\x20"), std::string::npos)
        << log;
    // This head is short enough to be logged whole: the space becomes \x20 and the quotes \x22, so
    // the only bare quotes are those around the entry.
    EXPECT_NE(log.find("access unparsed \"\\x01\\x7f\\xc3\\xa9\\x20\\x22x\\x22\\x20HTTP/1.1\" 400 "
                       "host 4005"),
              std::string::npos)
        << log;
}

TEST_F(ServeClients, EveryFieldOfTheAccessLineIsEscaped)
{
    Start();
    // The two requests differ only in the version: 1 followed by a quote is no number and gives
    // 400, while a plain 1 gets as far as the unknown API and gives 404.
    EXPECT_EQ(Get("/api/A%20B%01%C3%A9/1%22/get%5c").status, 400);
    EXPECT_EQ(Get("/api/A%20B%01%C3%A9/1/get%5c").status, 404);
    EXPECT_EQ(Send("GET", "/ui/x%20y%0a%C3%A9", "", {}, false).status, 404);
    // A token put into the path is not logged either.
    EXPECT_EQ(Send("GET", "/ui/" + server.token, "", {}, false).status, 404);
    EXPECT_EQ(Get("/api/X" + server.token + "Y/1/get").status, 404);
    server.Stop();
    std::string log = server.Stderr();
    EXPECT_EQ(log.find(server.token), std::string::npos) << log;
    EXPECT_NE(log.find("access GET /ui/[token] 404"), std::string::npos) << log;
    // The token is replaced where it stands inside a longer name, and the letters around it stay.
    EXPECT_NE(log.find("access GET X[token]Y 1 get 404 host 4040"), std::string::npos) << log;
    // Percent codes are decoded first and the result is then escaped for the log, so %20 in the
    // request appears as \x20 and %5c as \x5c.
    EXPECT_NE(log.find("access GET A\\x20B\\x01\\xc3\\xa9 1\\x22 get\\x5c 400 host 4003"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("access GET A\\x20B\\x01\\xc3\\xa9 1 get\\x5c 404 host 4040"),
              std::string::npos)
        << log;
    // A decoded %0a written raw would split the entry into two lines; escaped as \x0a it stays in
    // one.
    EXPECT_NE(log.find("access GET /ui/x\\x20y\\x0a\\xc3\\xa9 404"), std::string::npos) << log;
}

}  // namespace
