/*
 * Starts the HTTP host, runs it until it is stopped, and turns a failed start into exit status 2.
 * Serve fills in the web folder and hands over to an HttpHost, whose Run goes in a fixed order:
 * the address, the module with its lock and token, the certificate choice, the listeners, and last
 * the threads. The main and the monitoring router share one module, dispatcher, token and metrics
 * object, all owned by HttpHost, so it has to outlive both servers.
 */
#include "serve/serve.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <thread>

#include "host/dispatch.h"
#include "serve/http_server.h"
#include "serve/metrics_routes.h"
#include "serve/routes.h"
#include "serve/serve_static.h"
#include "serve/tls_files.h"
#include "serve/token.h"
#include "sim/sim.h"

namespace {

// Run and Serve return this value as the exit status, so a failing step prints its reason and
// leaves in one statement.
int StartFailure(const std::string &message)
{
    fprintf(stderr, "qarn-webapi: %s\n", message.c_str());
    return 2;
}

// The first port that the device's port registry holds for "http".
bool RegistryHttpPort(int &port, std::string &error)
{
    std::ifstream in(qarnsim::DevicePath("/etc/ports.conf"));
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        // The key has to be exactly http from the start of the line; a space before the equals
        // sign makes it another key.
        if (equals == std::string::npos || line.substr(0, equals) != "http") {
            continue;
        }
        std::string value = line.substr(equals + 1);
        // The value may be quoted and may go on after a comma or colon. From "8080,8443" the
        // quotes go first, then everything from the comma, which leaves 8080. A single port has
        // neither character, and substr keeps it whole.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        value = value.substr(0, value.find_first_of(",:"));
        // At most five digits keep atoi within an int; 70000 gets past this test and fails the
        // range test below.
        if (!value.empty() && value.size() <= 5 &&
            value.find_first_not_of("0123456789") == std::string::npos) {
            port = atoi(value.c_str());
            if (port > 0 && port <= 65535) {
                return true;
            }
        }
        // Only the first http line counts: when its value is no usable port the search ends here,
        // whatever later lines hold.
        break;
    }
    error = "the port registry holds no port for \"http\"; give --listen ADDR:PORT";
    return false;
}

// Filled by ParseListen, or by hand in Run when no address was given. `loopback` decides whether
// ChooseTls asks for HTTPS by itself and whether Run prints its warnings.
struct ListenAddress {
    std::string host;  // numeric, without brackets
    int port = 0;
    bool ipv6 = false;
    bool loopback = false;
};

bool ParseListen(const std::string &text, ListenAddress &address, std::string &error)
{
    // Set before any parsing, so that each return of false below carries it. It stays set on
    // success too, so callers must go by the return value.
    error = "--listen takes ADDR:PORT with a numeric address, such as 127.0.0.1:8080 or "
            "[::1]:8080, not \"" + text + "\"";
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // For [::1]:8080 `close` is 4: the host is the three characters between the brackets, and
        // the port text starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        address.host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        address.ipv6 = true;
    } else {
        size_t colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the address's last group.
        if (colon == std::string::npos || text.find(':') != colon) {
            return false;
        }
        address.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    address.port = atoi(portText.c_str());
    // Port 0 passes. The URL that Run prints takes its port from the listening server, not from
    // here.
    if (address.port > 65535) {
        return false;
    }
    unsigned char bytes[16];
    if (address.ipv6) {
        if (inet_pton(AF_INET6, address.host.c_str(), bytes) != 1) {
            return false;
        }
        static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
        address.loopback = memcmp(bytes, kLoopback6, sizeof(kLoopback6)) == 0;
    } else {
        if (inet_pton(AF_INET, address.host.c_str(), bytes) != 1) {
            return false;
        }
        address.loopback = bytes[0] == 127;
    }
    return true;
}

// The URL a person opens: the bound address, or loopback for a wildcard.
// The URL a person opens: the bound address, or loopback for a wildcard.
std::string ServedUrl(const ListenAddress &address, int port, bool tls)
{
    std::string host = address.host;
    if (host == "0.0.0.0") {
        host = "127.0.0.1";
    } else if (address.ipv6) {
        host = "[" + (host == "::" ? std::string("::1") : host) + "]";
    }
    return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port) + "/";
}

// The certificate and key to serve HTTPS with; both empty for plain HTTP.
bool ChooseTls(const ServeOptions &options, const ListenAddress &address, std::string &cert,
               std::string &key, std::string &error)
{
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    bool wanted = options.tls || !options.tlsCert.empty() ||
                  (!address.loopback && !options.insecurePlainHttp);
    if (!wanted) {
        return true;
    }
    // With this option set, the last case above cannot hold, so getting here means that a TLS
    // option was given as well.
    if (options.insecurePlainHttp) {
        error = "--insecure-plain-http cannot go with --tls, --tls-cert or --tls-key";
        return false;
    }
    if (!options.tlsCert.empty()) {
        cert = options.tlsCert;
        key = options.tlsKey;
        return CheckKeyFile(key, error);
    }
    // A kept key is checked like a named one: someone may have opened it up.
    return EnsureSelfSignedCertificate({address.host}, cert, key, error) &&
           CheckKeyFile(key, error);
}

// The routers keep references to module_, web_ and token_, and options_ is itself a reference, so
// none of these may go away while a server still uses a router.
class HttpHost {
public:
    explicit HttpHost(const ServeOptions &options) : options_(options), web_(options.webDir) {}

    int Run();

private:
    bool Prepare(std::string &error);

    const ServeOptions &options_;
    WebFolder web_;
    LoadedModule module_;
    DeviceLock lock_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<Router> router_;
    std::string token_;
    std::unique_ptr<ServeMetrics> metrics_;
    std::unique_ptr<Router> monitoringRouter_;  // with --metrics-listen
};

// Builds the parts in the order they need each other and stops at the first failure: the
// dispatcher takes the opened module and lock, and the token is loaded before a router is made
// with it.
bool HttpHost::Prepare(std::string &error)
{
    if (!module_.Open(options_.modulePath, error) || !lock_.Open(error)) {
        return false;
    }
    dispatcher_.reset(new Dispatcher(module_, lock_));
    std::string tokenFile = options_.tokenFile;
    if (tokenFile.empty()) {
        tokenFile = DefaultTokenFile(error);
        if (tokenFile.empty()) {
            return false;
        }
    }
    if (!LoadOrCreateToken(tokenFile, token_, error)) {
        return false;
    }
    metrics_.reset(new ServeMetrics(module_));
    router_.reset(new Router(module_, *dispatcher_, web_, token_, metrics_.get()));
    if (!options_.metricsListen.empty()) {
        // Given the same metrics object as the main router, so that the monitoring listener
        // reports what the main server counted.
        monitoringRouter_.reset(new Router(module_, *dispatcher_, web_, token_, metrics_.get(), true));
    }
    return true;
}

int HttpHost::Run()
{
    ListenAddress address;
    std::string error;
    if (options_.listen.empty()) {
        address.host = "127.0.0.1";
        address.loopback = true;
        if (!RegistryHttpPort(address.port, error)) {
            return StartFailure(error);
        }
    } else if (!ParseListen(options_.listen, address, error)) {
        return StartFailure(error);
    }
    std::string certFile;
    std::string keyFile;
    std::string fingerprint;
    if (!Prepare(error) || !ChooseTls(options_, address, certFile, keyFile, error)) {
        return StartFailure(error);
    }
    HttpServer server(*router_, options_.limits);
    // TLS is set up before the socket listens, so that no client reaches the server while it has
    // no certificate.
    if ((!certFile.empty() && !server.UseTls(certFile, keyFile, error)) ||
        !server.Listen(address.host, address.port, error)) {
        return StartFailure(error);
    }
    fingerprint = server.TlsFingerprint();
    int port = server.Port();
    // The monitoring listener: plain HTTP, no token, three routes.
    std::unique_ptr<HttpServer> monitor;
    ListenAddress monitorAddress;
    if (monitoringRouter_) {
        if (!ParseListen(options_.metricsListen, monitorAddress, error)) {
            // The message from ParseListen begins with --listen; cutting it at the first space and
            // putting the other option's name in front makes it fit. Returning is still simple
            // here, as no thread has been started that would have to be joined.
            return StartFailure("--metrics-listen" + error.substr(error.find(' ')));
        }
        monitor.reset(new HttpServer(*monitoringRouter_, options_.limits));
        if (!monitor->Listen(monitorAddress.host, monitorAddress.port, error)) {
            return StartFailure(error);
        }
    }

    // Stop signals are taken by one thread, which stops the server; every
    // other thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::atomic<bool> finished(false);
    std::thread stopper([&] {
        // sigtimedwait gives up after 100 ms, so the loop sees `finished` soon after Run sets it,
        // even when no signal ever comes.
        const timespec tick = {0, 100 * 1000 * 1000};
        while (!finished) {
            if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
                server.Stop();
                if (monitor) {
                    monitor->Stop();
                }
                return;
            }
        }
    });

    // The token goes into the URL's fragment, which a browser keeps to itself and does not send
    // with the request.
    std::string line = "qarn-webapi: serving " + ServedUrl(address, port, !certFile.empty()) +
                       "#token=" + token_;
    if (!fingerprint.empty()) {
        line += " (TLS certificate SHA-256 fingerprint " + fingerprint + ")";
    }
    if (!address.loopback) {
        line += " (listening on the non-loopback address " + address.host +
                ": reachable from other machines";
        if (certFile.empty()) {
            line += "; plain HTTP: the token crosses the network in clear text";
        }
        line += ")";
    }
    printf("%s\n", line.c_str());
    std::thread monitoring;
    if (monitor) {
        std::string url = ServedUrl(monitorAddress, monitor->Port(), false);
        printf("qarn-webapi: monitoring %smetrics, %shealthz and %sreadyz without the token%s\n",
               url.c_str(), url.c_str(), url.c_str(),
               monitorAddress.loopback ? "" : " (reachable from other machines)");
        // One event thread and two workers, in the order of the main server's Run arguments below.
        monitoring = std::thread([&monitor] { monitor->Run(1, 2); });
    }
    // Standard output is fully buffered when it is not a terminal; without the flush, a program
    // waiting for these lines would not see them while the server runs.
    fflush(stdout);

    server.Run(ServeEventThreads(), options_.workers);
    // The main server has ended, whatever ended it, so the monitor is told to stop too; the join
    // would otherwise wait for as long as it runs.
    if (monitor) {
        monitor->Stop();
        monitoring.join();
    }
    // The stopper uses locals of this function by reference, so it has to be joined before they go
    // out of scope.
    finished = true;
    stopper.join();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    fprintf(stderr, "qarn-webapi: stopped\n");
    return 0;
}

}  // namespace

int Serve(const ServeOptions &options)
{
    // A write to a connection that the client has closed then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // A copy, as the web folder may be filled in; it lives until Run returns, which the reference
    // inside HttpHost needs.
    ServeOptions resolved = options;
    if (resolved.webDir.empty()) {
        resolved.webDir = DefaultWebDir();
    }
    try {
        HttpHost host(resolved);
        return host.Run();
    } catch (const std::exception &e) {
        return StartFailure(std::string("the server failed: ") + e.what());
    }
}
