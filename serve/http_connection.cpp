#include "serve/http_connection.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <limits>
#include <strings.h>

#include "serve/http_exchange.h"

namespace http_connection {

namespace {

const size_t kReadSize = 16 * 1024;
// A body is read in larger pieces, as the HTTP library's own reader does.
const size_t kBodyReadSize = 64 * 1024;
const size_t kDiscardSize = 64 * 1024;
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection over a limit is answered and closed at once.
const double kRefusedLingerSeconds = 1;

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

template <class Stream>
Session<Stream>::Session(HttpServer::Impl &server, Stream stream, const std::string &address, bool admitted)
    : server_(server), stream_(std::move(stream)), timer_(stream_.get_executor()),
      address_(address), admitted_(admitted)
{
}

template <class Stream>
Session<Stream>::~Session()
{
    server_.Leave(this, address_, admitted_);
}

template <class Stream>
void Session<Stream>::Start()
{
    Guarded([&] {
        deadline_ = Clock::now() + Seconds(server_.limits.headSeconds);
        started_ = Clock::now();
        if constexpr (kTls) {
            waiting_ = true;
            Arm(deadline_);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        self->Guarded([&] {
                                            self->waiting_ = false;
                                            if (error || self->timedOut_) {
                                                self->CloseNow();
                                                return;
                                            }
                                            self->Begin();
                                        });
                                    });
        } else {
            Begin();
        }
    });
}

// A step of the connection. No exception leaves it: one that the HTTP
// library, an allocation or a route throws ends the request with an answer
// (when none is on its way), one log line, and the close.
template <class Stream>
template <class Step>
void Session<Stream>::Guarded(Step &&step)
{
    try {
        step();
    } catch (const std::exception &failure) {
        Fault(failure.what());
    } catch (...) {
        Fault(kUnknownException);
    }
}

template <class Stream>
void Session<Stream>::Fault(const char *what)
{
    LogFault(what);
    if (writing_ || streamed_) {
        CloseNow();
        return;
    }
    try {
        const Router &router = server_.router;
        if (phase_ == Phase::Answer) {
            Respond(router.HostError(head_, kHostModuleFault, kAnswerFailed), true);
        } else if (phase_ == Phase::Body) {
            Respond(router.HostError(head_, kHostPartialBody, "the body could not be read"), true);
        } else {
            Respond(router.BadHead(FirstLine(), kHostBadHead, "the request head could not be read"),
                    true);
        }
    } catch (...) {
        CloseNow();
    }
}

template <class Stream>
void Session<Stream>::StopIfWaiting()
{
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
        self->Guarded([&] {
            if (self->waiting_) {
                self->CloseNow();
            }
        });
    });
}

// Bounds the pending operations: when `when` passes first, they end
// with operation_aborted and timedOut_ is set. The socket stays open,
// so that an answer can still be sent.
//
// The timer is moved only to an earlier time: a later limit (the next
// step of a request) is checked when the pending wait ends and waited
// for again then, so that most steps cost no timer syscall.
template <class Stream>
void Session<Stream>::Arm(Clock::time_point when)
{
    timedOut_ = false;
    armed_ = true;
    limit_ = when;
    if (!timerPending_ || when < timerAt_) {
        StartTimer(when);
    }
}

template <class Stream>
void Session<Stream>::StartTimer(Clock::time_point when)
{
    timerAt_ = when;
    timerPending_ = true;
    unsigned long generation = ++timerGeneration_;
    timer_.expires_at(when);
    timer_.async_wait([self = this->shared_from_this(), generation](beast::error_code error) {
        if (generation != self->timerGeneration_) {
            return;  // replaced by an earlier wait, or stopped
        }
        self->timerPending_ = false;
        if (error || !self->armed_) {
            return;
        }
        if (Clock::now() < self->limit_) {
            self->StartTimer(self->limit_);
            return;
        }
        self->timedOut_ = true;
        beast::error_code ignored;
        self->Socket().cancel(ignored);
    });
}

// Ends the pending wait at once, so that it keeps the session no longer.
template <class Stream>
void Session<Stream>::StopTimer()
{
    armed_ = false;
    timerPending_ = false;
    ++timerGeneration_;
    timer_.cancel();
}

template <class Stream>
void Session<Stream>::Begin()
{
    if (!admitted_) {
        Respond(server_.router.HostError(HttpRequest(), kHostTooManyConnections,
                                         "too many connections; try again later"),
                true);
        return;
    }
    ReadRequest();
}

template <class Stream>
void Session<Stream>::ReadRequest()
{
    if (server_.stopping) {
        CloseNow();
        return;
    }
    phase_ = Phase::Head;
    head_.method.clear();
    head_.target.clear();
    head_.ForgetPath();
    // The last request's fields wait aside, with their storage, for the
    // next head; until it arrives the request has none.
    head_.headers.swap(spareFields_);
    head_.headers.clear();
    head_.body.clear();
    keepAlive_ = false;
    http10_ = false;
    scanned_ = 0;
    parser_.emplace();
    // The head's size is checked before the parser sees it; the
    // parser's own limit (which counts the request line and the fields
    // apart) only backs that up.
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.headBytes + 1));
    // Bodies are bounded per route once the head is known. (No limit
    // is the largest one: this Beast takes boost::none as smaller than
    // any announced length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    waiting_ = true;
    if (buffer_.size() > 0) {
        if (served_ > 0) {
            deadline_ = Clock::now() + Seconds(server_.limits.headSeconds);
        }
        Arm(deadline_);
        TakeHead();
        return;
    }
    // Kept alive: the idle limit runs until the next request's first
    // byte, the head limit from there.
    Arm(served_ > 0 ? Clock::now() + Seconds(server_.limits.idleSeconds) : deadline_);
    ReadHeadBytes(served_ > 0);
}

template <class Stream>
void Session<Stream>::ReadHeadBytes(bool firstOfKeptAlive)
{
    stream_.async_read_some(
        buffer_.prepare(kReadSize),
        [self = this->shared_from_this(), firstOfKeptAlive](beast::error_code error,
                                                            size_t length) {
            self->Guarded([&] {
                if (error || self->timedOut_) {
                    // Gone, or too slow to send a head: nothing to answer.
                    self->CloseNow();
                    return;
                }
                self->buffer_.commit(length);
                if (firstOfKeptAlive) {
                    self->deadline_ = Clock::now() + Seconds(self->server_.limits.headSeconds);
                    self->Arm(self->deadline_);
                }
                self->TakeHead();
            });
        });
}

// Waits until the buffer holds a whole head (blank lines before it are
// dropped), within the head's size limit.
template <class Stream>
void Session<Stream>::TakeHead()
{
    auto data = buffer_.data();
    size_t blank = LeadingBlankLines(static_cast<const char *>(data.data()), data.size());
    if (blank > 0) {
        buffer_.consume(blank);
        scanned_ = 0;
        data = buffer_.data();
    }
    size_t length = HeadLength(static_cast<const char *>(data.data()), data.size(), scanned_);
    size_t limit = server_.limits.headBytes;
    if (length > limit || (length == 0 && data.size() > limit)) {
        waiting_ = false;
        started_ = Clock::now();
        Respond(server_.router.BadHead(FirstLine(), kHostHeadTooLarge,
                                       "the request head is larger than " +
                                           std::to_string(limit) + " bytes"),
                true);
        return;
    }
    // The parser refuses a bare CR only in a head that ended; without a line
    // feed the head would never end.
    if (HasBareCarriageReturn(static_cast<const char *>(data.data()),
                              length > 0 ? length : data.size())) {
        waiting_ = false;
        started_ = Clock::now();
        Respond(server_.router.BadHead(FirstLine(), kHostBadHead,
                                       "a line of the request head ends in a bare CR; end each "
                                       "line with CR LF"),
                true);
        return;
    }
    if (length == 0) {
        ReadHeadBytes(false);
        return;
    }
    waiting_ = false;
    OnHead(length);
}

template <class Stream>
std::string Session<Stream>::FirstLine() const
{
    auto data = buffer_.data();
    return FirstLineOf(static_cast<const char *>(data.data()), data.size());
}

template <class Stream>
void Session<Stream>::OnHead(size_t headLength)
{
    started_ = Clock::now();
    const char *headData = static_cast<const char *>(buffer_.data().data());
    FramingRefusal framing = CheckFraming(headData, headLength);
    if (framing.hostCode != 0) {
        Respond(server_.router.HostError(RequestLineOf(FirstLine()), framing.hostCode,
                                         framing.message),
                true);
        return;
    }
    beast::error_code error;
    size_t used = parser_->put(net::buffer(headData, headLength), error);
    if (error || !parser_->is_header_done()) {
        Respond(server_.router.BadHead(FirstLine(), kHostBadHead,
                                       "the request head is not valid HTTP/1.1"),
                true);
        return;
    }
    buffer_.consume(used);
    auto &message = parser_->get();
    head_.method.assign(message.method_string().data(), message.method_string().size());
    head_.target.assign(message.target().data(), message.target().size());
    head_.ForgetPath();
    if (head_.peer != address_) {
        head_.peer = address_;
    }
    // The fields are copied into those of the last request, whose strings
    // keep their storage: a kept-alive client that sends the same fields
    // costs no allocation for them.
    fields_ = 0;
    head_.headers.swap(spareFields_);
    for (const auto &field : message) {
        if (fields_ < head_.headers.size()) {
            head_.headers[fields_].first.assign(field.name_string().data(),
                                                field.name_string().size());
            head_.headers[fields_].second.assign(field.value().data(), field.value().size());
        } else {
            head_.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
        }
        ++fields_;
    }
    head_.headers.resize(fields_);
    keepAlive_ = message.keep_alive();
    http10_ = message.version() == 10;
    headLength_ = headLength;
    // RFC 9112, section 3.2: one Host, which HTTP/1.0 may leave out.
    size_t hosts = static_cast<size_t>(std::count_if(
        message.begin(), message.end(),
        [](const auto &field) { return field.name() == http::field::host; }));
    std::string hostProblem = HostFieldProblem(hosts, http10_);
    if (!hostProblem.empty()) {
        Respond(server_.router.HostError(head_, kHostBadHead, hostProblem), true);
        return;
    }
    long long length = -1;
    if (parser_->content_length()) {
        length = *parser_->content_length() > static_cast<unsigned long long>(LLONG_MAX)
                     ? LLONG_MAX
                     : static_cast<long long>(*parser_->content_length());
    }
    HttpAnswer refusal;
    if (server_.router.RefuseHead(head_, length, refusal)) {
        Respond(std::move(refusal), true);
        return;
    }
    if (parser_->is_done()) {
        Dispatch();
        return;
    }
    cap_ = server_.router.BodyCap(head_.target);
    parser_->body_limit(cap_);
    deadline_ = Clock::now() + Seconds(server_.limits.bodySeconds);
    const std::string *expect = head_.Header("Expect");
    if (expect && strcasecmp(expect->c_str(), "100-continue") == 0 && !http10_) {
        Arm(deadline_);
        net::async_write(stream_, net::buffer(kContinue, sizeof(kContinue) - 1),
                         [self = this->shared_from_this()](beast::error_code error, size_t) {
                             self->Guarded([&] {
                                 if (error || self->timedOut_) {
                                     self->CloseNow();
                                     return;
                                 }
                                 self->ReadBody();
                             });
                         });
        return;
    }
    ReadBody();
}

template <class Stream>
void Session<Stream>::ReadBody()
{
    phase_ = Phase::Body;
    Arm(deadline_);
    parser_->eager(true);
    guarded_ = 0;
    if (parser_->chunked()) {
        guard_.emplace(cap_, server_.limits.headBytes - std::min(headLength_, server_.limits.headBytes));
    } else {
        guard_.reset();
    }
    TakeBody();
}

// Gives what the buffer holds to the guard (a chunked body) and then to the
// parser; reads more while the body goes on.
template <class Stream>
void Session<Stream>::TakeBody()
{
    auto data = buffer_.data();
    if (guard_ && guarded_ < data.size()) {
        ChunkedBodyGuard::Verdict verdict = guard_->Take(
            static_cast<const char *>(data.data()) + guarded_, data.size() - guarded_);
        guarded_ = data.size();
        if (verdict == ChunkedBodyGuard::Verdict::OverCap) {
            OnBody(http::error::body_limit);
            return;
        }
        if (verdict == ChunkedBodyGuard::Verdict::TrailerTooLarge) {
            Respond(server_.router.HostError(
                        head_, kHostHeadTooLarge,
                        "the request head and the trailer fields of its body are larger than " +
                            std::to_string(server_.limits.headBytes) + " bytes together"),
                    true);
            return;
        }
    }
    while (buffer_.size() > 0 && !parser_->is_done()) {
        beast::error_code error;
        size_t used = parser_->put(buffer_.data(), error);
        buffer_.consume(used);
        guarded_ -= std::min(used, guarded_);
        if (error == http::error::need_more) {
            break;
        }
        if (error) {
            OnBody(error);
            return;
        }
        if (used == 0) {
            break;
        }
    }
    if (parser_->is_done()) {
        OnBody(beast::error_code());
        return;
    }
    ReadBodyBytes();
}

template <class Stream>
void Session<Stream>::ReadBodyBytes()
{
    stream_.async_read_some(
        buffer_.prepare(kBodyReadSize),
        [self = this->shared_from_this()](beast::error_code error, size_t length) {
            self->Guarded([&] {
                self->buffer_.commit(length);
                if (error || self->timedOut_) {
                    // An end before the whole body is a partial message, as
                    // the parser tells it.
                    self->OnBody(error == net::error::eof
                                     ? beast::error_code(http::error::partial_message)
                                     : error);
                    return;
                }
                self->TakeBody();
            });
        });
}

template <class Stream>
void Session<Stream>::OnBody(beast::error_code error)
{
    if (!error && !timedOut_) {
        Dispatch();
        return;
    }
    Respond(BodyRefusal(server_.router, head_, error, timedOut_, cap_, server_.limits.bodySeconds),
            true);
}

template <class Stream>
void Session<Stream>::Dispatch()
{
    Disarm();
    head_.body = std::move(parser_->get().body());
    parser_.reset();
    bodyBytes_ = head_.body.size();
    const Router &router = server_.router;
    phase_ = Phase::Answer;
    // What does not block is answered here, on the thread that read it.
    if (router.AnswersAtOnce(head_)) {
        Respond(router.Answer(head_), false);
        return;
    }
    HttpAnswer quick;
    if (router.AnswerWithoutWaiting(head_, quick)) {
        Respond(std::move(quick), false);
        return;
    }
    // The work guard keeps the event loop running while the worker has
    // the request, also after a stop. The request stays with the
    // session (head_) and is neither copied nor touched until the
    // answer is back on the session's strand.
    net::post(*server_.workers,
              [self = this->shared_from_this(),
               work = net::make_work_guard(stream_.get_executor())]() mutable {
                  HttpAnswer answer = AnswerOnWorker(self->server_.router, self->head_);
                  auto executor = work.get_executor();
                  net::post(executor, [self = std::move(self), work = std::move(work),
                                       answer = std::move(answer)]() mutable {
                      self->Guarded([&] { self->Respond(std::move(answer), false); });
                  });
              });
}

template <class Stream>
void Session<Stream>::Respond(HttpAnswer answer, bool close)
{
    waiting_ = false;
    parser_.reset();
    close = close || answer.status >= 400 || !keepAlive_ || server_.stopping;
    if (answer.stream) {
        RespondStreamed(std::move(answer), close);
        return;
    }
    sendBody_ = WriteResponseHead(answer, close, http10_, head_.method == "HEAD", answerHead_);
    answerBody_ = std::move(answer.body);
    answerBytes_ = answerBody_.size();
    status_ = answer.status;
    note_ = std::move(answer.note);
    closeAfter_ = close;
    // Counted before it is sent, so that a client that read the answer
    // finds it counted in its next scrape.
    server_.router.NoteAnswered(
        head_, status_, note_,
        std::chrono::duration<double, std::milli>(Clock::now() - started_).count());
    Arm(Clock::now() + Seconds(server_.limits.bodySeconds));
    writing_ = true;
    const std::array<net::const_buffer, 2> buffers = {
        net::buffer(answerHead_), sendBody_ ? net::buffer(answerBody_) : net::const_buffer()};
    net::async_write(stream_, buffers,
                     [self = this->shared_from_this()](beast::error_code error, size_t) {
                         self->Guarded([&] { self->OnWritten(error); });
                     });
}

template <class Stream>
void Session<Stream>::OnWritten(beast::error_code error)
{
    writing_ = false;
    double milliseconds =
        std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    accessLine_ = "qarn-webapi: ";
    server_.router.AppendAccessLineOf(accessLine_, head_, status_, note_, milliseconds);
    accessLine_ += '\n';
    fwrite(accessLine_.data(), 1, accessLine_.size(), stderr);
    if (accessLine_.capacity() > kReadSize) {
        std::string().swap(accessLine_);
    }
    if (answerBody_.capacity() > kReadSize) {
        std::string().swap(answerBody_);
    } else {
        answerBody_.clear();
    }
    if (head_.body.capacity() > kReadSize) {
        std::string().swap(head_.body);
    }
    Router::ReleaseMemory(bodyBytes_, answerBytes_);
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
template <class Stream>
void Session<Stream>::Linger()
{
    if constexpr (!kTls) {
        beast::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    buffer_.clear();
    discard_.resize(kDiscardSize);
    lingered_ = 0;
    double seconds = admitted_ ? server_.limits.lingerSeconds
                               : std::min(server_.limits.lingerSeconds, kRefusedLingerSeconds);
    deadline_ = Clock::now() + Seconds(seconds);
    Arm(deadline_);
    LingerRead();
}

template <class Stream>
void Session<Stream>::LingerRead()
{
    stream_.async_read_some(
        net::buffer(discard_),
        [self = this->shared_from_this()](beast::error_code error, size_t length) {
            self->Guarded([&] {
                self->lingered_ += length;
                if (error || self->timedOut_ ||
                    self->lingered_ >= self->server_.limits.lingerBytes) {
                    self->CloseNow();
                    return;
                }
                self->LingerRead();
            });
        });
}

template <class Stream>
void Session<Stream>::CloseNow()
{
    StopTimer();
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
}
template class Session<tcp::socket>;
template class Session<ssl::stream<tcp::socket>>;

}  // namespace http_connection
