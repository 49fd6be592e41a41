/*
 * Takes in connections, runs one session for each, and drives the threads that serve them.
 * OnAccept wraps a new socket in a plain or TLS stream, StartSession counts and registers its
 * session, and Leave undoes that. The event threads share the counts and the session map under
 * `mutex`. UseTls and Listen come before Run; Stop ends the accept loop so that Run can return.
 */
#include "serve/http_server.h"

#include "serve/http_connection.h"

#include <cstdio>

using http_connection::Session;
using http_connection::SessionBase;

void HttpServer::Impl::Accept()
{
    // Each socket gets a strand of its own, so handlers of one connection do not overlap although
    // several threads run `ioc`. One accept is outstanding at a time: OnAccept asks for the next.
    acceptor.async_accept(net::make_strand(ioc),
                          [this](const beast::error_code &error, tcp::socket socket) {
                              OnAccept(error, std::move(socket));
                          });
}

void HttpServer::Impl::OnAccept(const beast::error_code &error, tcp::socket socket)
{
    // Returning without a new accept ends the loop: once Stop has closed the acceptor, no accept
    // keeps ioc.run busy.
    if (error == net::error::operation_aborted || stopping) {
        return;
    }
    if (error) {
        // Out of descriptors, or a connection gone before it was taken:
        // try again shortly rather than spin.
        retryTimer.expires_after(std::chrono::milliseconds(50));
        retryTimer.async_wait([this](const beast::error_code &waitError) {
            if (!waitError && !stopping) {
                Accept();
            }
        });
        return;
    }
    // A connection that cannot be taken in (an exception: memory, TLS) is
    // closed as its socket goes; the server accepts on.
    try {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        std::string address = peer.address().to_string();
        if (tls) {
            // The stream's SSL object keeps its own reference to the context.
            std::shared_ptr<ssl::context> context = tls->ForNewConnection();
            StartSession(ssl::stream<tcp::socket>(std::move(socket), *context), address);
        } else {
            StartSession(std::move(socket), address);
        }
    } catch (const std::exception &failure) {
        fprintf(stderr, "qarn-webapi: a connection could not be taken in (%s)\n", failure.what());
    }
    Accept();
}

// Decides admission and registers the session under one lock, so two threads cannot both take the
// last place. A refused connection gets a session too, with `admitted` false.
template <class Stream>
void HttpServer::Impl::StartSession(Stream stream, const std::string &address)
{
    std::shared_ptr<Session<Stream>> session;
    {
        std::lock_guard<std::mutex> hold(mutex);
        int &fromAddress = perAddress[address];
        bool admitted = total < limits.maxConnections && fromAddress < limits.maxPerAddress;
        if (admitted) {
            ++total;
            ++fromAddress;
        } else if (fromAddress == 0) {
            // The lookup above made an entry of 0 for a new address; left behind, such entries
            // would pile up with each address turned away.
            perAddress.erase(address);
        }
        session = std::make_shared<Session<Stream>>(*this, std::move(stream), address, admitted);
        // Held weakly, so the map does not keep a finished session alive; Stop has to lock an
        // entry before using it.
        sessions[session.get()] = session;
    }
    router.NoteConnection(true);
    session->Start();
}

void HttpServer::Impl::RunEvents()
{
    // Each connection catches what its own steps throw; should anything
    // else throw in a handler, it ends that handler alone, and this thread
    // goes on serving the others.
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception &failure) {
            fprintf(stderr, "qarn-webapi: an event handler failed (%s)\n", failure.what());
        } catch (...) {
            fprintf(stderr, "qarn-webapi: an event handler failed\n");
        }
    }
}

// `admitted` must be what StartSession gave the session, or the counts drift. An address's entry
// goes when its count reaches 0.
void HttpServer::Impl::Leave(SessionBase *session, const std::string &address, bool admitted)
{
    router.NoteConnection(false);
    std::lock_guard<std::mutex> hold(mutex);
    sessions.erase(session);
    if (admitted) {
        --total;
        auto found = perAddress.find(address);
        if (found != perAddress.end() && --found->second == 0) {
            perAddress.erase(found);
        }
    }
}

HttpServer::HttpServer(const Router &router, const HttpLimits &limits)
    : impl_(new Impl(router, limits))
{
}

HttpServer::~HttpServer() = default;

bool HttpServer::UseTls(const std::string &certFile, const std::string &keyFile,
                        std::string &error)
{
    impl_->tls.reset(new TlsContexts(certFile, keyFile));
    return impl_->tls->Load(error);
}

std::string HttpServer::TlsFingerprint() const
{
    return impl_->tls ? impl_->tls->Fingerprint() : "";
}

// Each step runs only if those before it succeeded, so `failure` keeps the first error for the
// message. With port 0 the system chooses, and Port reads the number.
bool HttpServer::Listen(const std::string &host, int port, std::string &error)
{
    beast::error_code failure;
    net::ip::address address = net::ip::make_address(host, failure);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    tcp::acceptor &acceptor = impl_->acceptor;
    if (!failure) {
        acceptor.open(endpoint.protocol(), failure);
    }
    if (!failure) {
        acceptor.set_option(net::socket_base::reuse_address(true), failure);
    }
    if (!failure && address.is_v6()) {
        acceptor.set_option(net::ip::v6_only(true), failure);
    }
    if (!failure) {
        acceptor.bind(endpoint, failure);
    }
    if (!failure) {
        acceptor.listen(net::socket_base::max_listen_connections, failure);
    }
    if (failure) {
        error = "cannot listen on " + host + " port " + std::to_string(port) + ": " +
                failure.message();
        return false;
    }
    return true;
}

int HttpServer::Port() const
{
    beast::error_code ignored;
    return impl_->acceptor.local_endpoint(ignored).port();
}

// The caller is one of the event threads: with `eventThreads` 4 the loop starts three and this
// thread is the fourth. The first accept is queued before they run, since ioc.run returns at once
// when it has no work.
void HttpServer::Run(int eventThreads, int workerThreads)
{
    impl_->workers.reset(new net::thread_pool(static_cast<size_t>(workerThreads)));
    impl_->Accept();
    std::vector<std::thread> threads;
    for (int i = 1; i < eventThreads; ++i) {
        threads.emplace_back([this] { impl_->RunEvents(); });
    }
    impl_->RunEvents();
    for (std::thread &thread : threads) {
        thread.join();
    }
    impl_->workers->join();
}

void HttpServer::Stop()
{
    Impl *impl = impl_.get();
    net::post(impl->ioc, [impl] {
        impl->stopping = true;
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->retryTimer.cancel();
        // Strong references are gathered under the lock and used after it: Leave takes the same
        // mutex, so a session that ended inside the call would deadlock.
        std::vector<std::shared_ptr<SessionBase>> live;
        {
            std::lock_guard<std::mutex> hold(impl->mutex);
            for (auto &entry : impl->sessions) {
                if (auto session = entry.second.lock()) {
                    live.push_back(session);
                }
            }
        }
        for (auto &session : live) {
            session->StopIfWaiting();
        }
    });
}
