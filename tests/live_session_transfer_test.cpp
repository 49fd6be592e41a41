// A live FTP download read by the test itself, which knows to the byte what
// it has received: the session's listed bytes are what the client holds,
// not what the daemon read ahead of it; and a close resets the session's
// connections, so that a slow client stops receiving at once instead of
// draining what the daemon's kernel had buffered.
#include <json/reader.h>
#include <json/value.h>
#include <memory>
#include <poll.h>

#include "tests/support/live_fixture.h"

namespace livetest {
namespace {

constexpr long long kBigFile = 2LL * 1024 * 1024 * 1024;

// A socket, closed with its holder.
class Socket {
public:
    Socket() = default;
    ~Socket() { Reset(-1); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    void Reset(int fd)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Connects to 127.0.0.1:`port` within a bound; `receiveBuffer` (when set)
// is fixed before the connection, so the window never grows past it.
int ConnectLoopback(int port, int receiveBuffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    struct timeval bound = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A binary download over plain FTP in passive mode, read as the test asks.
class FtpDownload {
public:
    // Logs in as `login` ("user:password") and starts the download of `path`;
    // the error's words when it failed.
    std::string Start(int port, const std::string &login, const std::string &path)
    {
        control_.Reset(ConnectLoopback(port));
        if (control_.fd() < 0) {
            return "no control connection";
        }
        size_t colon = login.find(':');
        std::string reply;
        if (!Expect("", "220", reply) ||
            !Expect("USER " + login.substr(0, colon), "331", reply) ||
            !Expect("PASS " + login.substr(colon + 1), "230", reply) ||
            !Expect("TYPE I", "200", reply) || !Expect("PASV", "227", reply)) {
            return "refused: " + reply;
        }
        unsigned h1, h2, h3, h4, p1, p2;
        size_t open = reply.find('(');
        if (open == std::string::npos ||
            sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) !=
                6) {
            return "no passive address: " + reply;
        }
        // A small receive buffer: what the client's kernel can hold unread.
        data_.Reset(ConnectLoopback(static_cast<int>(p1 * 256 + p2), 32 * 1024));
        if (data_.fd() < 0) {
            return "no data connection";
        }
        if (!Expect("RETR " + path, "150", reply)) {
            return "refused: " + reply;
        }
        return "";
    }

    // Reads until `total` bytes came in all; false when the connection ended.
    bool ReadUntil(long long total)
    {
        char chunk[64 * 1024];
        while (received_ < total) {
            ssize_t n = recv(data_.fd(), chunk, sizeof(chunk), 0);
            if (n <= 0) {
                return false;
            }
            received_ += n;
        }
        return true;
    }

    // Reads at `bytesPerSecond` until the connection ends or `limitMs`
    // passes; the milliseconds until the end (-1: it did not end), with
    // whether it ended with a reset.
    long long ReadSlowlyToTheEnd(long long bytesPerSecond, long long limitMs, bool &reset)
    {
        auto start = std::chrono::steady_clock::now();
        long long got = 0;
        char chunk[4096];
        for (;;) {
            long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
            if (elapsed > limitMs) {
                return -1;
            }
            // The pace of a slow client: the next read waits until what it
            // read so far fits the rate.
            long long due = got * 1000 / bytesPerSecond - elapsed;
            if (due > 0) {
                poll(nullptr, 0, static_cast<int>(due));
                continue;
            }
            ssize_t n = recv(data_.fd(), chunk, sizeof(chunk), 0);
            if (n <= 0) {
                reset = n < 0 && errno == ECONNRESET;
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                    .count();
            }
            got += n;
            received_ += n;
        }
    }

    long long received() const { return received_; }

private:
    // Sends `command` (none when empty) and reads its final reply line.
    bool Expect(const std::string &command, const std::string &code, std::string &reply)
    {
        if (!command.empty()) {
            std::string line = command + "\r\n";
            if (send(control_.fd(), line.data(), line.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(line.size())) {
                reply = "the control connection failed";
                return false;
            }
        }
        // Bounded: a reply is a few lines.
        for (int lines = 0; lines < 64; ++lines) {
            std::string line;
            char c = 0;
            while (line.size() < 4096 && recv(control_.fd(), &c, 1, 0) == 1 && c != '\n') {
                line += c;
            }
            if (c != '\n') {
                reply = line.empty() ? "no reply" : line;
                return false;
            }
            // The last line of a reply: its code and a space.
            if (line.size() >= 4 && line[3] == ' ') {
                reply = line;
                return line.compare(0, 3, code) == 0;
            }
        }
        reply = "a reply without an end";
        return false;
    }

    Socket control_;
    Socket data_;
    long long received_ = 0;
};

class LiveSessionTransferTest : public LiveTest {
protected:
    void SetUp() override
    {
        LiveTest::SetUp();
        port_ = FreePorts(1);
        SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port_) + "}");
        std::string path = root + "/volume1/public/big.bin";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Read as zeros; takes no room.
        ASSERT_EQ(ftruncate(fd, kBigFile), 0);
        close(fd);
        chmod(path.c_str(), 0644);
    }

    Outcome Host(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {QARN_HOST_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"});
    }

    // alice's listed FTP session once it shows a transfer (bounded wait).
    Json::Value AlicesTransfer()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            Outcome run = Host({"sessions", "--json"});
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value value;
            std::string errors;
            if (run.status == 0 && reader->parse(run.output.data(),
                                                 run.output.data() + run.output.size(), &value,
                                                 &errors)) {
                for (const Json::Value &session : value["sessions"]) {
                    if (session["login"].asString() == "alice" &&
                        session["transfer"].isObject()) {
                        return session;
                    }
                }
            }
            usleep(50000);
        }
        return Json::Value();
    }

    int port_ = 0;
};

// While the client reads nothing, the daemon has read megabytes of the
// file ahead of it (its kernel's send buffer); the listing counts only what
// the client has received, and the share of the file that is.
TEST_F(LiveSessionTransferTest, TheListedBytesAreWhatTheClientReceived)
{
    FtpDownload download;
    ASSERT_EQ(download.Start(port_, kAlice, "/public/big.bin"), "");
    ASSERT_TRUE(download.ReadUntil(8LL * 1024 * 1024));
    // The client stops reading; what it holds unread is its small buffer.
    Json::Value session = AlicesTransfer();
    ASSERT_FALSE(session.isNull()) << "the download is not listed";
    const Json::Value &transfer = session["transfer"];
    long long listed = transfer["bytes"].asInt64();
    long long received = download.received();
    EXPECT_GE(listed, received);
    EXPECT_LE(listed - received, received / 20)
        << "listed " << listed << " bytes, the client has received " << received;
    EXPECT_EQ(transfer["measure"].asString(), "connection");
    EXPECT_EQ(transfer["size"].asInt64(), kBigFile);
    EXPECT_NEAR(transfer["percent"].asDouble(),
                static_cast<double>(listed) * 100.0 / static_cast<double>(kBigFile), 0.1);

    // More read, more listed.
    ASSERT_TRUE(download.ReadUntil(received + 4LL * 1024 * 1024));
    Json::Value later = AlicesTransfer();
    EXPECT_GE(later["transfer"]["bytes"].asInt64(), download.received());
    EXPECT_LE(later["transfer"]["bytes"].asInt64() - download.received(),
              download.received() / 20);
}

// A slow client whose session is closed stops receiving within a second:
// its connection is reset, and only what its own small buffer held still
// comes in. Repeated, as a close that races the session's end flaked once.
TEST_F(LiveSessionTransferTest, AClosedSlowDownloadStopsWithinASecond)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        FtpDownload download;
        ASSERT_EQ(download.Start(port_, kAlice, "/public/big.bin"), "");
        ASSERT_TRUE(download.ReadUntil(2LL * 1024 * 1024));
        Json::Value session = AlicesTransfer();
        ASSERT_FALSE(session.isNull()) << "the download is not listed";

        auto asked = std::chrono::steady_clock::now();
        Outcome closed = Host({"sessions", "--close", session["id"].asString()});
        ASSERT_EQ(closed.status, 0) << closed.output;
        bool reset = false;
        // 256 KB/s: what the daemon's kernel buffers takes many seconds.
        long long endMs = download.ReadSlowlyToTheEnd(256 * 1024, 10000, reset);
        long long sinceAsked = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - asked)
                                   .count();
        ASSERT_GE(endMs, 0) << "the client still received data 10 s after the close";
        EXPECT_LE(sinceAsked, 1000) << "the client's data stopped only after " << sinceAsked
                                    << " ms";
        EXPECT_TRUE(reset) << "the connection ended without a reset";

        // The row leaves the listing once the process is gone (bounded).
        bool gone = false;
        for (int attempt = 0; attempt < 100 && !gone; ++attempt) {
            Outcome list = Host({"sessions", "--json"});
            gone = list.status == 0 && !Contains(list.output, "\"id\":\"" +
                                                                  session["id"].asString() + "\"");
            if (!gone) {
                usleep(50000);
            }
        }
        EXPECT_TRUE(gone) << "the closed session is still listed";
    }
}

}  // namespace
}  // namespace livetest
