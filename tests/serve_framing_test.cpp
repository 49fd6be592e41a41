// How the HTTP host delimits a request, on raw sockets: a body framed any
// way other than by a final chunked coding or by one Content-Length is
// refused with its host code and a closed connection, before anything
// reaches the module (no platform call, no file changed, the chroot rules
// intact); heads over the limit, folded fields, HTTP/1.0 keep-alive and
// Expect: 100-continue on a route that does not exist.
#include <fstream>
#include <sstream>

#include "serve/framing.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve.h"

namespace {

const char kChrootSave[] = "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save";
const char kChrootLoad[] = "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load";
const char kSftpGet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
const char kRules[] = "user:1025:/public/a\nuser:1025:/public/b\n";
// A save that would remove every chroot rule, were it run.
const char kWipe[] = "{\"rules\":[]}";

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
        EXPECT_NE(answer.find(kRawClosed), std::string::npos) << "the connection stayed open";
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
    {"chunked with content-length in lower case",
     "Transfer-Encoding: chunked\r\ncontent-length: 12\r\n", 400, 4008},
    {"both names in lower case", "content-length: 12\r\ntransfer-encoding: chunked\r\n", 400,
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
        std::string answer = RawExchange(
            server.port, Head("POST", kChrootSave, row.fields) + "\r\n" + Chunked(kWipe));
        ExpectRefusedAndClosed(answer, row.status, row.code);
    }
    // The HTTP/1.0 request with Transfer-Encoding, and a plain one after a
    // smuggled body that the server must not take as a second request.
    std::string answer = RawExchange(
        server.port,
        Head("POST", kChrootSave, "Transfer-Encoding: chunked\r\n", "HTTP/1.0") + "\r\n" +
            Chunked(kWipe));
    ExpectRefusedAndClosed(answer, 400, 4007);
    answer = RawExchange(server.port, Head("POST", kChrootSave, "Transfer-Encoding: gzip\r\n") +
                                       "\r\n" + Head("POST", kChrootSave, "Content-Length: 12\r\n") +
                                       "\r\n" + kWipe);
    ExpectRefusedAndClosed(answer, 400, 4007);
}

TEST_F(ServeFraming, ChunkedAloneAndContentLengthFrameTheBody)
{
    // Coding names are case-insensitive; the save runs with the body sent.
    const std::string kSave = "{\"rules\":[{\"type\":\"user\",\"name\":\"alice\",\"path\":\"/c\"}]}";
    std::string answer = RawExchange(
        server.port, Head("POST", kChrootSave, "Transfer-Encoding:  Chunked \r\nConnection: close\r\n") +
                         "\r\n" + Chunked(kSave));
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << answer;
    EXPECT_EQ(ReadDeviceFile("/etc/ftp_chroot.conf"), "user:1025:/c\n");
    answer = RawExchange(server.port,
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
    std::string answer = RawExchange(server.port, fits);
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 200);
    TakeBaseline();
    std::string over = start + std::string(kLimit - start.size() - 3, 'p') + "\r\n\r\n";
    answer = RawExchange(server.port, over);
    ExpectRefusedAndClosed(answer, 431, 4310);
    // A long request line and a long field, each under the limit alone.
    std::string longLine = "GET " + std::string(kSftpGet) + "?x=" + std::string(10000, 'a') +
                           " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(10000, 'b') + "\r\n\r\n";
    answer = RawExchange(server.port, longLine);
    ExpectRefusedAndClosed(answer, 431, 4310);
    // A head with no end, sent without pause, is refused once over the limit.
    answer = RawExchange(server.port, start + std::string(64 * 1024, 'p'));
    ExpectRefusedAndClosed(answer, 431, 4310);

    answer = RawExchange(server.port, "\r\n\r\n" + Head("GET", kSftpGet, "Connection: close\r\n") + "\r\n");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
}

TEST_F(ServeFraming, AnHttp10ClientIsToldTheConnectionStaysOpen)
{
    std::string get = Head("GET", kSftpGet, "Connection: keep-alive\r\n", "HTTP/1.0") + "\r\n";
    std::string answer = RawExchange(server.port, get + get, 10, "\"portnum\"");
    ASSERT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
    // Both requests are answered on the one connection.
    answer = RawExchange(server.port, get + Head("GET", kSftpGet, "", "HTTP/1.0") + "\r\n");
    EXPECT_EQ(Count(answer, "HTTP/1.1 200"), 2u) << answer;
    EXPECT_NE(answer.find(kRawClosed), std::string::npos);
    // Without keep-alive an HTTP/1.0 request is answered and closed.
    answer = RawExchange(server.port, Head("GET", kSftpGet, "", "HTTP/1.0") + "\r\n" + get);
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
        std::string answer = RawExchange(server.port, Head("POST", path, kExpect) + "\r\n", 10,
                                      kRawClosed);
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
        EXPECT_EQ(StatusOf(answer), 404) << answer;
    }
    std::string answer = RawExchange(server.port,
                                  Head("POST", "/api/QARN.Core.VizoVuvo.FTP.SFTP/x/set", kExpect) +
                                      "\r\n", 10, kRawClosed);
    EXPECT_EQ(HostCodeOf(answer), 4003) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    // A row that exists gets its 100 Continue.
    answer = RawExchange(server.port, Head("POST", kChrootSave, kExpect) + "\r\n", 10, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << answer;
}

// One chunk of `data`, its size line carrying `extension` (";x=..." or "").
std::string Chunk(const std::string &data, const std::string &extension = "")
{
    char size[16];
    snprintf(size, sizeof(size), "%zx", data.size());
    return std::string(size) + extension + "\r\n" + data + "\r\n";
}

std::string Repeated(const std::string &part, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

// Past a limit anywhere in a chunked body (a chunk line, the trailer), the
// request gets its refusal and its connection is closed, nothing runs, and
// the server answers the next connection as before. The parser would hold
// each of these lines whole; a trailer field of 64 KiB is more than a
// field can hold.
TEST_F(ServeFraming, LimitsInsideAChunkedBodyAreRefusedAndTheServerAnswersOn)
{
    const size_t kKiB = 1024;
    const size_t kMiB = 1024 * kKiB;
    const char kSftpSet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set";
    const std::string kSet = "{\"enable\":true,\"portnum\":2222}";
    const struct {
        const char *name;
        const char *path;
        std::string fields;  // besides Transfer-Encoding: chunked
        std::string body;
        int status;
        int code;
    } kCases[] = {
        {"a trailer field of 64 KiB", kChrootSave, "",
         Chunk(kWipe) + "0\r\nX-Trailer: " + std::string(64 * kKiB, 'v') + "\r\n\r\n", 431, 4310},
        {"a trailer field name of 64 KiB", kChrootSave, "",
         Chunk(kWipe) + "0\r\n" + std::string(64 * kKiB, 'n') + ": v\r\n\r\n", 431, 4310},
        {"3000 small trailer fields", kChrootSave, "",
         Chunk(kWipe) + "0\r\n" + Repeated("X-T: v\r\n", 3000) + "\r\n", 431, 4310},
        {"a head and its trailer over the limit together", kChrootSave,
         "X-Pad: " + std::string(12 * kKiB, 'p') + "\r\n",
         Chunk(kWipe) + "0\r\nX-Trailer: " + std::string(5 * kKiB, 'v') + "\r\n\r\n", 431, 4310},
        {"a trailer that never ends", kChrootSave, "",
         Chunk(kWipe) + "0\r\nX-Trailer: " + std::string(kMiB, 'v'), 431, 4310},
        {"a chunk extension of 32 MiB", kChrootSave, "",
         Chunk(kWipe, ";x=" + std::string(32 * kMiB, 'e')) + "0\r\n\r\n", 413, 4130},
        {"an extension over the cap of a 1 MiB route", kSftpSet, "",
         Chunk(kSet, ";x=" + std::string(kMiB, 'e')) + "0\r\n\r\n", 413, 4130},
        {"an extension on the last chunk", kSftpSet, "",
         Chunk(kSet) + "0;x=" + std::string(2 * kMiB, 'e') + "\r\n\r\n", 413, 4130},
        {"the extensions of many chunks together", kSftpSet, "",
         Repeated(Chunk(" ", ";x=" + std::string(8 * kKiB, 'e')), 200) + Chunk(kSet) +
             "0\r\n\r\n",
         413, 4130},
        {"a chunk size over the cap", kChrootSave, "", "2000001\r\n" + std::string(64, ' '), 413,
         4130},
        {"a chunk size of sixteen hex digits", kChrootSave, "", "ffffffffffffffff\r\n", 413, 4130},
        {"a chunk size of seventeen hex digits", kChrootSave, "",
         "1" + std::string(16, '0') + "\r\n", 413, 4130},
        {"a chunk size line of leading zeros that never ends", kSftpSet, "",
         std::string(2 * kMiB, '0'), 413, 4130},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string answer = RawExchange(
            server.port, Head("POST", c.path, "Transfer-Encoding: chunked\r\n" + c.fields) +
                             "\r\n" + c.body);
        ExpectRefusedAndClosed(answer, c.status, c.code);
        EXPECT_EQ(ReadDeviceFile("/etc/sftp.conf").find("2222"), std::string::npos);
        std::string next =
            RawExchange(server.port, Head("GET", kSftpGet, "Connection: close\r\n") + "\r\n");
        ASSERT_EQ(StatusOf(next), 200) << "the server no longer answers: " << server.Stderr();
        TakeBaseline();
    }
    // Within the limits, a trailer and extensions are read and let be.
    std::string answer = RawExchange(
        server.port,
        Head("POST", kChrootSave, "Transfer-Encoding: chunked\r\nConnection: close\r\n") + "\r\n" +
            Chunk(kWipe, ";x=" + std::string(64 * kKiB, 'e')) + "0;end\r\nX-Trailer: " +
            std::string(8 * kKiB, 'v') + "\r\nX-Two: 2\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
    EXPECT_EQ(ReadDeviceFile("/etc/ftp_chroot.conf"), "");
}

// An HTTP/1.1 request names its host exactly once, and its lines end in
// CR LF: a request without Host, with two, or with a line that ends in a
// bare CR is refused at once (never left waiting for a line feed).
TEST_F(ServeFraming, AnHttp11RequestHasOneHostAndLinesThatEndInCrLf)
{
    const std::string kToken = "Authorization: Bearer " + server.token;
    const std::string kGet = std::string("GET ") + kSftpGet;
    const struct {
        const char *name;
        std::string request;
    } kCases[] = {
        {"no Host", kGet + " HTTP/1.1\r\n" + kToken + "\r\n\r\n"},
        {"two Host fields", Head("GET", kSftpGet, "Host: y\r\n") + "\r\n"},
        {"the same Host twice, in lower case", Head("GET", kSftpGet, "host: x\r\n") + "\r\n"},
        {"two Host fields in HTTP/1.0", Head("GET", kSftpGet, "Host: y\r\n", "HTTP/1.0") + "\r\n"},
        {"every line ending in a bare CR", kGet + " HTTP/1.1\rHost: x\r" + kToken + "\r\r"},
        {"a field line ending in a bare CR", Head("GET", kSftpGet, "X-Note: a\rX-Next: b\r\n") + "\r\n"},
        {"a request line ending in a bare CR", kGet + " HTTP/1.1\rHost: x"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // Well within the head's time limit (10 s).
        std::string answer = RawExchange(server.port, c.request, 5);
        ExpectRefusedAndClosed(answer, 400, 4005);
    }
    // HTTP/1.0 needs no Host.
    std::string answer = RawExchange(server.port, kGet + " HTTP/1.0\r\n" + kToken + "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
}

// The guard's counts of a chunked body, fed whole and a byte at a time.
TEST(ChunkedBodyGuard, CountsExtensionsWithTheDataAndTrailerFieldsApart)
{
    using Verdict = ChunkedBodyGuard::Verdict;
    const struct {
        std::string body;
        size_t cap;
        size_t trailerLimit;
        Verdict verdict;
    } kCases[] = {
        {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1", 5, 0, Verdict::Ended},
        {"6\r\n", 5, 0, Verdict::OverCap},
        {"5;a=b\r\nhello\r\n0\r\n\r\n", 9, 0, Verdict::Ended},
        {"5;a=b\r\nhello\r\n0\r\n\r\n", 8, 0, Verdict::OverCap},
        {"0;a=bcdef\r\n\r\n", 8, 0, Verdict::Ended},
        {"0;a=bcdefg\r\n\r\n", 8, 0, Verdict::OverCap},
        // The data may hold CR LF CR LF; the body goes on after it.
        {"5\r\na\r\n\r\n", 5, 0, Verdict::Going},
        {"0\r\nA: b\r\n\r\n", 0, 6, Verdict::Ended},
        {"0\r\nA: b\r\n\r\n", 0, 5, Verdict::TrailerTooLarge},
        // A bare LF or CR is a byte of the line, as the parser has it.
        {"0\r\nA: b\n\n\r\n\r\n", 0, 8, Verdict::Ended},
        {"0\r\nA: b\n\n\r\n\r\n", 0, 7, Verdict::TrailerTooLarge},
        {"0\r\n\r\r\n\r\n", 0, 3, Verdict::Ended},
        {"5;\n\n\r\nhello\r\n0\r\n\r\n", 8, 0, Verdict::Ended},
        {"5;\n\n\r\nhello\r\n0\r\n\r\n", 7, 0, Verdict::OverCap},
        // Leading zeros past sixteen digits count as the line's bytes.
        {"00000000000000000005\r\nhello\r\n0\r\n\r\n", 9, 0, Verdict::Ended},
        {"00000000000000000005\r\nhello\r\n0\r\n\r\n", 8, 0, Verdict::OverCap},
        {"1" + std::string(16, '0') + "\r\n", 32 * 1024 * 1024, 0, Verdict::OverCap},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.body);
        ChunkedBodyGuard whole(c.cap, c.trailerLimit);
        EXPECT_EQ(whole.Take(c.body.data(), c.body.size()), c.verdict);
        ChunkedBodyGuard bytes(c.cap, c.trailerLimit);
        Verdict verdict = Verdict::Going;
        for (size_t i = 0; i < c.body.size() && verdict == Verdict::Going; ++i) {
            verdict = bytes.Take(c.body.data() + i, 1);
        }
        EXPECT_EQ(verdict, c.verdict);
    }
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
    for (const std::string bare : {"GET / HTTP/1.1\rHost", "GET / HTTP/1.1\r\nA: b\r\r"}) {
        EXPECT_TRUE(HasBareCarriageReturn(bare.data(), bare.size())) << bare;
    }
    for (const std::string sound : {"GET / HTTP/1.1\r\nHost: x\r", "GET / HTTP/1.1\r\n\r\n"}) {
        EXPECT_FALSE(HasBareCarriageReturn(sound.data(), sound.size())) << sound;
    }
}

}  // namespace
