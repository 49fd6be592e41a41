// qarn-http-floor: the least an HTTP server on Boost.Beast does, for
// scripts/bench-http: it answers every request with the same 200-byte JSON,
// keeps connections alive, and does nothing else (no routes, no token, no
// limits). Its rate is the floor the HTTP host is measured against.
//
//   qarn-http-floor PORT      (127.0.0.1; 0 picks a free port, printed on stdout)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include "host/serve_options.h"
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// The padding is worked out from the frame, so the body stays at 200 bytes if the frame's text
// changes: the opening is 32 bytes and the end 3, which leaves 165 of 'x'. The subtraction is
// unsigned, so the frame must stay shorter than 200 bytes.
std::string FixedAnswer()
{
    std::string body = "{\"success\":true,\"data\":{\"text\":\"";
    const std::string end = "\"}}";
    body += std::string(200 - body.size() - end.size(), 'x');
    return body + end;
}

// One client connection, which alternates between one read and one write. Nothing else owns it:
// the pending handler's shared_ptr keeps it alive, so it must be made with make_shared before Read
// is called. When a handler starts no further operation, the last reference goes and the socket
// closes with it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const std::string &answer)
        : socket_(std::move(socket)), answer_(answer)
    {
    }

    void Read()
    {
        // Clears the fields and body of the previous request before the next is read into the same
        // object. buffer_ is not cleared, because it may already hold the first bytes of a
        // following request.
        request_ = {};
        http::async_read(socket_, buffer_, request_,
                         [self = shared_from_this()](beast::error_code error, size_t) {
                             if (!error) {
                                 self->Write();
                             }
                         });
    }

private:
    void Write()
    {
        response_ = {http::status::ok, request_.version()};
        response_.set(http::field::content_type, "application/json");
        response_.body() = answer_;
        // Carries the client's choice over to the response, where the write handler looks it up to
        // decide between another read and letting the connection end.
        response_.keep_alive(request_.keep_alive());
        // Must come after the body is set, since it derives Content-Length from it.
        response_.prepare_payload();
        http::async_write(socket_, response_,
                          [self = shared_from_this()](beast::error_code error, size_t) {
                              if (!error && self->response_.keep_alive()) {
                                  self->Read();
                              }
                          });
    }

    tcp::socket socket_;
    // A reference, not a copy: the string lives in main, which joins the event threads before it
    // returns.
    const std::string &answer_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

// Keeps one accept pending at a time: each completion, failed or not, starts the next. The handler
// captures by reference, so the acceptor, the context and the answer must outlive the event loop.
void Accept(tcp::acceptor &acceptor, net::io_context &ioc, const std::string &answer)
{
    // Each accepted socket gets a strand of its own, so the handlers of one connection never run
    // at the same time although several threads run the context.
    acceptor.async_accept(net::make_strand(ioc), [&](beast::error_code error, tcp::socket socket) {
        if (!error) {
            socket.set_option(tcp::no_delay(true), error);
            std::make_shared<Connection>(std::move(socket), answer)->Read();
        }
        Accept(acceptor, ioc, answer);
    });
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qarn-http-floor PORT\n");
        return 2;
    }
    const std::string answer = FixedAnswer();
    net::io_context ioc;
    beast::error_code error;
    tcp::acceptor acceptor(ioc);
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(atoi(argv[1])));
    // Each step runs only if the ones before it succeeded, so the single check at the end reports
    // the first failure. The reuse option has to be set before bind to have an effect on it.
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        acceptor.set_option(net::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(net::socket_base::max_listen_connections, error);
    }
    if (error) {
        fprintf(stderr, "qarn-http-floor: cannot listen: %s\n", error.message().c_str());
        return 2;
    }
    printf("%d\n", acceptor.local_endpoint().port());
    // The port is printed once the socket listens, so a reader of stdout can connect at once.
    // Without the flush the line could stay in the buffer when stdout is a pipe.
    fflush(stdout);
    // The first accept is queued before any thread calls run, which would return at once on a
    // context without work.
    Accept(acceptor, ioc, answer);
    // As many event threads as the HTTP host has.
    std::vector<std::thread> others;
    // Counts from 1 because the main thread runs the loop too: for 4 event threads, 3 are started
    // here.
    for (int i = 1; i < ServeEventThreads(); ++i) {
        others.emplace_back([&ioc] { ioc.run(); });
    }
    ioc.run();
    for (std::thread &thread : others) {
        thread.join();
    }
    return 0;
}
