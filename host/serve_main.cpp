// qarn-webapi-serve: the HTTP host as a program of its own, run by
// `qarn-webapi serve` (host/serve.h). It holds everything that HTTP and TLS
// need, so that the command-line host stays small.
//
//   qarn-webapi serve [--listen ADDR:PORT] [--module PATH] [--token-file FILE]
//                     [--web-dir DIR] [--live] [--tls] [--tls-cert FILE --tls-key FILE]
//                     [--insecure-plain-http] [--head-timeout S] [--body-timeout S]
//                     [--idle-timeout S] [--linger-timeout S] [--max-connections N]
//                     [--max-connections-per-address N] [--workers N]
#include <CLI/CLI.hpp>
#include <cstdio>
#include <syslog.h>

#include "host/loader.h"
#include "host/serve.h"
#include "live/live.h"
#include "platform/core.h"
#include "sim/sim.h"

namespace {

const int kExitUsage = 2;

// Serves the device; in live mode its daemons are brought to the stored
// service states first and stopped again when the server stops.
int ServeDevice(const ServeOptions &serve, bool live)
{
    if (live) {
        qarnsim::EnableLiveMode();
    }
    if (!qarnsim::LiveMode()) {
        return Serve(serve);
    }
    if (!qarnsim::StartLiveDaemons()) {
        fprintf(stderr, "qarn-webapi: a live daemon did not start (error 0x%04X); the "
                        "services report it as not running\n",
                static_cast<unsigned int>(VEXLCErrGet()));
    }
    int status = Serve(serve);
    qarnsim::StopLiveDaemons();
    return status;
}

void AddSeconds(CLI::App &app, const char *name, double &value, const char *what)
{
    app.add_option(name, value, std::string(what) + " (seconds)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
}

int Run(int argc, char **argv)
{
    CLI::App app{"qarn-webapi serve: answers the FTP settings API over HTTP"};
    app.name("qarn-webapi serve");
    ServeOptions serve;
    serve.modulePath = DefaultModulePath();
    app.add_option("--listen", serve.listen,
                   "ADDR:PORT to listen on (default 127.0.0.1 on the device's http port; port 0 "
                   "picks a free one)");
    app.add_option("--module", serve.modulePath, "the module to load");
    app.add_option("--token-file", serve.tokenFile,
                   "the token file (default <device root>/run/webapi.token)");
    app.add_option("--web-dir", serve.webDir, "the folder of the admin page");
    bool live = false;
    app.add_flag("--live", live,
                 "run real FTP and SFTP daemons behind the services (as QARN_SIM_LIVE=1 does), "
                 "stopped again when serve stops");
    app.add_flag("--tls", serve.tls,
                 "serve HTTPS on a loopback address too (a non-loopback one always gets it)");
    app.add_option("--tls-cert", serve.tlsCert,
                   "the certificate chain (PEM) for HTTPS; default: a self-signed one under "
                   "<device root>/run/tls/");
    app.add_option("--tls-key", serve.tlsKey, "the private key (PEM, mode 0600) of --tls-cert");
    app.add_flag("--insecure-plain-http", serve.insecurePlainHttp,
                 "serve plain HTTP on a non-loopback address: the token crosses the network in "
                 "clear text");
    HttpLimits &limits = serve.limits;
    AddSeconds(app, "--head-timeout", limits.headSeconds, "time for a request's head");
    AddSeconds(app, "--body-timeout", limits.bodySeconds,
               "time for a request's body, and for sending an answer");
    AddSeconds(app, "--idle-timeout", limits.idleSeconds,
               "time a kept-alive connection may wait for its next request");
    AddSeconds(app, "--linger-timeout", limits.lingerSeconds,
               "time to read what a refused request still sends before closing");
    app.add_option("--max-connections", limits.maxConnections, "connections at once")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-connections-per-address", limits.maxPerAddress,
                   "connections at once from one client address")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--workers", serve.workers, "threads that run requests")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
        return status == 0 ? 0 : kExitUsage;
    }
    openlog("qarn-webapi", LOG_PERROR, LOG_USER);
    int status = ServeDevice(serve, live);
    closelog();
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // The daemons behind the services, when live mode is on.
    qarnsim::InstallLiveMode();
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "qarn-webapi: %s\n", e.what());
        return kExitUsage;
    }
}
