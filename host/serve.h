// qarn-webapi serve: the HTTP host. It loads the module as exec does and
// answers the API over HTTP (every /api route needs the bearer token), and
// serves the admin page's files. It stops on SIGINT or SIGTERM after the
// requests in flight are answered.
#pragma once

#include <cstddef>
#include <string>

struct ServeOptions {
    std::string listen;     // ADDR:PORT; empty: 127.0.0.1 on the registry's "http" port
    std::string modulePath;
    std::string tokenFile;  // empty: <device root>/run/webapi.token
    std::string webDir;     // empty: DefaultWebDir()
};

// Body caps: 1 MiB, except the chroot rule save, which takes whole rule sets.
const size_t kBodyCap = 1024 * 1024;
const size_t kChrootSaveBodyCap = 32 * 1024 * 1024;

// Runs the server until a stop signal; the exit status (0 after a stop,
// 2 when it cannot start).
int Serve(const ServeOptions &options);
