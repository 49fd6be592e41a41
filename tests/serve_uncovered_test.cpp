// The HTTP host's promises at their edges, on raw sockets: the token's
// exact form, parameter names, static paths, a module that never answers,
// the time a new connection gets for its first head, the total connection
// limit, Expect: 100-continue, and the device lock between the server's
// own readers and writers.
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

#include "host/device_lock.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve.h"

namespace {

// Most tests here write requests byte by byte through Connection, with ServeEdges building the
// text and StatusOf and HostCodeOf taking the answer apart. Reads on a connection have a time
// limit, so a silent server makes a test fail and not hang. Several tests work with timing or with
// connections held open, so the order of connecting, sending and reading matters in them. The last
// test starts no server and uses DeviceLock directly from two threads.
const char kSftpGet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
const char kSftpSet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set";

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    // The steady clock does not jump when the system time is set, so the limits below hold.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServeEdges : public ServeTest {
protected:
    // Each entry in fields must end with its own line break, since the blank line that closes the
    // head follows directly. The body's length is declared for POST.
    std::string Request(const std::string &method, const std::string &target,
                        const std::string &fields = "", const std::string &body = "") const
    {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + fields;
        if (method == "POST") {
            text += "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
        }
        return text + "\r\n" + body;
    }
    std::string Authorized(const std::string &method, const std::string &target,
                           const std::string &body = "") const
    {
        return Request(method, target, "Authorization: Bearer " + server.token + "\r\n", body);
    }
};

}  // namespace

// The token is the 64 digits after "Bearer ": the blanks that HTTP puts
// around a field value (spaces and tabs) are not part of it, anything else
// after the token is.
TEST_F(ServeEdges, OnlyTheExactTokenIsAccepted)
{
    StartServer();
    const struct {
        const char *name;
        std::string value;
        bool accepted;
    } kCases[] = {
        {"exact", "Bearer " + server.token, true},
        {"field blanks after", "Bearer " + server.token + " \t ", true},
        {"blank and more", "Bearer " + server.token + " x", false},
        {"blank and a digit", "Bearer " + server.token + "\t0", false},
        {"two tokens", "Bearer " + server.token + " " + server.token, false},
        {"no-break space after", "Bearer " + server.token + "\xc2\xa0", false},
        {"blank inside", "Bearer " + server.token.substr(0, 32) + " " + server.token.substr(32),
         false},
        {"form feed after", "Bearer " + server.token + "\f", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        RawConnection client(server.port);
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Send(Request("GET", kSftpGet, "Authorization: " + c.value + "\r\n")));
        std::string answer = client.ReadAnswer(10);
        if (c.accepted) {
            EXPECT_EQ(StatusOf(answer), 200) << answer;
        } else {
            EXPECT_NE(StatusOf(answer), 200) << answer;
            EXPECT_NE(StatusOf(answer), 0) << "no answer";
            EXPECT_EQ(answer.find("\"success\":true"), std::string::npos) << answer;
        }
    }
}

TEST_F(ServeEdges, AQueryParameterNeedsAName)
{
    StartServer();
    std::map<std::string, std::string> before = FileSnapshot(root);
    // Two of these put a valid setting beside the nameless one. If the server just dropped the
    // nameless one, the set route would write the rest, and the snapshot would show it.
    for (const char *query : {"?=5", "?enable=true&=2222", "?=&portnum=2222", "?enable=false&=&"}) {
        SCOPED_TRACE(query);
        for (const char *route : {kSftpGet, kSftpSet}) {
            HttpReply reply = Get(std::string(route) + query);
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), 4001) << reply.body;
        }
    }
    EXPECT_EQ(FileSnapshot(root), before);
    // Empty fields between ampersands carry no parameter at all.
    EXPECT_EQ(Get(std::string(kSftpGet) + "?&&").status, 200);
}

TEST_F(ServeEdges, AStaticPathWithABlankIsNotServed)
{
    {
        // The file with the blank does exist, so its 404 comes from the path. The plain one shows
        // that files in this directory are served at all.
        std::ofstream(webDir + "/a b.css") << "body {}\n";
        std::ofstream(webDir + "/plain.css") << "body {}\n";
    }
    StartServer();
    EXPECT_EQ(Send("GET", "/ui/plain.css", "", {}, false).status, 200);
    // The blanks stand inside, at the end and at the start, also as a plus sign and a tab. The
    // last path ends in an encoded zero byte, where a C string would stop and name the existing
    // plain.css.
    for (const char *path : {"/ui/a%20b.css", "/ui/a+b.css", "/ui/plain.css%20", "/ui/%20plain.css",
                             "/ui/plain.css%09", "/ui/plain.css%00"}) {
        SCOPED_TRACE(path);
        HttpReply reply = Send("GET", path, "", {}, false);
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_EQ(reply.body.find("body {}"), std::string::npos);
    }
}

TEST_F(ServeEdges, AModuleThatNeverAnswersIsAHostError)
{
    StartServer({"--module", QARN_SILENT_MODULE});
    for (const char *method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        RawConnection client(server.port);
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Send(Authorized(method, "/api/Test.Silent/1/get", "{}")));
        std::string answer = client.ReadAnswer(10);
        EXPECT_EQ(StatusOf(answer), 500) << answer;
        EXPECT_EQ(HostCodeOf(answer), 5000) << answer;
    }
    RawConnection client(server.port);
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.Send(Authorized("POST", "/api/Test.Silent/1/set", "{}")));
    std::string answer = client.ReadAnswer(10);
    EXPECT_EQ(StatusOf(answer), 500) << answer;
    EXPECT_EQ(HostCodeOf(answer), 5000) << answer;
}

// A new connection has the head limit for its first head, not the limit
// between requests: short where the idle limit is long, and long where the
// idle limit is short.
TEST_F(ServeEdges, TheFirstHeadOfAConnectionHasTheHeadLimit)
{
    StartServer({"--head-timeout", "1", "--idle-timeout", "60"});
    for (const char *start : {"", "GET /api HTTP/1.1\r\n"}) {
        SCOPED_TRACE(std::string("sent: ") + start);
        RawConnection client(server.port);
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Send(start));
        Clock::time_point began = Clock::now();
        bool closed = false;
        client.Read(20, "", &closed);
        EXPECT_TRUE(closed) << "still open after 20 s";
        EXPECT_LT(SecondsSince(began), 15);
    }
}

TEST_F(ServeEdges, TheFirstHeadIsNotCutAtTheIdleLimit)
{
    StartServer({"--head-timeout", "60", "--idle-timeout", "1"});
    RawConnection client(server.port);
    ASSERT_TRUE(client.Open());
    // Three idle limits without a byte: the head limit still holds.
    bool closed = false;
    client.Read(3, "", &closed);
    ASSERT_FALSE(closed) << "closed at the idle limit";
    ASSERT_TRUE(client.Send(Authorized("GET", "/api")));
    EXPECT_EQ(StatusOf(client.ReadAnswer(10)), 200);
}

TEST_F(ServeEdges, TheTotalConnectionLimitIsExact)
{
    const int kLimit = 3;
    StartServer({"--max-connections", std::to_string(kLimit), "--max-connections-per-address",
                 "100"});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < kLimit; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        held.push_back(std::make_unique<RawConnection>(server.port));
        ASSERT_TRUE(held.back()->Open());
        ASSERT_TRUE(held.back()->Send(Authorized("GET", "/api")));
        EXPECT_EQ(StatusOf(held.back()->ReadAnswer(10)), 200);
    }
    {
        RawConnection over(server.port);
        ASSERT_TRUE(over.Open());
        over.Send(Authorized("GET", "/api"));
        std::string answer = over.ReadAnswer(10);
        EXPECT_EQ(StatusOf(answer), 503) << answer;
        EXPECT_EQ(HostCodeOf(answer), 5030) << answer;
    }
    // One held connection goes: a new one gets in once the server saw it
    // go (bounded).
    held.front().reset();
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        RawConnection next(server.port);
        ASSERT_TRUE(next.Open());
        next.Send(Authorized("GET", "/api"));
        status = StatusOf(next.ReadAnswer(10));
        if (status != 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(status, 200);
}

TEST_F(ServeEdges, ExpectContinueGetsItsInterimAnswerBeforeTheBody)
{
    StartServer();
    const std::string body = R"({"enable":true,"portnum":2222})";
    RawConnection client(server.port);
    ASSERT_TRUE(client.Open());
    std::string head = Authorized("POST", kSftpSet, body);
    head = head.substr(0, head.size() - body.size() - 2) + "Expect: 100-continue\r\n\r\n";
    ASSERT_TRUE(client.Send(head));
    std::string interim = client.Read(10, "\r\n\r\n");
    ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "22");
    ASSERT_TRUE(client.Send(body));
    std::string answer = client.ReadAnswer(10);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "2222");
}

// Inside one process the device lock is a readers-writer lock: a writer
// waits for the readers of its own process, which share one flock with it
// and so are not held back by the file lock.
TEST_F(ServeEdges, AWriterWaitsForTheReadersOfItsOwnProcess)
{
    DeviceLock lock;
    std::string error;
    ASSERT_TRUE(lock.Open(error)) << error;
    // The argument tells the sides apart: false takes the lock as a reader, true as a writer.
    // Unlock must get the same value as its Lock.
    ASSERT_TRUE(lock.Lock(false));
    // Both threads use this flag, so it is atomic.
    std::atomic<bool> writing(false);
    std::thread writer([&] {
        if (lock.Lock(true)) {
            writing = true;
            lock.Unlock(true);
        }
    });
    // The writer gets no turn while the reader holds the lock.
    for (int i = 0; i < 30 && !writing; ++i) {
        // Gives the writer up to 30 times 10 ms, and stops early if it got the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This must not be an ASSERT: leaving the test with the thread still running would end the
    // whole process.
    EXPECT_FALSE(writing) << "a writer ran beside a reader";
    // The reader lets go before the join, or the writer would wait for the lock and the join for
    // the writer.
    lock.Unlock(false);
    writer.join();
    EXPECT_TRUE(writing);
}
