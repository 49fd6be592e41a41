// The live port move against the daemon's own start, in one run (as root,
// in a network namespace of its own: scripts/bench-port-move):
//
//   move   an FTP (v3) or SFTP set that changes only the port, from the call
//          to its answer (the daemon then answers on the new port);
//   start  the daemon's own start for the same configuration: its process
//          started in its namespace until it answers on its port.
//
// Rounds alternate the two, so that both see the same machine; the ratio of
// the medians is the figure (goal: at most 2).
//
//   qarn-port-move-bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <json/reader.h>
#include <json/value.h>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <vector>

#include "defence/internal.h"
#include "live/internal.h"
#include "live/live.h"
#include "module/table.h"
#include "platform/webapi.h"
#include "sim/sim.h"

// The module's log lines are dropped.
extern "C" void syslog(int, const char *, ...) {}

namespace {

const char kFtpApi[] = "QARN.Core.VizoVuvo.FTP";
const char kSftpApi[] = "QARN.Core.VizoVuvo.FTP.SFTP";

const APITableEntry *Row(const char *api, int version, const char *method)
{
    for (const APITableEntry *row = GetAPITable(); row->api; ++row) {
        if (strcmp(api, row->api) == 0 && version == row->version &&
            strcmp(method, row->method) == 0) {
            return row;
        }
    }
    fprintf(stderr, "qarn-port-move-bench: no row %s %d %s\n", api, version, method);
    exit(2);
}

void Call(const char *api, int version, const std::string &params)
{
    Json::Value value;
    Json::Reader().parse(params, value);
    QARN::APIRequest request(value);
    QARN::APIResponse response;
    {
        qarnsim::RequestScope scope;
        Row(api, version, "set")->handler(&request, &response);
    }
    if (!response.IsSuccess()) {
        fprintf(stderr, "qarn-port-move-bench: %s set %s failed\n", api, params.c_str());
        qarnsim::StopLiveDaemons();
        exit(1);
    }
}

bool Answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answers = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return answers;
}

double Ms(const std::function<void()> &work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Waits (at most 5 s) until the ban engine's set holds just the stored
// ports, as the supervisor leaves it after a move.
void Settle()
{
    for (int i = 0; i < 500; ++i) {
        std::vector<int> wanted = qarnsim::live::GuardedPorts();
        std::string text;
        for (int port : wanted) {
            text += std::to_string(port) + "\n";
        }
        std::ifstream in(qarnsim::live::PortsFile());
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (kept == text) {
            return;
        }
        usleep(10000);
    }
    fprintf(stderr, "qarn-port-move-bench: the old port stayed in the ban engine's set\n");
}

struct Kind {
    const char *label;
    const char *api;
    int version;
    const char *daemon;
    const char *program;
    int firstPort;
};

void Measure(const Kind &kind, int rounds)
{
    std::vector<double> moves;
    std::vector<double> starts;
    int port = kind.firstPort;
    std::string paramsOf = kind.version == 3
                               ? R"({"enable_ftp":true,"enable_ftps":false,"portnum":)"
                               : R"({"enable":true,"portnum":)";
    Call(kind.api, kind.version, paramsOf + std::to_string(port) + "}");
    for (int round = 0; round < rounds; ++round) {
        int next = port + 1 + round % 2;
        moves.push_back(Ms([&] { Call(kind.api, kind.version, paramsOf + std::to_string(next) + "}"); }));
        if (!Answers(next) || Answers(port)) {
            fprintf(stderr, "qarn-port-move-bench: %s did not move from %d to %d\n", kind.label,
                    port, next);
            qarnsim::StopLiveDaemons();
            exit(1);
        }
        port = next;
        // The next round starts from a settled device: the supervisor has
        // taken the old port out of the ban engine's set (bounded wait).
        Settle();
        // The same configuration, started by itself.
        qarnsim::live::Daemon daemon;
        bool prepared = std::string(kind.daemon) == "ftpd"
                            ? qarnsim::live::PrepareFtpDaemon(true, false, daemon)
                            : qarnsim::live::PrepareSftpDaemon(daemon);
        if (!prepared || !qarnsim::live::StopDaemon(kind.daemon, kind.program)) {
            fprintf(stderr, "qarn-port-move-bench: cannot prepare the %s daemon\n", kind.label);
            qarnsim::StopLiveDaemons();
            exit(1);
        }
        bool started = false;
        starts.push_back(Ms([&] { started = qarnsim::live::StartDaemon(daemon); }));
        if (!started || !Answers(port)) {
            fprintf(stderr, "qarn-port-move-bench: the %s daemon did not start by itself\n",
                    kind.label);
            qarnsim::StopLiveDaemons();
            exit(1);
        }
    }
    double move = Median(moves);
    double start = Median(starts);
    printf("%-5s port move %7.1f ms (min %.1f)   daemon's own start %6.1f ms (min %.1f)   "
           "ratio %.2f (goal <= 2)\n",
           kind.label, move, *std::min_element(moves.begin(), moves.end()), start,
           *std::min_element(starts.begin(), starts.end()), move / start);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (rounds < 1 || getenv("QARN_TEST_NETNS") == nullptr ||
        strcmp(getenv("QARN_TEST_NETNS"), "1") != 0) {
        fprintf(stderr, "usage: qarn-port-move-bench [ROUNDS], as root, under tests/support/netns-run\n");
        return 2;
    }
    // In the working folder: a device root on the machine's disk, where
    // its flushes cost what they cost (netns-run's /tmp is a tmpfs).
    char pattern[] = "qarn-port-move-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("qarn-port-move-bench: mkdtemp");
        return 2;
    }
    char here[4096];
    if (!getcwd(here, sizeof(here))) {
        perror("qarn-port-move-bench: getcwd");
        return 2;
    }
    std::string top = std::string(here) + "/" + pattern;
    setenv("QARN_ROOT", (top + "/root").c_str(), 1);
    qarnsim::InstallLiveMode();
    qarnsim::EnableLiveMode();
    qarnsim::Root();
    // As serve --live: the daemons end with this process, and its
    // supervisor watches the helpers.
    if (!qarnsim::TieLiveDaemonsToThisProcess()) {
        return 2;
    }
    const Kind kinds[] = {{"FTP", kFtpApi, 3, "ftpd", "/usr/sbin/pure-ftpd", 2121},
                          {"SFTP", kSftpApi, 1, "sftp", "/usr/sbin/sshd", 2221}};
    for (const Kind &kind : kinds) {
        Measure(kind, rounds);
    }
    qarnsim::StopLiveDaemons();
    std::string command = "rm -rf '" + top + "'";
    return system(command.c_str()) == 0 ? 0 : 1;
}
