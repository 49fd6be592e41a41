// Benchmark of listing the open sessions: 100 and 1,000 sessions, each a
// real process with one process under it (as an SSH session has), so that
// the listing reads what it reads on a device: each process's stat and open
// files under /proc, and the TCP connections. Timed in turn in one run,
// with their ratio (10 is linear).
//
//   qarn-sessions-bench [GOOGLE BENCHMARK OPTIONS]
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "activity/sessions.h"
#include "sim/daemon_records.h"

namespace {

using qarnsim::live::LiveSession;

// `count` session processes of this program, each with a child, stopped
// (and waited for) with their holder.
class FakeDaemon {
public:
    explicit FakeDaemon(int count)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            abort();
        }
        for (int n = 0; n < count; ++n) {
            pid_t session = fork();
            if (session < 0) {
                abort();
            }
            if (session == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                pid_t child = fork();
                if (child == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    int pid = getpid();
                    if (write(ready[1], &pid, sizeof(pid)) != sizeof(pid)) {
                        _exit(1);
                    }
                    pause();
                    _exit(0);
                }
                pause();
                _exit(0);
            }
            sessions_.push_back(session);
        }
        close(ready[1]);
        // Listed once every session's child runs.
        for (int n = 0; n < count; ++n) {
            int pid = 0;
            if (read(ready[0], &pid, sizeof(pid)) != sizeof(pid)) {
                abort();
            }
        }
        close(ready[0]);
        for (pid_t pid : sessions_) {
            LiveSession session;
            session.pid = pid;
            session.daemon = "sftp";
            session.protocol = "sftp";
            session.login = "user" + std::to_string(pid % 97);
            session.address = "192.0.2.7";
            session.port = 40000 + pid % 20000;
            table_[pid] = session;
        }
    }
    ~FakeDaemon()
    {
        for (pid_t pid : sessions_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    // The listing as a daemon's: its processes are this program's, in this
    // program's namespace, seeing its /etc/passwd.
    size_t List() const
    {
        qarnsim::live::Identity identity;
        identity.ns = qarnsim::live::NamespaceOf(getpid());
        identity.passwd = qarnsim::live::FileId("/etc/passwd");
        return qarnsim::live::ListNamespaceSessions(identity, Program(), getpid(), table_).size();
    }

    static std::string Program()
    {
        char path[4096];
        ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
        return length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
    }

private:
    std::vector<pid_t> sessions_;
    std::map<int, LiveSession> table_;
};

void ListSessions(benchmark::State &state)
{
    FakeDaemon daemon(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t listed = daemon.List();
        if (listed != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("not every session is listed");
            break;
        }
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(ListSessions)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The mean time of one listing of `count` sessions over `rounds`.
double MeanMs(int count, int rounds)
{
    FakeDaemon daemon(count);
    daemon.List();
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < rounds; ++n) {
        benchmark::DoNotOptimize(daemon.List());
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           rounds;
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    double hundred = MeanMs(100, 50);
    double thousand = MeanMs(1000, 10);
    printf("sessions listing: 100 sessions %.2f ms (goal <= 20 ms), 1,000 sessions %.2f ms; "
           "ratio %.1f (10 is linear)\n",
           hundred, thousand, thousand / hundred);
    printf("(the machine runs %zu processes besides)\n",
           qarnsim::live::NamespaceProcesses(qarnsim::live::NamespaceOf(getpid()), "").size());
    benchmark::Shutdown();
    return 0;
}
