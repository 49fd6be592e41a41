// Service control, service-action events, the firewall and the system
// event log.
//
// Each service has a run key (1: enabled, 2: disabled), a running state and
// a paused state, kept in /etc/services.conf. A service is enabled exactly
// when its run key is 1: the plain start and stop calls set the run key as
// well as the running state, the low-level servicectl calls change only the
// running state, and the run-key call only the run key.
#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/system.h"
#include "sim/internal.h"
#include "sim/service_hook.h"
#include "sim/sim.h"

using namespace qarnsim;

namespace {

const char kServicesPath[] = "/etc/services.conf";

// What runs behind the services; null: nothing but the stored states.
const ServiceHook *gServiceHook = nullptr;

bool HookServiceChanged(const char *name)
{
    return !gServiceHook || gServiceHook->changed(name);
}

bool HookServiceAlive(const char *name)
{
    return !gServiceHook || gServiceHook->alive(name);
}

struct Service {
    int runKey = 2;
    int running = 0;
    int paused = 0;
};

bool ReadService(const KeyValueFile &file, const char *name, Service &service);

bool LoadService(KeyValueFile &file, const char *name, Service &service)
{
    if (!name || !*name) {
        SIM_ERROR(kErrBadArgument);
        return false;
    }
    if (!file.Load(kServicesPath)) {
        return false;
    }
    // The services read from the same parse before on this thread; the
    // parse is kept alive with them, so that its address names that parse.
    struct Known {
        std::string name;
        Service service;
    };
    thread_local std::shared_ptr<const KeyValueEntries> knownFrom;
    thread_local std::vector<Known> known;
    if (knownFrom != file.Loaded()) {
        knownFrom = file.Loaded();
        known.clear();
    }
    for (const Known &entry : known) {
        if (entry.name == name) {
            service = entry.service;
            return true;
        }
    }
    if (!ReadService(file, name, service)) {
        return false;
    }
    if (knownFrom && known.size() < 16) {
        known.push_back({name, service});
    }
    return true;
}

bool ReadService(const KeyValueFile &file, const char *name, Service &service)
{
    // The keys are NAME.runkey, NAME.running and NAME.paused, built in one
    // buffer of the thread's that keeps its room from call to call.
    thread_local std::string key;
    key.assign(name);
    key += '.';
    const size_t prefix = key.size();
    auto field = [&](const char *suffix) -> const std::string & {
        key.resize(prefix);
        key += suffix;
        return key;
    };
    if (!file.Has(field("runkey"))) {
        SIM_ERROR(kErrNotFound);
        return false;
    }
    return file.ReadInt(field("runkey"), service.runKey) &&
           file.ReadInt(field("running"), service.running) &&
           file.ReadInt(field("paused"), service.paused);
}

bool SaveService(KeyValueFile &file, const char *name, const Service &service)
{
    std::string prefix = std::string(name) + ".";
    file.SetInt(prefix + "runkey", service.runKey);
    file.SetInt(prefix + "running", service.running);
    file.SetInt(prefix + "paused", service.paused);
    return file.Save(kServicesPath);
}

// Loads a service, lets `change` alter it and stores it; -1 on failure.
template <class Change>
int UpdateService(const char *name, Change change)
{
    KeyValueFile file;
    Service service;
    if (!LoadService(file, name, service)) {
        return -1;
    }
    change(service);
    // What runs behind the service (live mode's daemon) follows the stored state.
    return SaveService(file, name, service) && HookServiceChanged(name) ? 0 : -1;
}

}  // namespace

namespace qarnsim {

void SetServiceHook(const ServiceHook *hook)
{
    gServiceHook = hook;
}

void ServiceRequestEnded()
{
    if (gServiceHook && gServiceHook->requestEnded) {
        gServiceHook->requestEnded();
    }
}

bool SeedServices()
{
    return SeedFile(kServicesPath, {
                                       {"ftpd.runkey", "1"},
                                       {"ftpd.running", "1"},
                                       {"ftpd.paused", "0"},
                                       {"ftpd-ssl.runkey", "2"},
                                       {"ftpd-ssl.running", "0"},
                                       {"ftpd-ssl.paused", "0"},
                                       {"ftpd-pure.runkey", "1"},
                                       {"ftpd-pure.running", "1"},
                                       {"ftpd-pure.paused", "0"},
                                       {"sftp.runkey", "2"},
                                       {"sftp.running", "0"},
                                       {"sftp.paused", "0"},
                                   });
}

// The stored state alone: whether the named service is enabled and whether
// it runs unpaused; false when it cannot be read.
bool StoredServiceState(const char *name, bool &enabled, bool &alive)
{
    KeyValueFile file;
    Service service;
    if (!LoadService(file, name, service)) {
        return false;
    }
    enabled = service.runKey == 1;
    alive = service.running && !service.paused;
    return true;
}

bool StoredServiceStatus(const std::string &name, bool &enabled, bool &running, bool &paused)
{
    KeyValueFile file;
    Service service;
    if (!LoadService(file, name.c_str(), service)) {
        return false;
    }
    enabled = service.runKey == 1;
    running = service.running != 0;
    paused = service.paused != 0;
    return true;
}

// As StoredServiceState; with a hook (live mode) a service runs only while
// what runs behind it does.
bool ServiceState(const char *name, bool &enabled, bool &alive)
{
    if (!StoredServiceState(name, enabled, alive)) {
        return false;
    }
    alive = alive && HookServiceAlive(name);
    return true;
}

}  // namespace qarnsim

extern "C" {

int VEXLServiceIsEnabled(const char *service)
{
    if (Enter("VEXLServiceIsEnabled", [&] { return Args{Arg(service)}; })) {
        return -1;
    }
    bool enabled = false;
    bool alive = false;
    return ServiceState(service, enabled, alive) && enabled ? 1 : 0;
}

int VEXLServiceStart(const char *service, int flags)
{
    if (Enter("VEXLServiceStart", [&] { return Args{Arg(service), Arg(flags)}; })) {
        return -1;
    }
    return UpdateService(service, [](Service &s) {
        s.runKey = 1;
        s.running = 1;
        s.paused = 0;
    });
}

int VEXLServiceStop(const char *service, int flags)
{
    if (Enter("VEXLServiceStop", [&] { return Args{Arg(service), Arg(flags)}; })) {
        return -1;
    }
    return UpdateService(service, [](Service &s) {
        s.runKey = 2;
        s.running = 0;
        s.paused = 0;
    });
}

int VEXLServicePause(const char *service)
{
    if (Enter("VEXLServicePause", [&] { return Args{Arg(service)}; })) {
        return -1;
    }
    return UpdateService(service, [](Service &s) { s.paused = s.running ? 1 : 0; });
}

int VEXLServiceResume(const char *service)
{
    if (Enter("VEXLServiceResume", [&] { return Args{Arg(service)}; })) {
        return -1;
    }
    return UpdateService(service, [](Service &s) {
        s.paused = 0;
        if (s.runKey == 1) {
            s.running = 1;
        }
    });
}

int VEXLServicectlStart(const char *service, int flags)
{
    if (Enter("VEXLServicectlStart", [&] { return Args{Arg(service), Arg(flags)}; })) {
        return -1;
    }
    return UpdateService(service, [](Service &s) {
        s.running = 1;
        s.paused = 0;
    });
}

int VEXLServicectlStop(const char *service, int flags)
{
    if (Enter("VEXLServicectlStop", [&] { return Args{Arg(service), Arg(flags)}; })) {
        return -1;
    }
    return UpdateService(service, [](Service &s) {
        s.running = 0;
        s.paused = 0;
    });
}

int VEXLServicecfgRunKeySet(const char *service, int value)
{
    if (Enter("VEXLServicecfgRunKeySet", [&] { return Args{Arg(service), Arg(value)}; })) {
        return -1;
    }
    if (value != 1 && value != 2) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    return UpdateService(service, [value](Service &s) { s.runKey = value; });
}

int VEXLServicectlEventEmit(const char *event, PVEXLCSZHASH hash, int flags)
{
    std::string entries = HashEntries(hash);
    if (Enter("VEXLServicectlEventEmit", {Arg(event), entries, Arg(flags)})) {
        return -1;
    }
    if (!event || !*event || !hash) {
        SIM_ERROR(kErrBadArgument);
        return -1;
    }
    return AppendLine(DevicePath(kServiceActionLogPath), std::string(event) + " " + entries)
               ? 0
               : -1;
}

int QARNFwRuleHup(void)
{
    if (Enter("QARNFwRuleHup", {})) {
        return -1;
    }
    return AppendLine(DevicePath(kFirewallLogPath), "reload") ? 0 : -1;
}

int QARNLogSet1(int category, int level, unsigned int event, const char *text1,
                const char *text2, const char *text3, const char *text4)
{
    if (Enter("QARNLogSet1", {Arg(category), Arg(level), Hex(event), Arg(text1), Arg(text2),
                              Arg(text3), Arg(text4)})) {
        return -1;
    }
    const char *texts[] = {text1, text2, text3, text4};
    std::string line = Hex(event);
    for (const char *text : texts) {
        line += " " + Quote(text ? text : "");
    }
    return AppendLine(DevicePath(kEventLogPath), line) ? 0 : -1;
}

}  // extern "C"
