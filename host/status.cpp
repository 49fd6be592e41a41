#include "host/status.h"

#include "live/live.h"
#include "sim/sim.h"

namespace {

const char *const kServices[] = {"ftpd", "ftpd-ssl", "ftpd-pure", "sftp"};

Json::Value TextOrNull(const std::string &text)
{
    return text.empty() ? Json::Value(Json::nullValue) : Json::Value(text);
}

Json::Value DaemonData(const qarnsim::DaemonStatus &daemon)
{
    Json::Value data(Json::objectValue);
    const bool runs = daemon.pid != 0;
    data["running"] = runs;
    data["pid"] = runs ? Json::Value(daemon.pid) : Json::Value(Json::nullValue);
    data["address"] = runs ? TextOrNull(daemon.address) : Json::Value(Json::nullValue);
    data["port"] = runs && daemon.port > 0 ? Json::Value(daemon.port) : Json::Value(Json::nullValue);
    data["start_error"] = TextOrNull(daemon.startError);
    Json::Value &collector = data["collector"] = Json::Value(Json::objectValue);
    const bool collects = runs && daemon.collectorPid != 0;
    collector["running"] = collects;
    collector["pid"] = collects ? Json::Value(daemon.collectorPid) : Json::Value(Json::nullValue);
    collector["restarts"] = daemon.collectorRestarts;
    collector["restart_error"] = TextOrNull(daemon.collectorError);
    return data;
}

}  // namespace

bool ServiceStatusData(Json::Value &data, std::string &message)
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
        bool runs = running && !paused;
        qarnsim::DaemonStatus daemon;
        if (live && qarnsim::LiveDaemonStatus(name, daemon)) {
            // Without its daemon a service does not run, whatever is stored.
            runs = runs && daemon.pid != 0;
            service["daemon"] = DaemonData(daemon);
        }
        service["running"] = runs;
        services[name] = service;
    }
    return true;
}
