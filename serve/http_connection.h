// One connection of the HTTP host, from its first byte to its close: the
// head, the body and idle time limits, the hand-over of a whole request to
// the workers, the answer, and the lingering close (host/http_server.h
// tells the rules). With the server's shared state (HttpServer::Impl) it is
// private to host/http_server.cpp, which includes it once.
#pragma once

#include "serve/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <strings.h>
#include <thread>
#include <type_traits>
#include <vector>

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace http_connection {

// The read size is the room made for the first bytes of a request; the discard size is the buffer
// that LingerRead overwrites again and again.
const size_t kReadSize = 16 * 1024;
const size_t kDiscardSize = 64 * 1024;
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection over a limit is answered and closed at once.
const double kRefusedLingerSeconds = 1;
const size_t kFirstLineShown = 64;

// Limits are given as fractional seconds; the cast cuts them to the clock's tick, so 0.5 becomes
// 500 ms.
Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// "%g" drops needless zeros: 30 gives "30" and 2.5 gives "2.5", where std::to_string would give
// "30.000000".
std::string SecondsText(double seconds)
{
    char text[32];
    snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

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

// The state that all connections share. `ioc` must stay declared before the acceptor and the
// timer, which are built on it and have to be destroyed before it.
struct HttpServer::Impl {
    Impl(const Router &routes, const HttpLimits &connectionLimits)
        : router(routes), limits(connectionLimits), acceptor(ioc), retryTimer(ioc)
    {
    }

    void Accept();
    void OnAccept(const beast::error_code &error, tcp::socket socket);
    template <class Stream> void StartSession(Stream stream, const std::string &address);
    void Leave(http_connection::SessionBase *session, const std::string &address, bool admitted);

    // Held by reference, so the router must outlive the server; the limits are copied.
    const Router &router;
    const HttpLimits limits;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    // Null means plain TCP: OnAccept picks the stream type by it.
    std::unique_ptr<ssl::context> tls;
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

// Runs one connection as a chain of asynchronous steps: Start, Begin, ReadRequest, ReadHead,
// OnHead, ReadBody, OnBody, Dispatch, Respond, OnWritten, then ReadRequest again or Linger and
// CloseNow. Each pending handler holds a shared_ptr to the session, so it lives until the last
// handler is gone, and its destructor then reports to Leave. The socket and the timer share one
// strand, so their handlers do not run at the same time and the fields need no lock. Early
// refusals jump straight to Respond.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = !std::is_same<Stream, tcp::socket>::value;

    Session(HttpServer::Impl &server, Stream stream, const std::string &address, bool admitted)
        : server_(server), stream_(std::move(stream)), timer_(stream_.get_executor()),
          address_(address), admitted_(admitted)
    {
    }
    // Passes back the `admitted` that StartSession decided, so that a refused connection does not
    // lower counts it never raised.
    ~Session() override { server_.Leave(this, address_, admitted_); }

    void Start()
    {
        // One deadline covers both the TLS handshake and the first head: with a limit of 10 s, a
        // handshake of 4 s leaves 6 s for the head.
        deadline_ = Clock::now() + Seconds(server_.limits.headSeconds);
        started_ = Clock::now();
        if constexpr (kTls) {
            // A handshake counts as waiting, so a stop may cut it off.
            waiting_ = true;
            Arm(deadline_);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        self->waiting_ = false;
                                        if (error || self->timedOut_) {
                                            self->CloseNow();
                                            return;
                                        }
                                        self->Begin();
                                    });
        } else {
            Begin();
        }
    }

    void StopIfWaiting() override
    {
        // Posted to the session's strand because the caller runs outside it, and waiting_ may be
        // read only there.
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->waiting_) {
                self->CloseNow();
            }
        });
    }

private:
    tcp::socket &Socket() { return beast::get_lowest_layer(stream_); }

    // Bounds the pending operations: when `when` passes first, they end
    // with operation_aborted and timedOut_ is set. The socket stays open,
    // so that an answer can still be sent.
    void Arm(Clock::time_point when)
    {
        timedOut_ = false;
        // Cancelling a timer does not recall a handler that is already queued with no error. The
        // handler compares its own number with the current one, so a late one cannot cut off a
        // newer operation.
        unsigned long generation = ++timerGeneration_;
        timer_.expires_at(when);
        timer_.async_wait([self = this->shared_from_this(), generation](beast::error_code error) {
            if (error || generation != self->timerGeneration_) {
                return;
            }
            self->timedOut_ = true;
            beast::error_code ignored;
            self->Socket().cancel(ignored);
        });
    }

    // Leaves timedOut_ as it is; the next Arm clears it.
    void Disarm()
    {
        ++timerGeneration_;
        timer_.cancel();
    }

    void Begin()
    {
        // Checked after the handshake, so that a refused TLS client can read the answer too.
        if (!admitted_) {
            Respond(server_.router.HostError(HttpRequest(), kHostTooManyConnections,
                                             "too many connections; try again later"),
                    true);
            return;
        }
        ReadRequest();
    }

    void ReadRequest()
    {
        // Ends a kept-alive connection whose last answer was written during a stop, and one whose
        // handshake finished after it.
        if (server_.stopping) {
            CloseNow();
            return;
        }
        head_ = HttpRequest();
        // A Beast parser serves one message, so each request gets a new one.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.headBytes));
        // Bodies are bounded per route once the head is known. (No limit
        // is the largest one: this Beast takes boost::none as smaller than
        // any announced length.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        waiting_ = true;
        // Bytes of the next request may have come in with the previous one. Then there is no idle
        // wait, and the head limit starts now.
        if (buffer_.size() > 0) {
            if (served_ > 0) {
                deadline_ = Clock::now() + Seconds(server_.limits.headSeconds);
            }
            ReadHead();
            return;
        }
        // Kept alive: the idle limit runs until the next request's first
        // byte, the head limit from there.
        Arm(served_ > 0 ? Clock::now() + Seconds(server_.limits.idleSeconds) : deadline_);
        // Reads the first bytes apart from the parser, so that the idle limit can give way to the
        // head limit once something arrives.
        stream_.async_read_some(
            buffer_.prepare(kReadSize),
            [self = this->shared_from_this()](beast::error_code error, size_t length) {
                if (error || self->timedOut_) {
                    self->CloseNow();
                    return;
                }
                self->buffer_.commit(length);
                if (self->served_ > 0) {
                    self->deadline_ = Clock::now() + Seconds(self->server_.limits.headSeconds);
                }
                self->ReadHead();
            });
    }

    void ReadHead()
    {
        Arm(deadline_);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code error, size_t) {
                                    // From here on a stop lets the request finish.
                                    self->waiting_ = false;
                                    self->OnHead(error);
                                });
    }

    // For the refusal of a head that could not be parsed: at most 64 bytes, cut at the first CR or
    // LF.
    std::string FirstLine() const
    {
        auto data = buffer_.data();
        std::string text(static_cast<const char *>(data.data()),
                         std::min(data.size(), kFirstLineShown));
        return text.substr(0, text.find_first_of("\r\n"));
    }

    void OnHead(beast::error_code error)
    {
        // The time in the access line counts from here, so waiting for the head is not part of it.
        started_ = Clock::now();
        if (error == http::error::header_limit) {
            Respond(server_.router.BadHead(FirstLine(), kHostHeadTooLarge,
                                           "the request head is larger than " +
                                               std::to_string(server_.limits.headBytes) +
                                               " bytes"),
                    true);
            return;
        }
        // bad_target merely stands for the category that Beast's HTTP errors share. The two errors
        // left out mean that the stream ended, which is handled below like a lost connection.
        if (error && error.category() == http::make_error_code(http::error::bad_target).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message &&
            !timedOut_) {
            Respond(server_.router.BadHead(FirstLine(), kHostBadHead,
                                           "the request head is not valid HTTP/1.1"),
                    true);
            return;
        }
        if (error || timedOut_) {
            // Gone, or too slow to send a head: nothing to answer.
            CloseNow();
            return;
        }
        auto &message = parser_->get();
        head_.method = std::string(message.method_string());
        head_.target = std::string(message.target());
        head_.peer = address_;
        for (const auto &field : message) {
            head_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        keepAlive_ = message.keep_alive();
        // -1 tells RefuseHead that no length was announced, as with a chunked body. A length
        // beyond LLONG_MAX is held at that value rather than turning negative.
        long long length = -1;
        if (parser_->content_length()) {
            length = *parser_->content_length() > static_cast<unsigned long long>(LLONG_MAX)
                         ? LLONG_MAX
                         : static_cast<long long>(*parser_->content_length());
        }
        HttpAnswer refusal;
        // Closes after the refusal, since an unread body would otherwise be taken for the next
        // request.
        if (server_.router.RefuseHead(head_, length, refusal)) {
            Respond(std::move(refusal), true);
            return;
        }
        // True when the request has no body, so there is nothing left to read.
        if (parser_->is_done()) {
            Dispatch();
            return;
        }
        // Kept in a field because OnBody names the cap in its message.
        cap_ = server_.router.BodyCap(head_.target);
        parser_->body_limit(cap_);
        // Set once for the whole body phase: the interim 100 answer and the body share it, as
        // ReadBody arms the same deadline again.
        deadline_ = Clock::now() + Seconds(server_.limits.bodySeconds);
        const std::string *expect = head_.Header("Expect");
        if (expect && strcasecmp(expect->c_str(), "100-continue") == 0) {
            Arm(deadline_);
            net::async_write(stream_, net::buffer(kContinue, sizeof(kContinue) - 1),
                             [self = this->shared_from_this()](beast::error_code error, size_t) {
                                 if (error || self->timedOut_) {
                                     self->CloseNow();
                                     return;
                                 }
                                 self->ReadBody();
                             });
            return;
        }
        ReadBody();
    }

    void ReadBody()
    {
        Arm(deadline_);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code error, size_t) {
                             self->OnBody(error);
                         });
    }

    void OnBody(beast::error_code error)
    {
        // A body that completes just as the timer fires is still treated as late.
        if (!error && !timedOut_) {
            Dispatch();
            return;
        }
        const Router &router = server_.router;
        if (error == http::error::body_limit) {
            Respond(router.HostError(head_, kHostTooLarge,
                                     "the body is larger than " + std::to_string(cap_) + " bytes"),
                    true);
        } else if (timedOut_) {
            // Comes before the other errors, because a timeout shows up as a cancelled read and
            // would otherwise be reported as an ended connection.
            Respond(router.HostError(head_, kHostPartialBody,
                                     "the body did not wholly arrive within " +
                                         SecondsText(server_.limits.bodySeconds) + " s"),
                    true);
        } else if (error.category() == http::make_error_code(http::error::bad_chunk).category() &&
                   error != http::error::end_of_stream && error != http::error::partial_message) {
            Respond(router.HostError(head_, kHostPartialBody,
                                     "the body's chunked encoding is malformed"),
                    true);
        } else {
            Respond(router.HostError(head_, kHostPartialBody,
                                     "the connection ended before the whole body arrived"),
                    true);
        }
    }

    void Dispatch()
    {
        // No time limit of the connection applies while a worker has the request.
        Disarm();
        // A copy, because head_ is needed later for the HEAD check and the access line; the body
        // is moved, not copied.
        HttpRequest request = head_;
        request.body = std::move(parser_->get().body());
        parser_.reset();
        bodyBytes_ = request.body.size();
        auto executor = stream_.get_executor();
        // The work guard keeps the event loop running while the worker has
        // the request, also after a stop.
        net::post(*server_.workers, [self = this->shared_from_this(), executor,
                                     work = net::make_work_guard(executor),
                                     request = std::move(request)]() mutable {
            HttpAnswer answer = self->server_.router.Answer(request);
            // Frees the request and its body on the worker, before the answer waits to be written.
            request = HttpRequest();
            // Respond changes the session's fields, so it has to run on the strand and not on the
            // worker thread.
            net::post(executor, [self, answer = std::move(answer)]() mutable {
                self->Respond(std::move(answer), false);
            });
        });
    }

    void Respond(HttpAnswer answer, bool close)
    {
        waiting_ = false;
        parser_.reset();
        // An answer of 400 or above closes even a kept-alive connection, as does a stop that began
        // while the request ran.
        close = close || answer.status >= 400 || !keepAlive_ || server_.stopping;
        // Kept in a member, as async_write needs the message to stay alive until OnWritten. The 11
        // is HTTP/1.1.
        response_.reset(new http::response<http::string_body>(
            static_cast<http::status>(answer.status), 11));
        for (const auto &field : answer.headers) {
            // insert keeps several fields of one name, while set below replaces an earlier
            // Content-Type.
            response_->insert(field.first, field.second);
        }
        if (!answer.contentType.empty()) {
            response_->set(http::field::content_type, answer.contentType);
        }
        response_->body().swap(answer.body);
        response_->keep_alive(!close);
        // Must come before the body is cleared: a HEAD answer to a 1200-byte resource then says
        // Content-Length: 1200 but sends no body.
        response_->prepare_payload();
        if (head_.method == "HEAD") {
            response_->body().clear();
        }
        answerBytes_ = response_->body().size();
        status_ = answer.status;
        note_ = std::move(answer.note);
        closeAfter_ = close;
        // Writing the answer gets the body limit as well, so a client that does not read cannot
        // hold the session for good.
        Arm(Clock::now() + Seconds(server_.limits.bodySeconds));
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this()](beast::error_code error, size_t) {
                              self->OnWritten(error);
                          });
    }

    void OnWritten(beast::error_code error)
    {
        double milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        HttpAnswer logged;
        logged.status = status_;
        logged.note = std::move(note_);
        std::string line = server_.router.AccessLineOf(head_, logged, milliseconds);
        fprintf(stderr, "qarn-webapi: %s\n", line.c_str());
        response_.reset();
        Router::ReleaseMemory(bodyBytes_, answerBytes_);
        // Refusals do not pass through Dispatch, so without this they would report the size of an
        // earlier body.
        bodyBytes_ = 0;
        ++served_;
        if (error || timedOut_) {
            CloseNow();
        } else if (closeAfter_) {
            Linger();
        } else {
            ReadRequest();
        }
    }

    // Reads and drops what the client still sends, for a bounded time and
    // amount, so that closing does not reset the connection under the
    // answer before the client read it.
    void Linger()
    {
        // On plain TCP the sending side is shut first, which shows the client the end of the
        // answer while the session goes on reading.
        if constexpr (!kTls) {
            beast::error_code ignored;
            Socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        buffer_.clear();
        discard_.resize(kDiscardSize);
        lingered_ = 0;
        // A refused connection lingers for 1 s at most, or less if the configured time is shorter.
        double seconds = admitted_ ? server_.limits.lingerSeconds
                                   : std::min(server_.limits.lingerSeconds, kRefusedLingerSeconds);
        deadline_ = Clock::now() + Seconds(seconds);
        Arm(deadline_);
        LingerRead();
    }

    void LingerRead()
    {
        stream_.async_read_some(
            net::buffer(discard_),
            [self = this->shared_from_this()](beast::error_code error, size_t length) {
                self->lingered_ += length;
                // Stops at the client's close, the deadline or lingerBytes, whichever comes first.
                if (error || self->timedOut_ || self->lingered_ >= self->server_.limits.lingerBytes) {
                    self->CloseNow();
                    return;
                }
                self->LingerRead();
            });
    }

    // May run twice: closing makes a pending operation fail, and its handler can call this again.
    // The second call's errors are ignored.
    void CloseNow()
    {
        Disarm();
        beast::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_both, ignored);
        Socket().close(ignored);
    }

    HttpServer::Impl &server_;
    Stream stream_;
    net::steady_timer timer_;
    unsigned long timerGeneration_ = 0;
    bool timedOut_ = false;
    std::string address_;
    bool admitted_;

    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest head_;
    bool keepAlive_ = false;
    bool waiting_ = false;
    size_t cap_ = 0;
    Clock::time_point deadline_;
    Clock::time_point started_;
    unsigned long served_ = 0;

    std::unique_ptr<http::response<http::string_body>> response_;
    int status_ = 0;
    AccessNote note_;
    bool closeAfter_ = false;
    size_t bodyBytes_ = 0;
    size_t answerBytes_ = 0;

    std::vector<char> discard_;
    size_t lingered_ = 0;
};

}  // namespace http_connection
