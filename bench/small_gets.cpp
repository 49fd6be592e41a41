// The small gets of the module on the device simulator, called straight
// through the API table, as the host's dispatcher calls them: one warm-up
// call, then N calls, each in a request scope of its own. Prints the time
// and the heap allocations (operator new) per call. With "host", each get
// goes through the host's dispatcher instead (the module loaded as the
// hosts load it; the row looked up, the device lock, the answer's envelope,
// its revision and the state kept for the change log), as serve and exec
// make it.
//
//   qarn-small-gets [sftp|ftp3|security|all] [N] [host]   (default all 100000)
//
// For instructions per call:
//   valgrind --tool=callgrind --toggle-collect='*RunCall*' qarn-small-gets ftp3 1000
//   valgrind --tool=callgrind --toggle-collect='*RunHostCall*' qarn-small-gets ftp3 1000 host
// and divide the collected total by N + 1 (the warm-up call included).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <json/value.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "module/table.h"
#include "platform/webapi.h"
#include "sim/sim.h"

// Stands in for the system logger: the module's log lines are dropped.
extern "C" void syslog(int, const char *, ...) {}

namespace {

std::atomic<unsigned long> gAllocations(0);

}  // namespace

void *operator new(size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void *memory = malloc(size ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void *memory) noexcept
{
    free(memory);
}

void operator delete(void *memory, size_t) noexcept
{
    free(memory);
}

namespace {

struct Get {
    const char *label;
    const char *api;
    int version;
};

const Get kGets[] = {
    {"sftp", "QARN.Core.VizoVuvo.FTP.SFTP", 1},
    {"ftp3", "QARN.Core.VizoVuvo.FTP", 3},
    {"security", "QARN.Core.VizoVuvo.FTP.Security", 1},
};

const APITableEntry *Row(const Get &get)
{
    for (const APITableEntry *row = GetAPITable(); row->api; ++row) {
        if (strcmp(get.api, row->api) == 0 && get.version == row->version &&
            strcmp("get", row->method) == 0) {
            return row;
        }
    }
    fprintf(stderr, "qarn-small-gets: no row %s %d get\n", get.api, get.version);
    exit(2);
}

__attribute__((noinline)) bool RunCall(const APITableEntry *row, const Json::Value &params)
{
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    {
        qarnsim::RequestScope scope;
        row->handler(&request, &response);
    }
    return response.AnswerCount() == 1 && response.IsSuccess();
}

__attribute__((noinline)) bool RunHostCall(Dispatcher &dispatcher, const Get &get,
                                           const Json::Value &params)
{
    CallResult result = dispatcher.Call(get.api, get.version, "get", params);
    return result.hostCode == 0 && result.success && !result.revision.empty();
}

bool Measure(const Get &get, long count, Dispatcher *dispatcher)
{
    const APITableEntry *row = Row(get);
    const Json::Value params(Json::objectValue);
    auto call = [&] {
        return dispatcher ? RunHostCall(*dispatcher, get, params) : RunCall(row, params);
    };
    if (!call()) {
        fprintf(stderr, "qarn-small-gets: %s get failed\n", get.label);
        return false;
    }
    unsigned long allocations = gAllocations.load();
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (!call()) {
            fprintf(stderr, "qarn-small-gets: %s get failed\n", get.label);
            return false;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    double nanoseconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    printf("%-9s %9.0f ns per call  %6.1f allocations per call\n", get.label, nanoseconds / count,
           static_cast<double>(gAllocations.load() - allocations) / count);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string which = argc > 1 ? argv[1] : "all";
    long count = argc > 2 ? atol(argv[2]) : 100000;
    const bool throughHost = argc > 3 && strcmp(argv[3], "host") == 0;
    if (count < 1 || argc > 4 || (argc > 3 && !throughHost)) {
        fprintf(stderr, "usage: qarn-small-gets [sftp|ftp3|security|all] [N] [host]\n");
        return 2;
    }
    char pattern[] = "/tmp/qarn-small-gets-XXXXXX";
    char *top = mkdtemp(pattern);
    if (!top) {
        perror("qarn-small-gets: mkdtemp");
        return 2;
    }
    std::string root = std::string(top) + "/root";
    setenv("QARN_ROOT", root.c_str(), 1);
    unsetenv("QARN_SIM_FAIL");
    unsetenv("QARN_SIM_JOURNAL");
    qarnsim::Reset();
    qarnsim::Root();
    LoadedModule module;
    DeviceLock lock;
    std::optional<Dispatcher> dispatcher;
    if (throughHost) {
        std::string error;
        if (!module.Open(QARN_MODULE_FILE, error) || !lock.Open(error)) {
            fprintf(stderr, "qarn-small-gets: %s\n", error.c_str());
            return 2;
        }
        dispatcher.emplace(module, lock);
    }
    bool ok = true;
    bool found = false;
    for (const Get &get : kGets) {
        if (which == "all" || which == get.label) {
            found = true;
            ok = Measure(get, count, dispatcher ? &*dispatcher : nullptr) && ok;
        }
    }
    std::string command = "rm -rf '" + std::string(top) + "'";
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "qarn-small-gets: cannot remove %s\n", top);
    }
    if (!found) {
        fprintf(stderr, "usage: qarn-small-gets [sftp|ftp3|security|all] [N] [host]\n");
        return 2;
    }
    return ok ? 0 : 1;
}
