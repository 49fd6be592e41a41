// qarn-webapi serve: the HTTP host. It loads the module as exec does and
// answers the API over HTTP (every /api route needs the bearer token), and
// serves the admin page's files. It stops on SIGINT or SIGTERM after the
// requests in flight are answered.
//
// Loopback addresses get plain HTTP unless --tls is given; any other
// address gets HTTPS (with the named certificate, else a self-signed one
// made under the device root), or plain HTTP only with
// --insecure-plain-http.
#pragma once

#include <string>

#include "host/http_server.h"

struct ServeOptions {
    std::string listen;     // ADDR:PORT; empty: 127.0.0.1 on the registry's "http" port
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

// Runs the server until a stop signal; the exit status (0 after a stop,
// 2 when it cannot start).
int Serve(const ServeOptions &options);
