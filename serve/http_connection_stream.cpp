// The streamed answers of a connection (see serve/streamed_answer.h): the
// head, then one piece of the body at a time, made on a worker and written
// on the connection's strand before the next is asked for.
#include "serve/http_connection.h"

#include <cstdio>

#include "serve/http_exchange.h"
#include "serve/streamed_answer.h"

namespace http_connection {

namespace {

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Each step catches what the HTTP library or an allocation throws, as
// Session::Guarded does: Fault closes the connection under a stream.
template <class Stream>
void Session<Stream>::RespondStreamed(HttpAnswer answer, bool close)
{
    close = close || http10_;
    streamed_ = std::move(answer.stream);
    streamEnded_ = false;
    wire_ = StreamedHead(answer, close, http10_);
    answerBytes_ = 0;
    status_ = answer.status;
    note_ = std::move(answer.note);
    closeAfter_ = close;
    server_.router.NoteAnswered(
        head_, status_, note_,
        std::chrono::duration<double, std::milli>(Clock::now() - started_).count());
    if (head_.method == "HEAD") {
        streamed_.reset();
        WritePiece(std::string(), true, true);
        return;
    }
    MakePiece();
}

// The next piece is made on a worker, since it reads files; the session
// holds no more than that piece and the one being written.
template <class Stream>
void Session<Stream>::MakePiece()
{
    net::post(*server_.workers,
              [self = this->shared_from_this(),
               work = net::make_work_guard(stream_.get_executor())]() mutable {
                  std::string piece;
                  bool last = false;
                  bool ok = false;
                  try {
                      ok = self->streamed_->Next(piece, kStreamPieceBytes, last);
                  } catch (const std::exception &failure) {
                      LogFault(failure.what());
                  } catch (...) {
                      LogFault(kUnknownException);
                  }
                  auto executor = work.get_executor();
                  net::post(executor, [self = std::move(self), work = std::move(work),
                                       piece = std::move(piece), ok, last]() mutable {
                      try {
                          self->WritePiece(std::move(piece), ok, last);
                      } catch (const std::exception &failure) {
                          self->Fault(failure.what());
                      } catch (...) {
                          self->Fault(kUnknownException);
                      }
                  });
              });
}

template <class Stream>
void Session<Stream>::WritePiece(std::string piece, bool ok, bool last)
{
    if (!ok || server_.stopping) {
        // The status went out with the head: a reset is how the client
        // learns that the body is not whole.
        fprintf(stderr, "qarn-webapi: %s %s: the streamed answer ended before its end\n",
                head_.method.c_str(), PathOf(head_.target).c_str());
        ResetNow();
        return;
    }
    if (head_.method != "HEAD") {
        AppendFramed(wire_, piece, last, http10_);
    }
    streamEnded_ = last;
    Arm(Clock::now() + Seconds(server_.limits.bodySeconds));
    writing_ = true;
    net::async_write(stream_, net::buffer(wire_),
                     [self = this->shared_from_this()](beast::error_code error, size_t) {
                         try {
                             self->OnPieceWritten(error);
                         } catch (const std::exception &failure) {
                             self->Fault(failure.what());
                         } catch (...) {
                             self->Fault(kUnknownException);
                         }
                     });
}

template <class Stream>
void Session<Stream>::OnPieceWritten(beast::error_code error)
{
    writing_ = false;
    wire_.clear();
    if (error || timedOut_ || streamEnded_) {
        streamed_.reset();
        std::string().swap(wire_);
        OnWritten(error);
        return;
    }
    MakePiece();
}

template <class Stream>
void Session<Stream>::ResetNow()
{
    streamed_.reset();
    StopTimer();
    beast::error_code ignored;
    Socket().set_option(net::socket_base::linger(true, 0), ignored);
    Socket().close(ignored);
}

#define QARN_STREAMED_MEMBERS(Stream)                                                \
    template void Session<Stream>::RespondStreamed(HttpAnswer answer, bool close);      \
    template void Session<Stream>::MakePiece();                                         \
    template void Session<Stream>::WritePiece(std::string piece, bool ok, bool last);   \
    template void Session<Stream>::OnPieceWritten(beast::error_code error);             \
    template void Session<Stream>::ResetNow();
QARN_STREAMED_MEMBERS(tcp::socket)
QARN_STREAMED_MEMBERS(ssl::stream<tcp::socket>)
#undef QARN_STREAMED_MEMBERS

}  // namespace http_connection
