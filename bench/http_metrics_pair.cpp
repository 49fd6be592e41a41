// qarn-http-metrics-pair: the HTTP host's routes on one device root twice,
// on two loopback ports: one router counts every answer for /metrics, the
// other counts nothing. scripts/bench-http measures the small gets on both
// in the same run, so that what the counting costs is a ratio of rates.
// Both listeners have as many event threads as serve; they are measured in
// turn, never at once.
//
//   qarn-http-metrics-pair MODULE_FILE
//     prints "PORT_WITH_METRICS PORT_WITHOUT_METRICS TOKEN", then serves
//     until it is killed (QARN_ROOT names the device root)
#include <cstdio>
#include <string>
#include <thread>

#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "host/serve_options.h"
#include "serve/http_server.h"
#include "serve/metrics_routes.h"
#include "serve/routes.h"
#include "serve/serve_static.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qarn-http-metrics-pair MODULE_FILE\n");
        return 2;
    }
    LoadedModule module;
    DeviceLock lock;
    std::string error;
    if (!module.Open(argv[1], error) || !lock.Open(error)) {
        fprintf(stderr, "qarn-http-metrics-pair: %s\n", error.c_str());
        return 1;
    }
    Dispatcher dispatcher(module, lock);
    WebFolder web("");
    // A fixed token: the pair listens on loopback only, for a benchmark.
    const std::string token(64, 'a');
    ServeMetrics metrics(module);
    Router counted(module, dispatcher, web, token, &metrics);
    Router uncounted(module, dispatcher, web, token);
    HttpLimits limits;
    HttpServer with(counted, limits);
    HttpServer without(uncounted, limits);
    if (!with.Listen("127.0.0.1", 0, error) || !without.Listen("127.0.0.1", 0, error)) {
        fprintf(stderr, "qarn-http-metrics-pair: %s\n", error.c_str());
        return 1;
    }
    printf("%d %d %s\n", with.Port(), without.Port(), token.c_str());
    fflush(stdout);
    std::thread other([&] { without.Run(ServeEventThreads(), ServeOptions().workers); });
    with.Run(ServeEventThreads(), ServeOptions().workers);
    without.Stop();
    other.join();
    return 0;
}
