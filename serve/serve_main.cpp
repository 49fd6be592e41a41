// qarn-webapi-serve: the HTTP host as a program of its own, run by
// `qarn-webapi serve` (host/serve.h). It holds everything that HTTP and TLS
// need, so that the command-line host stays small.
//
//   qarn-webapi serve [--listen ADDR:PORT] [--module PATH] [--token-file FILE]
//                     [--web-dir DIR] [--metrics-listen ADDR:PORT] [--live] [--tls]
//                     [--tls-cert FILE --tls-key FILE]
//                     [--insecure-plain-http] [--head-timeout S] [--body-timeout S]
//                     [--idle-timeout S] [--linger-timeout S] [--max-connections N]
//                     [--max-connections-per-address N] [--workers N]
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <syslog.h>

#include "cli/certificate_commands.h"
#include "host/loader.h"
#include "serve/serve.h"
#include "host/serve_options.h"
#include "live/live.h"
#include "platform/core.h"
#include "sim/sim.h"

namespace {

const int kExitUsage = 2;

// Serves the device; in live mode its daemons are brought to the stored
// service states first and stopped again when the server stops. A daemon
// of an enabled service that does not start (its port taken by another
// server, say) stops serve before it listens: a live host whose FTP or SFTP
// is not there fails to start, so that its service manager shows it failed.
int ServeDevice(const ServeOptions &serve, bool live)
{
    if (live) {
        qarnsim::EnableLiveMode();
    }
    if (!qarnsim::LiveMode()) {
        return Serve(serve);
    }
    // The daemons end with this server, however it ends.
    if (!qarnsim::TieLiveDaemonsToThisProcess()) {
        return kExitUsage;
    }
    if (!qarnsim::StartLiveDaemons()) {
        fprintf(stderr, "qarn-webapi: serve cannot start: a live daemon did not start "
                        "(error 0x%04X, the line above says why)\n",
                static_cast<unsigned int>(VEXLCErrGet()));
        qarnsim::StopLiveDaemons();
        return kExitUsage;
    }
    int status = Serve(serve);
    qarnsim::StopLiveDaemons();
    return status;
}

// True when standard error is the journal's stream (a service unit's
// StandardError=journal): systemd names that stream in JOURNAL_STREAM.
bool StandardErrorIsJournal()
{
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat info;
    return stream && sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(2, &info) == 0 &&
           info.st_dev == device && info.st_ino == inode;
}

int Run(int argc, char **argv)
{
    // qarn-webapi's certificate and tls commands, which need OpenSSL.
    if (IsCertificateCommand(argc, argv)) {
        return RunCertificateCommand(argc, argv);
    }
    CLI::App app{"qarn-webapi serve: answers the FTP settings API over HTTP"};
    app.name("qarn-webapi serve");
    ServeOptions serve;
    serve.modulePath = DefaultModulePath();
    bool live = false;
    AddServeOptions(app, serve, live);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
        return status == 0 ? 0 : kExitUsage;
    }
    // The module's log lines go to syslog and, for a person, to standard
    // error too; when standard error is the journal, syslog alone brings
    // them there, once each and with their priority.
    openlog("qarn-webapi", StandardErrorIsJournal() ? 0 : LOG_PERROR, LOG_USER);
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
