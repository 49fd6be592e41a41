/*
 * Builds the status answer in two passes: first the stored state of each service, corrected by its
 * daemon in live mode, then the helper processes if asked for. A service whose state cannot be
 * read ends the call at once, with `message` set and `data` holding only what was gathered before
 * it. The data is therefore an answer only when the result is true. Throughout, a pid of 0 means
 * that the process does not run.
 */
#include "host/status.h"

#include "defence/defence.h"
#include "live/ftp_tls.h"
#include "live/live.h"
#include "sim/daemon_records.h"
#include "sim/sim.h"

namespace {

const char *const kServices[] = {"ftpd", "ftpd-ssl", "ftpd-pure", "sftp"};

// Null lets a client tell "nothing to report" from a text.
Json::Value TextOrNull(const std::string &text)
{
    return text.empty() ? Json::Value(Json::nullValue) : Json::Value(text);
}

// The address and port of a daemon that is not running are given as null even if its record still
// has them. The start error is kept in both cases, since it may explain why there is no pid.
Json::Value DaemonData(const qarnsim::DaemonStatus &daemon)
{
    Json::Value data(Json::objectValue);
    const bool runs = daemon.pid != 0;
    data["running"] = runs;
    data["pid"] = runs ? Json::Value(daemon.pid) : Json::Value(Json::nullValue);
    data["address"] = runs ? TextOrNull(daemon.address) : Json::Value(Json::nullValue);
    data["port"] = runs && daemon.port > 0 ? Json::Value(daemon.port) : Json::Value(Json::nullValue);
    data["start_error"] = TextOrNull(daemon.startError);
    return data;
}

// A helper beside the daemons as it runs now (pid 0: it does not), and
// what serve's supervisor did with it.
Json::Value HelperData(int pid, int restarts, const std::string &restartError)
{
    Json::Value data(Json::objectValue);
    data["running"] = pid != 0;
    data["pid"] = pid != 0 ? Json::Value(pid) : Json::Value(Json::nullValue);
    data["restarts"] = restarts;
    data["restart_error"] = TextOrNull(restartError);
    return data;
}

}  // namespace

bool ServiceStatusData(Json::Value &data, std::string &message, bool helpers)
{
    data = Json::Value(Json::objectValue);
    const bool live = qarnsim::LiveMode();
    data["live"] = live;
    Json::Value &services = data["services"] = Json::Value(Json::objectValue);
    for (const char *name : kServices) {
        bool enabled = false;
        bool running = false;
        bool paused = false;
        if (!qarnsim::StoredServiceStatus(name, enabled, running, paused)) {
            message = std::string("the state of the service \"") + name +
                      "\" cannot be read from the device";
            return false;
        }
        Json::Value service(Json::objectValue);
        service["enabled"] = enabled;
        service["paused"] = paused;
        // Paused wins over running: a service stored as running and paused is reported with
        // "running" false.
        bool runs = running && !paused;
        qarnsim::DaemonStatus daemon;
        // Outside live mode the stored state alone decides. The same holds when no daemon status
        // is available, and the "daemon" member is then left out.
        if (live && qarnsim::LiveDaemonStatus(name, daemon)) {
            // Without its daemon a service does not run, whatever is stored.
            runs = runs && daemon.pid != 0;
            service["daemon"] = DaemonData(daemon);
        }
        service["running"] = runs;
        services[name] = service;
    }
    // The reference declared inside this block hides the `helpers` parameter, so the flag can be
    // tested only here.
    if (live && helpers) {
        // The log collector of each daemon and the ban engine.
        Json::Value &helpers = data["helpers"] = Json::Value(Json::objectValue);
        // The first name of a pair makes the JSON key and the second selects the daemon: "ftpd"
        // gives "ftpd_log".
        const char *const daemons[][2] = {{"ftpd", "ftpd"}, {"sftp", "sftp"}};
        for (const auto &daemonOf : daemons) {
            qarnsim::DaemonStatus daemon;
            if (qarnsim::LiveDaemonStatus(daemonOf[1], daemon)) {
                // A collector counts as running only while its daemon does, so a pid left in the
                // record of a stopped daemon is not shown. Its restarts and last error still are.
                helpers[std::string(daemonOf[0]) + "_log"] =
                    HelperData(daemon.pid != 0 ? daemon.collectorPid : 0,
                               daemon.collectorRestarts, daemon.collectorError);
            }
        }
        // pure-ftpd's certificate agent, while the daemon runs with one.
        qarnsim::DaemonStatus ftpd;
        // The daemon's pid is tested first because the agent's pid is looked up from it. When a
        // condition fails the entry is absent, not shown as stopped.
        if (qarnsim::LiveDaemonStatus("ftpd", ftpd) && ftpd.pid != 0 &&
            qarnsim::live::FtpdUsesCertificateAgent()) {
            qarnsim::live::HelperRestarts agent = qarnsim::live::ReadHelperRestarts("certd");
            helpers["ftpd_certd"] = HelperData(qarnsim::live::CertificateAgentPid(ftpd.pid),
                                               agent.restarts, agent.error);
        }
        qarnsim::DefenceEngineStatus engine = qarnsim::ReadDefenceEngineStatus();
        // The start error is passed on only while the engine has no pid, so an old failure is not
        // shown beside a running engine.
        helpers["defence"] = HelperData(engine.pid, engine.restarts,
                                        engine.pid == 0 ? engine.startError : "");
    }
    return true;
}
