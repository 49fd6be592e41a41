// The HTTP test client for raw sockets, where a client library would hide
// the fault: a loopback connection that sends bytes as they are and reads
// what the server sends (bounded in time), and readers of an answer's text.
#pragma once

#include <cstddef>
#include <string>

// One client connection to 127.0.0.1:`port`, closed when it goes.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool Open() const { return fd_ >= 0; }
    // Sends all of `bytes`; false when the connection failed under them.
    bool Send(const std::string &bytes);
    // Ends the client's side (the server reads an end of stream).
    void EndWriting();
    // Reads until the server closes (`closed` set) or `seconds` pass, or,
    // with `until` set, until the text holds it.
    std::string Read(double seconds, const std::string &until = "", bool *closed = nullptr);
    // One whole answer whose body has a Content-Length, within `seconds`.
    std::string ReadAnswer(double seconds);

private:
    int fd_ = -1;
};

// The text that marks a close in RawExchange's result.
extern const char kRawClosed[];

// Sends `bytes` on a new connection and reads until the server closes it
// (then the text ends with kRawClosed) or `seconds` pass; with `until`,
// stops once the text holds it.
std::string RawExchange(int port, const std::string &bytes, double seconds = 10,
                        const std::string &until = "");

// The HTTP status of the answer at the start of `text` (0: none), and the
// host code in its JSON body (0: none).
int StatusOf(const std::string &text);
int HostCodeOf(const std::string &text);
// How often `part` occurs in `text`.
size_t Count(const std::string &text, const std::string &part);
