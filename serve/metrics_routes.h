// The HTTP host's monitoring: what it counts of its own requests and
// connections (ServeMetrics), and the three monitoring routes:
//
//   GET /metrics   the Prometheus text format, or OpenMetrics when the
//                  scraper's Accept asks for it
//   GET /healthz   200 "ok" while the host answers requests
//   GET /readyz    200 when the stores can be read and, in live mode, every
//                  enabled daemon accepts connections; 503 otherwise. With
//                  the token, the answer names each check and its result.
//
// Each request costs a few atomic additions, each on the counting thread's
// own shard of the counter (host/metrics.h): the counters of every route
// template are made at start, those of a status code on the first request
// of that template that gets it; no label set is built per request.
#pragma once

#include <memory>
#include <string>

#include "host/dispatch.h"
#include "host/loader.h"
#include "serve/route_types.h"

class ServeMetrics {
public:
    explicit ServeMetrics(const LoadedModule &module);
    ~ServeMetrics();
    ServeMetrics(const ServeMetrics &) = delete;
    ServeMetrics &operator=(const ServeMetrics &) = delete;

    // One answer sent: counted by its route template and status, its
    // duration observed, a refusal counted by its reason (framing, limits,
    // token), a write by its API and result.
    void Answered(const HttpRequest &head, int status, const AccessNote &note, double seconds);
    void ConnectionOpened();
    void ConnectionClosed();

    // The answer of GET /metrics; qarn_ready runs /readyz's checks.
    HttpAnswer Scrape(const HttpRequest &request, Dispatcher &dispatcher) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether `path` is /metrics, /healthz or /readyz.
bool IsMonitoringPath(const std::string &path);
// GET /healthz: "ok".
HttpAnswer HealthAnswer();
// GET /readyz; `detailed` (the token was given) names each check.
HttpAnswer ReadyAnswer(Dispatcher &dispatcher, bool detailed);
