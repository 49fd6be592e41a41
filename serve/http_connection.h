// One connection of the HTTP host, from its first byte to its close: the
// head and its framing, the body and idle time limits, the answer on the
// event thread or the hand-over of a whole request to the workers, the
// answer, and the lingering close (serve/http_server.h tells the rules).
// With the server's shared state (HttpServer::Impl) it is private to
// serve/http_server.cpp; the session's code is in serve/http_connection.cpp,
// built there for the two streams the server speaks (plain TCP and TLS).
#pragma once

#include "serve/framing.h"
#include "serve/http_server.h"
#include "serve/tls_context.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace http_connection {

// Lets the server hold plain and TLS sessions in one map, as Session is a separate type for each
// stream.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Closes the connection when it waits for a request (its next one, or
    // the rest of a head); a request whose head arrived is answered.
    virtual void StopIfWaiting() = 0;
};

}  // namespace http_connection

struct HttpServer::Impl {
    Impl(const Router &routes, const HttpLimits &connectionLimits)
        : router(routes), limits(connectionLimits), acceptor(ioc), retryTimer(ioc)
    {
    }

    void Accept();
    // Runs the event loop on this thread until the server stops.
    void RunEvents();
    void OnAccept(const beast::error_code &error, tcp::socket socket);
    template <class Stream> void StartSession(Stream stream, const std::string &address);
    void Leave(http_connection::SessionBase *session, const std::string &address, bool admitted);

    const Router &router;
    const HttpLimits limits;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    std::unique_ptr<TlsContexts> tls;  // HTTPS: the context of each new connection
    // Null until Run creates the pool, before the first accept.
    std::unique_ptr<net::thread_pool> workers;
    // Atomic because it is set on one event thread and read by sessions on others without the
    // mutex.
    std::atomic<bool> stopping{false};

    std::mutex mutex;  // guards the members below
    // Counts admitted connections, and an address leaves the map when its count falls to 0, so the
    // map does not grow with every address ever seen.
    std::map<std::string, int> perAddress;
    int total = 0;
    // Holds refused sessions as well as admitted ones. The pointers are weak, so that the map does
    // not keep a finished session alive.
    std::map<http_connection::SessionBase *, std::weak_ptr<http_connection::SessionBase>> sessions;
};

namespace http_connection {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = !std::is_same<Stream, tcp::socket>::value;

    Session(HttpServer::Impl &server, Stream stream, const std::string &address, bool admitted);
    ~Session() override;

    // Reads requests until the connection closes (after the TLS handshake
    // when the stream is TLS).
    void Start();
    void StopIfWaiting() override;

private:
    tcp::socket &Socket() { return beast::get_lowest_layer(stream_); }

    // The time limits of the pending operations (see the .cpp).
    void Arm(Clock::time_point when);
    void StartTimer(Clock::time_point when);
    // No limit for now (the pending wait, if any, ends unused).
    void Disarm() { armed_ = false; }
    void StopTimer();

    // Runs one step; an exception ends the request (see the .cpp).
    template <class Step> void Guarded(Step &&step);
    void Fault(const char *what);

    // The steps of one request, in order.
    void Begin();
    void ReadRequest();
    void ReadHeadBytes(bool firstOfKeptAlive);
    void TakeHead();
    std::string FirstLine() const;
    void OnHead(size_t headLength);
    void ReadBody();
    void TakeBody();
    void ReadBodyBytes();
    void OnBody(beast::error_code error);
    void Dispatch();
    void Respond(HttpAnswer answer, bool close);
    void OnWritten(beast::error_code error);
    // An answer whose body is made while it is sent: one piece at a time
    // on a worker, written before the next is asked for.
    void RespondStreamed(HttpAnswer answer, bool close);
    void MakePiece();
    void WritePiece(std::string piece, bool ok, bool last);
    void OnPieceWritten(beast::error_code error);
    void ResetNow();
    void Linger();
    void LingerRead();
    void CloseNow();

    HttpServer::Impl &server_;
    Stream stream_;
    net::steady_timer timer_;
    unsigned long timerGeneration_ = 0;
    bool timerPending_ = false;
    bool armed_ = false;
    Clock::time_point timerAt_;  // when the pending wait ends
    Clock::time_point limit_;    // the limit of the current step
    bool timedOut_ = false;
    std::string address_;
    bool admitted_;

    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest head_;
    bool keepAlive_ = false;
    bool http10_ = false;
    size_t scanned_ = 0;
    bool waiting_ = false;
    size_t headLength_ = 0;
    size_t cap_ = 0;
    std::optional<ChunkedBodyGuard> guard_;  // of a chunked body
    size_t guarded_ = 0;  // bytes at the buffer's start that the guard saw
    // What an exception would end: the reading of a head or a body, or the
    // answer; and whether an answer is being written.
    enum class Phase { Head, Body, Answer } phase_ = Phase::Head;
    bool writing_ = false;
    Clock::time_point deadline_;
    Clock::time_point started_;
    unsigned long served_ = 0;

    // The answer being written: its head (kept between requests, so that
    // a small answer costs no allocation of its own), its body, and whether
    // the body is sent.
    std::string answerHead_;
    std::string answerBody_;
    bool sendBody_ = false;
    std::string accessLine_;  // kept between requests, as the head
    size_t fields_ = 0;       // of head_.headers, those of this request
    HttpFields spareFields_;  // the last request's, between two heads
    int status_ = 0;
    AccessNote note_;
    bool closeAfter_ = false;
    size_t bodyBytes_ = 0;
    size_t answerBytes_ = 0;
    std::shared_ptr<AnswerStream> streamed_;  // the body being streamed
    std::string wire_;                        // its bytes on their way
    bool streamEnded_ = false;

    std::vector<char> discard_;
    size_t lingered_ = 0;
};

// Built once, in serve/http_connection.cpp.
extern template class Session<tcp::socket>;
extern template class Session<ssl::stream<tcp::socket>>;

}  // namespace http_connection
