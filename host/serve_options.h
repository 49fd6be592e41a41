// The options of `qarn-webapi serve`, defined once: the server program
// parses them, and the command-line host lists them in its --help and its
// bash completion without loading anything of the server.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

// The threads that wait on every connection and answer what does not block
// (quick module reads among it): four, or fewer on a machine with fewer
// cores (at least two). The library's floor server in the benchmark runs
// as many.
inline int ServeEventThreads()
{
    unsigned cores = std::thread::hardware_concurrency();
    return cores >= 4 ? 4 : 2;
}

struct HttpLimits {
    double headSeconds = 10;    // from the connection (or a request's first byte) to its head's end
    double bodySeconds = 60;    // for the whole body, and for sending an answer
    double idleSeconds = 15;    // between requests on a kept-alive connection
    double lingerSeconds = 5;   // reading the rest of a refused request before closing
    size_t lingerBytes = 256 * 1024 * 1024;
    size_t headBytes = 16 * 1024;
    int maxConnections = 512;
    int maxPerAddress = 256;
};

struct ServeOptions {
    std::string listen;     // ADDR:PORT; empty: 127.0.0.1 on the registry's "http" port
    std::string metricsListen;  // ADDR:PORT of the monitoring listener; empty: none
    std::string modulePath;
    std::string tokenFile;  // empty: <device root>/run/webapi.token
    std::string webDir;     // empty: DefaultWebDir()
    bool tls = false;       // HTTPS on loopback too
    std::string tlsCert;    // PEM files; both or neither
    std::string tlsKey;
    bool insecurePlainHttp = false;  // plain HTTP on a non-loopback address
    HttpLimits limits;
    int workers = 8;
};

namespace CLI {
class App;
}

// Adds serve's options to `app`, filling `serve` and `live` when parsed.
void AddServeOptions(CLI::App &app, ServeOptions &serve, bool &live);
