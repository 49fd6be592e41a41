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

#include "host/serve_options.h"

// Runs the server until a stop signal; the exit status (0 after a stop,
// 2 when it cannot start).
int Serve(const ServeOptions &options);
