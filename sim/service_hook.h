// The service calls' one hook for what runs behind a service. Without a
// hook a service is its stored state only; live mode (live/) sets one that
// runs real daemons.
#pragma once

namespace qarnsim {

struct ServiceHook {
    // Called after a service's stored state changed: brings what runs
    // behind it along. False with the pending error set when that fails.
    bool (*changed)(const char *service);
    // Whether what runs behind the service runs.
    bool (*alive)(const char *service);
    // Called when a thread's outermost request scope ends, after the
    // request's service changes: what follows all of them together (live
    // mode: the ban engine's guarded ports) is brought along once there.
    // May be null.
    void (*requestEnded)();
};

// Whether the calling thread is within a request scope (sim.h).
bool InRequestScope();
// Runs the hook's requestEnded, when a hook with one is set.
void ServiceRequestEnded();

// Sets the hook; null removes it. The hook must outlive its use.
void SetServiceHook(const ServiceHook *hook);

// The stored state of a service, without asking the hook.
bool StoredServiceState(const char *name, bool &enabled, bool &alive);

}  // namespace qarnsim
