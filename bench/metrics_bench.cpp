// What the metrics cost the HTTP host: counting one answer (the route
// template looked up, its status counter and its histogram), alone and
// from as many threads as serve has event threads, and one scrape: of a
// device without live mode, and of a live device root with 1,000 open
// sessions and 10,000 bans whose activity log holds 1 or 1,000,000
// records (the files as the collector and the ban engine write them; no
// daemon runs).
//
//   qarn-metrics-bench [--benchmark_filter=ScrapeLive]
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fstream>

#include "activity/counters.h"
#include "activity/sessions.h"
#include "defence/defence.h"
#include "defence/internal.h"
#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "serve/metrics_routes.h"

namespace {

// The module is opened on the first call and the same object is returned from then on.
// Initialisation of a static local runs once even when several benchmark threads arrive together,
// and a module that cannot be opened ends the process, so callers get no error to check.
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

// One object serves all the benchmarks here, so the threads of BM_CountAnswer count into the same
// metrics.
ServeMetrics &Metrics()
{
    static ServeMetrics metrics(Module());
    return metrics;
}

void BM_CountAnswer(benchmark::State &state)
{
    ServeMetrics &metrics = Metrics();
    // The request and its note are built before the loop, one pair per thread, so that only
    // Answered is timed.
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
// With several threads the rate is taken from wall-clock time rather than processor time, so
// waiting between threads shows in the figure.
BENCHMARK(BM_CountAnswer)->Threads(1)->Threads(4)->UseRealTime();

// A device root of the benchmark's own, removed at exit.
struct TemporaryRoot {
    std::string path;
    // When the folder cannot be made, path stays empty and QARN_ROOT is left alone; callers must
    // check path before they go on.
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
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ignored);
        }
    }
};

void BM_Scrape(benchmark::State &state)
{
    // Static because the library may call this function several times while it settles the number
    // of iterations; each call then finds the same root.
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

const int kOpenSessions = 1000;
const int kBans = 10000;

// The live device's files: the collector's session table and counters,
// the engine's bans, and an activity log of `records` records.
bool PrepareLiveRoot(long long records, std::string &error)
{
    using namespace qarnsim::live;
    // The clock is read once, so that sessions, bans and log records are all placed around the
    // same moment.
    const long long now = WallClockMs();
    SessionTable table;
    for (int i = 0; i < kOpenSessions; ++i) {
        ActivityRecord login;
        login.timeMs = now - 1000;
        login.protocol = "ftp";
        login.login = "user" + std::to_string(i);
        login.address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        login.port = 40000 + i;
        login.action = "login";
        login.result = "ok";
        login.extra.emplace_back("session", std::to_string(100000 + i));
        table.Take(login);
    }
    std::string sessions = SessionFilePath("ftpd");
    // An ofstream creates a file but not its folders.
    std::filesystem::create_directories(std::filesystem::path(sessions).parent_path());
    std::ofstream(sessions, std::ios::trunc) << table.Render();
    // The totals match the table just written: one successful login and one open session for each
    // entry.
    if (!AddCounters(CountersFile("ftpd"), {{"logins ftp ok", kOpenSessions}},
                     {{"sessions ftp", kOpenSessions}})) {
        error = "the collector's counters cannot be written";
        return false;
    }
    std::vector<qarnsim::Ban> bans;
    for (int i = 0; i < kBans; ++i) {
        qarnsim::Ban ban;
        ban.address = "192.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        ban.sinceMs = now - 1000;
        // An hour ahead, so that the bans are still running while the scrapes are timed.
        ban.untilMs = now + 3600 * 1000;
        ban.failures = 5;
        ban.protocol = "sftp";
        bans.push_back(ban);
    }
    std::filesystem::create_directories(std::filesystem::path(BansFile()).parent_path());
    {
        BansLock lock;
        // The list is written only if the lock is held; the block ends the lock's lifetime before
        // the counters are touched.
        if (!lock.Held() || !WriteBanList(bans)) {
            error = "the bans cannot be written";
            return false;
        }
    }
    // Five failures for each ban, as in the list: 50,000 for 10,000 bans.
    if (!AddCounters(CountersFile("defence"), {{"bans", kBans}, {"failures", 5 * kBans}}, {})) {
        error = "the engine's counters cannot be written";
        return false;
    }
    std::string log = ActivityLogPath();
    std::ofstream out(log, std::ios::trunc | std::ios::binary);
    ActivityRecord record;
    record.protocol = "ftp";
    record.login = "alice";
    record.address = "10.0.0.1";
    record.port = 40000;
    record.action = "download";
    record.path = "/public/a.txt";
    record.bytes = 1024;
    record.result = "ok";
    std::string chunk;
    for (long long i = 0; i < records; ++i) {
        // Times rise by 1 ms a record and end just before now: 1,000,000 records start 1,000
        // seconds back.
        record.timeMs = now - records + i;
        chunk += FormatActivityRecord(record);
        // Writes go out in pieces of about 1 MiB; the second condition flushes the rest, and is
        // what writes a log of one record.
        if (chunk.size() > (1 << 20) || i + 1 == records) {
            out << chunk;
            chunk.clear();
        }
    }
    // Closed before the check, so that a failure in the last flush is seen too.
    out.close();
    if (!out) {
        error = "the activity log cannot be written";
        return false;
    }
    return true;
}

void BM_ScrapeLive(benchmark::State &state)
{
    // Local, unlike the root in BM_Scrape: each call fills a new root, so logs of different sizes
    // never mix. That preparation stays outside the timed loop.
    TemporaryRoot root;
    if (root.path.empty()) {
        state.SkipWithError("no temporary root");
        return;
    }
    setenv("QARN_SIM_LIVE", "1", 1);
    std::string error;
    DeviceLock lock;
    if (!PrepareLiveRoot(state.range(0), error) || !lock.Open(error)) {
        // The environment belongs to the whole process, so live mode is switched off on this way
        // out as well as after the loop.
        unsetenv("QARN_SIM_LIVE");
        state.SkipWithError(error.c_str());
        return;
    }
    Dispatcher dispatcher(Module(), lock);
    HttpRequest request;
    request.method = "GET";
    request.target = "/metrics";
    std::string body;
    for (auto _ : state) {
        body = Metrics().Scrape(request, dispatcher).body;
    }
    unsetenv("QARN_SIM_LIVE");
    state.counters["bytes"] = static_cast<double>(body.size());
    // Reads 1 if the scrape reported all 10,000 bans as active, otherwise 0, which shows that the
    // prepared files were really read.
    state.counters["bans_active"] =
        body.find("qarn_defence_bans_active " + std::to_string(kBans)) != std::string::npos;
    // The goals beside the figures: under 5 ms and under 64 KiB.
    state.SetLabel(body.size() < 64 * 1024 ? "under 64 KiB (goal)" : "OVER 64 KiB (goal: under)");
}
BENCHMARK(BM_ScrapeLive)->Arg(1)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
