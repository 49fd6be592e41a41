// How the HTTP host delimits a request, on raw sockets: a body framed any
// way other than by a final chunked coding or by one Content-Length is
// refused with its host code and a closed connection, before anything
// reaches the module (no platform call, no file changed, the chroot rules
// intact); heads over the limit, folded fields, HTTP/1.0 keep-alive and
// Expect: 100-continue on a route that does not exist.
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "serve/framing.h"
#include "tests/support/serve.h"

namespace {

const char kChrootSave[] = "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save";
const char kChrootLoad[] = "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load";
const char kSftpGet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
const char kRules[] = "user:1025:/public/a\nuser:1025:/public/b\n";
// A save that would remove every chroot rule, were it run.
const char kWipe[] = "{\"rules\":[]}";

using Clock = std::chrono::steady_clock;

// Sends `bytes` on a new loopback connection and reads until the server
// closes it or `seconds` pass; with `until`, stops once the text holds it.
std::string Exchange(int port, const std::string &bytes, double seconds = 10,
                     const std::string &until = "")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        ADD_FAILURE() << "cannot connect";
        return "";
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    std::string text;
    Clock::time_point start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) {
            continue;
        }
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            text += "<closed>";
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
        if (!until.empty() && text.find(until) != std::string::npos) {
            break;
        }
    }
    close(fd);
    return text;
}

int StatusOf(const std::string &answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? atoi(answer.c_str() + 9) : 0;
}

int HostCodeOf(const std::string &answer)
{
    size_t body = answer.find("\r\n\r\n");
    size_t closed = answer.rfind("<closed>");
    if (body == std::string::npos) {
        return 0;
    }
    std::string text = answer.substr(body + 4, closed == std::string::npos
                                                   ? std::string::npos
                                                   : closed - body - 4);
    return ParseJson(text)["error"]["code"].asInt();
}

size_t Count(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The status lines in a connection's text.
size_t Answers(const std::string &text)
{
    size_t count = 0;
    for (char digit = '1'; digit <= '5'; ++digit) {
        count += Count(text, std::string("HTTP/1.1 ") + digit);
    }
    return count;
}

std::string Chunked(const std::string &body)
{
    char size[16];
    snprintf(size, sizeof(size), "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

class ServeFraming : public ServeTest {
protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        WriteDeviceFile("/etc/ftp_chroot.conf", kRules);
        journal = scratch + "/journal";
        StartServer({}, "QARN_SIM_JOURNAL=" + journal);
        before = FileSnapshot(root);
    }

    std::string Head(const std::string &method, const std::string &path,
                     const std::string &fields, const std::string &version = "HTTP/1.1") const
    {
        return method + " " + path + " " + version + "\r\nHost: x\r\nAuthorization: Bearer " +
               server.token + "\r\n" + fields;
    }

    std::string JournalText() const
    {
        std::ifstream in(journal);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // One answer, with Connection: close, the connection closed after it,
    // nothing of the request run: no platform call, no file changed.
    void ExpectRefusedAndClosed(const std::string &answer, int status, int code)
    {
        EXPECT_EQ(StatusOf(answer), status) << answer;
        EXPECT_EQ(HostCodeOf(answer), code) << answer;
        EXPECT_EQ(Answers(answer), 1u) << "a second answer: " << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("<closed>"), std::string::npos) << "the connection stayed open";
        EXPECT_EQ(JournalText(), "") << "a refused request reached the platform";
        EXPECT_EQ(FileSnapshot(root), before) << "a refused request changed a file";
        EXPECT_EQ(ReadDeviceFile("/etc/ftp_chroot.conf"), kRules);
    }

    // After a request that was meant to run: the state it left is the one
    // that the next refused request must leave alone.
    void TakeBaseline()
    {
        std::ofstream(journal, std::ios::trunc).flush();
        before = FileSnapshot(root);
    }

    std::string journal;
    std::map<std::string, std::string> before;
};

struct FramingRow {
    const char *name;
    const char *fields;  // the framing fields of a chunked save that would wipe the rules
    int status;
    int code;
};

const FramingRow kRefusedFramings[] = {
    {"gzip alone", "Transfer-Encoding: gzip\r\n", 400, 4007},
    {"identity", "Transfer-Encoding: identity\r\n", 400, 4007},
    {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", 400, 4007},
    {"an empty coding list", "Transfer-Encoding: \r\n", 400, 4007},
    {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400, 4007},
    {"chunked twice in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
     400, 4007},
    {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", 400, 4007},
    {"chunked with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 12\r\n", 400,
     4008},
    {"Content-Length before chunked", "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n", 400,
     4008},
    {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501, 5010},
    {"an unknown coding then chunked", "Transfer-Encoding: x-squash , chunked\r\n", 501, 5010},
    {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
     501, 5010},
    {"a folded Transfer-Encoding", "Transfer-Encoding:\r\n chunked\r\n", 400, 4009},
    {"a folded other field", "Transfer-Encoding: chunked\r\nX-Note: one\r\n\ttwo\r\n", 400, 4009},
};

TEST_F(ServeFraming, BodiesFramedOtherThanByChunkedOrLengthAreRefusedAndNothingRuns)
{
    for (const FramingRow &row : kRefusedFramings) {
        SCOPED_TRACE(row.name);
        std::string answer = Exchange(
            server.port, Head("POST", kChrootSave, row.fields) + "\r\n" + Chunked(kWipe));
        ExpectRefusedAndClosed(answer, row.status, row.code);
    }
    // The HTTP/1.0 request with Transfer-Encoding, and a plain one after a
    // smuggled body that the server must not take as a second request.
    std::string answer = Exchange(
        server.port,
        Head("POST", kChrootSave, "Transfer-Encoding: chunked\r\n", "HTTP/1.0") + "\r\n" +
            Chunked(kWipe));
    ExpectRefusedAndClosed(answer, 400, 4007);
    answer = Exchange(server.port, Head("POST", kChrootSave, "Transfer-Encoding: gzip\r\n") +
                                       "\r\n" + Head("POST", kChrootSave, "Content-Length: 12\r\n") +
                                       "\r\n" + kWipe);
    ExpectRefusedAndClosed(answer, 400, 4007);
}

TEST_F(ServeFraming, ChunkedAloneAndContentLengthFrameTheBody)
{
    // Coding names are case-insensitive; the save runs with the body sent.
    const std::string kSave = "{\"rules\":[{\"type\":\"user\",\"name\":\"alice\",\"path\":\"/c\"}]}";
    std::string answer = Exchange(
        server.port, Head("POST", kChrootSave, "Transfer-Encoding:  Chunked \r\nConnection: close\r\n") +
                         "\r\n" + Chunked(kSave));
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << answer;
    EXPECT_EQ(ReadDeviceFile("/etc/ftp_chroot.conf"), "user:1025:/c\n");
    answer = Exchange(server.port,
                      Head("POST", kChrootSave,
                           "Content-Length: " + std::to_string(sizeof(kWipe) - 1) +
                               "\r\nConnection: close\r\n") +
                          "\r\n" + kWipe);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(ReadDeviceFile("/etc/ftp_chroot.conf"), "");
}

TEST_F(ServeFraming, TheHeadLimitIsTheWholeHeadAndBlankLinesBeforeItAreSkipped)
{
    // The head with its last empty line: 16 KiB passes, one byte more not.
    std::string start = Head("GET", kSftpGet, "Connection: close\r\nX-Pad: ");
    const size_t kLimit = 16 * 1024;
    std::string fits = start + std::string(kLimit - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), kLimit);
    std::string answer = Exchange(server.port, fits);
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 200);
    TakeBaseline();
    std::string over = start + std::string(kLimit - start.size() - 3, 'p') + "\r\n\r\n";
    answer = Exchange(server.port, over);
    ExpectRefusedAndClosed(answer, 431, 4310);
    // A long request line and a long field, each under the limit alone.
    std::string longLine = "GET " + std::string(kSftpGet) + "?x=" + std::string(10000, 'a') +
                           " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(10000, 'b') + "\r\n\r\n";
    answer = Exchange(server.port, longLine);
    ExpectRefusedAndClosed(answer, 431, 4310);
    // A head with no end, sent without pause, is refused once over the limit.
    answer = Exchange(server.port, start + std::string(64 * 1024, 'p'));
    ExpectRefusedAndClosed(answer, 431, 4310);

    answer = Exchange(server.port, "\r\n\r\n" + Head("GET", kSftpGet, "Connection: close\r\n") + "\r\n");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
}

TEST_F(ServeFraming, AnHttp10ClientIsToldTheConnectionStaysOpen)
{
    std::string get = Head("GET", kSftpGet, "Connection: keep-alive\r\n", "HTTP/1.0") + "\r\n";
    std::string answer = Exchange(server.port, get + get, 10, "\"portnum\"");
    ASSERT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
    // Both requests are answered on the one connection.
    answer = Exchange(server.port, get + Head("GET", kSftpGet, "", "HTTP/1.0") + "\r\n");
    EXPECT_EQ(Count(answer, "HTTP/1.1 200"), 2u) << answer;
    EXPECT_NE(answer.find("<closed>"), std::string::npos);
    // Without keep-alive an HTTP/1.0 request is answered and closed.
    answer = Exchange(server.port, Head("GET", kSftpGet, "", "HTTP/1.0") + "\r\n" + get);
    EXPECT_EQ(Count(answer, "HTTP/1.1 200"), 1u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
}

TEST_F(ServeFraming, ExpectContinueOnlyWhereTheBodyWillBeRead)
{
    const std::string kExpect = "Expect: 100-continue\r\nContent-Length: 12\r\n";
    const char *kNoRoutes[] = {"/api/No.Such.Api/1/set", "/api/QARN.Core.VizoVuvo.FTP.SFTP/9/set",
                               "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/nothing", "/ui/index.html"};
    for (const char *path : kNoRoutes) {
        SCOPED_TRACE(path);
        // The body is never sent: the answer must come without it.
        std::string answer = Exchange(server.port, Head("POST", path, kExpect) + "\r\n", 10,
                                      "<closed>");
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
        EXPECT_EQ(StatusOf(answer), 404) << answer;
    }
    std::string answer = Exchange(server.port,
                                  Head("POST", "/api/QARN.Core.VizoVuvo.FTP.SFTP/x/set", kExpect) +
                                      "\r\n", 10, "<closed>");
    EXPECT_EQ(HostCodeOf(answer), 4003) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    // A row that exists gets its 100 Continue.
    answer = Exchange(server.port, Head("POST", kChrootSave, kExpect) + "\r\n", 10, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << answer;
}

// The head's end, found in a buffer that grows a byte at a time as in one
// piece, for every kind of empty line.
TEST(HeadLength, FindsTheEmptyLineHoweverTheHeadArrives)
{
    const std::pair<std::string, size_t> kHeads[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nNEXT", 27},
        {"GET / HTTP/1.1\nHost: x\n\nNEXT", 24},
        {"GET / HTTP/1.1\r\nHost: x\n\r\nNEXT", 26},
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
    };
    for (const auto &head : kHeads) {
        SCOPED_TRACE(head.first);
        size_t scanned = 0;
        EXPECT_EQ(HeadLength(head.first.data(), head.first.size(), scanned), head.second);
        size_t found = 0;
        scanned = 0;
        for (size_t size = 1; size <= head.first.size() && found == 0; ++size) {
            found = HeadLength(head.first.data(), size, scanned);
        }
        EXPECT_EQ(found, head.second);
    }
    EXPECT_EQ(LeadingBlankLines("\r\n\n\r\nGET", 8), 5u);
    EXPECT_EQ(LeadingBlankLines("\r", 1), 0u);
}

}  // namespace
