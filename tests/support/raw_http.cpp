/*
 * Drives an HTTP server over a plain loopback TCP socket and picks facts out of the raw text that
 * comes back. RawExchange is the one-shot path: connect, send, read, then append kRawClosed if the
 * server ended the stream. Tests that need several steps on one connection use RawConnection
 * directly. Its descriptor is the only shared state, and -1 makes sending fail and reading return
 * empty text at once. The readers at the end work on the returned string alone.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/device.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

const char kRawClosed[] = "<closed>";

RawConnection::RawConnection(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which is what Open() and the later calls test.
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RawConnection::Send(const std::string &bytes)
{
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // could end the test process.
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

void RawConnection::EndWriting()
{
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_WR);
    }
}

std::string RawConnection::Read(double seconds, const std::string &until, bool *closed)
{
    std::string text;
    if (closed) {
        *closed = false;
    }
    Clock::time_point start = Clock::now();
    while (fd_ >= 0 && SecondsSince(start) < seconds) {
        pollfd ready = {fd_, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop recheck the deadline, so a silent server
        // overruns it by about one slice at most.
        if (poll(&ready, 1, 50) <= 0) {
            continue;
        }
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        // A receive error, such as a reset, counts as a close just like an end of stream.
        if (n <= 0) {
            if (closed) {
                *closed = true;
            }
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
        // Searches the whole text, since the awaited part may arrive split over two chunks.
        if (!until.empty() && text.find(until) != std::string::npos) {
            break;
        }
    }
    return text;
}

std::string RawConnection::ReadAnswer(double seconds)
{
    std::string text;
    Clock::time_point start = Clock::now();
    while (fd_ >= 0 && SecondsSince(start) < seconds) {
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) {
            continue;
        }
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
        size_t end = text.find("\r\n\r\n");
        size_t length = text.find("Content-Length: ");
        // With the blank line at offset 60 and a length of 5, the answer is whole at 60 + 4 + 5 =
        // 69 bytes. Without a length in the head, reading goes on until close or timeout.
        if (end != std::string::npos && length != std::string::npos && length < end &&
            text.size() >= end + 4 + strtoul(text.c_str() + length + 16, nullptr, 10)) {
            break;
        }
    }
    return text;
}

std::string RawExchange(int port, const std::string &bytes, double seconds,
                        const std::string &until)
{
    RawConnection client(port);
    if (!client.Open()) {
        ADD_FAILURE() << "cannot connect";
        return "";
    }
    client.Send(bytes);
    bool closed = false;
    std::string text = client.Read(seconds, until, &closed);
    return closed ? text + kRawClosed : text;
}

int StatusOf(const std::string &text)
{
    return text.rfind("HTTP/1.1 ", 0) == 0 ? atoi(text.c_str() + 9) : 0;
}

int HostCodeOf(const std::string &text)
{
    size_t body = text.find("\r\n\r\n");
    if (body == std::string::npos) {
        return 0;
    }
    std::string rest = text.substr(body + 4);
    size_t marker = sizeof(kRawClosed) - 1;
    // The close marker is not part of the JSON, so it is cut off before parsing.
    if (rest.size() >= marker && rest.compare(rest.size() - marker, marker, kRawClosed) == 0) {
        rest.resize(rest.size() - marker);
    }
    return ParseJson(rest)["error"]["code"].asInt();
}

size_t Count(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}
