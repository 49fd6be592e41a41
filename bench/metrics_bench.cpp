// What the metrics cost the HTTP host: counting one answer (the route
// template looked up, its status counter and its histogram), alone and
// from as many threads as serve has event threads, and one scrape.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "serve/metrics_routes.h"

namespace {

LoadedModule &Module()
{
    static LoadedModule module;
    static bool opened = [] {
        std::string error;
        if (!module.Open(QARN_MODULE_FILE, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            exit(1);
        }
        return true;
    }();
    (void)opened;
    return module;
}

ServeMetrics &Metrics()
{
    static ServeMetrics metrics(Module());
    return metrics;
}

void BM_CountAnswer(benchmark::State &state)
{
    ServeMetrics &metrics = Metrics();
    HttpRequest head;
    head.method = "GET";
    head.target = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
    AccessNote note;
    note.apiCall = true;
    note.api = "QARN.Core.VizoVuvo.FTP.SFTP";
    note.version = "1";
    note.method = "get";
    note.outcome = AccessNote::Outcome::Success;
    for (auto _ : state) {
        metrics.Answered(head, 200, note, 0.0004);
    }
}
BENCHMARK(BM_CountAnswer)->Threads(1)->Threads(4)->UseRealTime();

// A device root of the benchmark's own, removed at exit.
struct TemporaryRoot {
    std::string path;
    TemporaryRoot()
    {
        char pattern[] = "/tmp/qarn-metrics-bench-XXXXXX";
        if (mkdtemp(pattern)) {
            path = pattern;
            setenv("QARN_ROOT", pattern, 1);
        }
    }
    ~TemporaryRoot()
    {
        std::error_code ignored;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ignored);
        }
    }
};

void BM_Scrape(benchmark::State &state)
{
    static TemporaryRoot root;
    if (root.path.empty()) {
        state.SkipWithError("no temporary root");
        return;
    }
    DeviceLock lock;
    std::string error;
    if (!lock.Open(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Dispatcher dispatcher(Module(), lock);
    HttpRequest request;
    request.method = "GET";
    request.target = "/metrics";
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = Metrics().Scrape(request, dispatcher).body.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
