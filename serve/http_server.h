// The HTTP/1.1 server under `serve`, event-driven (Boost.Beast over Asio):
// a few threads wait on every connection and answer, on the thread that
// read it, every request whose route never waits (Router::AnswersAtOnce,
// Router::AnswerWithoutWaiting); only whole requests that may wait go to a
// pool of workers, and their answers come back to the connection. A
// connection holds no worker while it waits for a request, sends its head
// or its body, or reads an answer. Bodies are framed as serve/framing.h
// says; any other framing is refused and the connection closed.
//
// Each connection gets bounded time for the head of a request, for its
// body, and between requests (keep-alive); connections are limited in
// total and per client address (more are answered 503 and closed). Only a
// request whose whole body arrived reaches the routes; a missing, stalled
// or malformed body gets 400 (host code 4004). Error answers close their
// connection, after reading and dropping what the client still sends for
// a bounded time and amount ("lingering close"), so that the client reads
// the answer rather than a reset. Pipelined requests are answered in order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "host/serve_options.h"
#include "serve/routes.h"

class HttpServer {
public:
    HttpServer(const Router &router, const HttpLimits &limits);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Serves HTTPS with this certificate chain and key (PEM files), or with
    // the device certificate while one is imported (serve/tls_context.h).
    bool UseTls(const std::string &certFile, const std::string &keyFile, std::string &error);
    // The SHA-256 fingerprint of the certificate new connections get.
    std::string TlsFingerprint() const;
    // Binds and listens; the port is known after it.
    bool Listen(const std::string &host, int port, std::string &error);
    int Port() const;
    // Serves until Stop; then lets the requests in flight finish and returns.
    void Run(int eventThreads, int workerThreads);
    // From any thread: stops accepting and closes connections that wait for
    // a request.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
