// Benchmarks of reading the activity log: a page of 100 records, newest
// first, from a log of 1,000,000 records (about 190 MB), unfiltered, deep
// into it, and with a filter that every tenth record matches; and a page
// of the oldest second (until the first second, which reads the whole log)
// against a full scan (a filter that matches nothing), timed in turn in one
// run, with their ratio.
//
//   qarn-log-bench [GOOGLE BENCHMARK OPTIONS]
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "activity/activity_log.h"
#include "host/log_pages.h"

namespace {

const int kRecords = 1000000;

// Writes the log once per run, in a temporary folder removed at exit.
const std::string &LogFile()
{
    // Empty until the first call, so later benchmarks, and the library's repeated calls of one
    // benchmark, reuse the same file.
    static std::string path;
    if (path.empty()) {
        char pattern[] = "/tmp/qarn-log-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            abort();
        }
        path = std::string(pattern) + "/activity.log";
        FILE *out = fopen(path.c_str(), "w");
        if (!out) {
            abort();
        }
        qarnsim::live::ActivityRecord record;
        record.protocol = "ftp";
        record.address = "127.0.0.2";
        record.action = "download";
        record.result = "ok";
        for (int n = 0; n < kRecords; ++n) {
            // Records are one millisecond apart and written oldest first, so the newest is the
            // last line, n = 999999.
            record.timeMs = 1798250584567LL + n;
            // Login alice has n = 0, 10, 20 and so on, 100,000 records in all; the others are
            // spread over 97 names, such as user13 for n = 13.
            record.login = n % 10 == 0 ? "alice" : "user" + std::to_string(n % 97);
            record.port = 40000 + n % 20000;
            record.path = "/public/file-" + std::to_string(n);
            record.bytes = n;
            record.extra = {{"session", std::to_string(1000 + n % 5000)}};
            std::string line = qarnsim::live::FormatActivityRecord(record);
            fwrite(line.data(), 1, line.size(), out);
        }
        fclose(out);
        // The lambda needs no capture, which atexit could not take, because path is static. path
        // was constructed before this registration, so it is destroyed only after the handler has
        // run. Cutting at the last slash gives the temporary folder.
        atexit([] {
            std::string command = "rm -rf '" + path.substr(0, path.rfind('/')) + "'";
            if (system(command.c_str()) != 0) {
                fprintf(stderr, "cannot remove %s\n", path.c_str());
            }
        });
    }
    return path;
}

// One page; false unless it holds `items` records.
bool ReadPage(const LogQuery &query, unsigned items)
{
    Json::Value page;
    int code = 0;
    std::string message;
    bool whole = ReadLogPage(LogFile(), query, page, code, message) && page["items"].size() == items;
    benchmark::DoNotOptimize(page);
    return whole;
}

void Page(benchmark::State &state, const LogQuery &query)
{
    LogFile();
    for (auto _ : state) {
        if (!ReadPage(query, 100)) {
            state.SkipWithError("the page is not whole");
            break;
        }
    }
}

void BM_NewestPage(benchmark::State &state)
{
    // Relies on a default query asking for 100 records, as Page rejects any other size.
    Page(state, LogQuery());
}

void BM_PageAtOffset(benchmark::State &state)
{
    LogQuery query;
    query.offset = state.range(0);
    Page(state, query);
}

void BM_FilteredPage(benchmark::State &state)
{
    LogQuery query;
    query.equals = {{"login", "alice"}};
    // The offset counts matching records, so with one match in ten an offset of 10,000 lies about
    // 100,000 records deep in the log.
    query.offset = state.range(0);
    Page(state, query);
}

// The oldest second's page (its 433 records from the log's start) and a
// filter that matches nothing, each read in turn; the counters give their
// times and the ratio of the two.
void BM_UntilFirstSecondVsFullScan(benchmark::State &state)
{
    LogQuery oldest;
    oldest.until = "2026-12-26T02:03:04";
    LogQuery nothing;
    nothing.equals = {{"login", "nobody"}};
    LogFile();
    double oldestSeconds = 0;
    double scanSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool whole = ReadPage(oldest, 100);
        auto middle = std::chrono::steady_clock::now();
        whole = ReadPage(nothing, 0) && whole;
        auto end = std::chrono::steady_clock::now();
        if (!whole) {
            state.SkipWithError("a page is not what it should be");
            break;
        }
        oldestSeconds += std::chrono::duration<double>(middle - start).count();
        scanSeconds += std::chrono::duration<double>(end - middle).count();
    }
    double runs = static_cast<double>(state.iterations());
    state.counters["until_ms"] = oldestSeconds * 1000 / runs;
    state.counters["scan_ms"] = scanSeconds * 1000 / runs;
    state.counters["ratio"] = scanSeconds > 0 ? oldestSeconds / scanSeconds : 0;
}

}  // namespace

BENCHMARK(BM_UntilFirstSecondVsFullScan)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NewestPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageAtOffset)->Arg(10000)->Arg(500000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredPage)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
