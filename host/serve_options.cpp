/*
 * Ties each command-line option to a field of the caller's ServeOptions, or to its live flag, by
 * reference. Nothing is parsed here: the fields change when the caller parses `app`, so both
 * objects must still exist then. Defaults shown in the help are read from the fields during this
 * call, so a caller that wants other defaults must set them first.
 */
#include "host/serve_options.h"

#include <CLI/CLI.hpp>

namespace {

// The check refuses zero and negative values at parse time, so 0 cannot be used to switch a
// timeout off; fractions such as 0.5 are accepted. The captured default is the field's present
// value, 10 for an untouched headSeconds.
void AddSeconds(CLI::App &app, const char *name, double &value, const char *what)
{
    app.add_option(name, value, std::string(what) + " (seconds)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("SECONDS");
}

}  // namespace

void AddServeOptions(CLI::App &app, ServeOptions &serve, bool &live)
{
    // No default is captured here: an empty string stands for the default address, so the
    // description has to spell it out.
    app.add_option("--listen", serve.listen,
                   "ADDR:PORT to listen on (default 127.0.0.1 on the device's http port; port 0 "
                   "picks a free one)")
        ->type_name("ADDR:PORT");
    // Without the option, the path the caller put in the field beforehand stays.
    app.add_option("--module", serve.modulePath, "the module to load")->type_name("FILE");
    app.add_option("--token-file", serve.tokenFile,
                   "the token file (default <device root>/run/webapi.token)")
        ->type_name("FILE");
    app.add_option("--web-dir", serve.webDir, "the folder of the admin page")->type_name("DIR");
    app.add_option("--metrics-listen", serve.metricsListen,
                   "ADDR:PORT of a second listener, for a monitoring network, that serves only "
                   "/metrics, /healthz and /readyz, without the token (plain HTTP)")
        ->type_name("ADDR:PORT");
    app.add_flag("--live", live,
                 "run real FTP and SFTP daemons behind the services (as QARN_SIM_LIVE=1 does), "
                 "stopped again when serve stops");
    app.add_flag("--tls", serve.tls,
                 "serve HTTPS on a loopback address too (a non-loopback one always gets it)");
    app.add_option("--tls-cert", serve.tlsCert,
                   "the certificate chain (PEM) for HTTPS; default: a self-signed one under "
                   "<device root>/run/tls/")
        ->type_name("FILE");
    app.add_option("--tls-key", serve.tlsKey, "the private key (PEM, mode 0600) of --tls-cert")
        ->type_name("FILE");
    app.add_flag("--insecure-plain-http", serve.insecurePlainHttp,
                 "serve plain HTTP on a non-loopback address: the token crosses the network in "
                 "clear text");
    // This has to be a reference: the options keep the addresses of its fields after this function
    // returns, and a local copy would be gone by then. lingerBytes and headBytes get no option and
    // keep their values from the struct.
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
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--max-connections-per-address", limits.maxPerAddress,
                   "connections at once from one client address")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("N");
    // Both ends of the range are allowed, so 1 and 256 pass while 0 and 257 are parse errors.
    app.add_option("--workers", serve.workers, "threads that run requests")
        ->check(CLI::Range(1, 256))
        ->capture_default_str()
        ->type_name("N");
}
