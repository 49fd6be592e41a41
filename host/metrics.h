// What the HTTP host's /metrics is made of, apart from HTTP: a histogram
// whose observation is a few atomic additions, the families of live mode
// (read at scrape time from the daemons' status and the counters files of
// the log collectors and the ban engine, activity/counters.h, never from
// the activity log), and the two exposition formats: Prometheus' text
// format (prometheus-cpp's serializer) and OpenMetrics.
//
// Every label value comes from a small fixed set (a route template, a
// status code, a protocol, a result, a service); no login, address, path
// or file name is ever one.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

// A histogram of fixed buckets, observed without a lock (prometheus-cpp's
// own takes a mutex per observation). Its count is the sum of its buckets
// at collection, so a scrape never sees more observations than buckets.
class AtomicHistogram {
public:
    explicit AtomicHistogram(const std::vector<double> &bounds);
    void Observe(double value);
    prometheus::ClientMetric Collect() const;

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<unsigned long long>[]> counts_;  // bounds_.size() + 1
    std::atomic<unsigned long long> sumNanos_{0};
};

// The request duration buckets, in seconds: 100 µs to 10 s.
const std::vector<double> &RequestDurationBuckets();

// qarn_build_info{version="..."} 1
prometheus::MetricFamily BuildInfoFamily();

// The families of live mode, each with every series of its fixed label
// sets (0 where nothing was counted): the daemons (up, starts), sessions,
// logins, transfers and their bytes, the activity records written and
// dropped, and the ban engine's counts. Only qarn_live_mode when live mode
// is off.
std::vector<prometheus::MetricFamily> LiveFamilies();

// qarn_certificate_expiry_timestamp_seconds{certificate="..."}: when each
// certificate in force ends (host/certificate.h, CertificateExpiries).
struct CertificateExpiry;
prometheus::MetricFamily CertificateExpiryFamily(const std::vector<CertificateExpiry> &expiries);

// Whether an Accept field asks for OpenMetrics.
bool WantsOpenMetrics(const std::string &accept);
extern const char kPrometheusTextType[];
extern const char kOpenMetricsType[];
// The exposition text of `families`.
std::string PrometheusText(const std::vector<prometheus::MetricFamily> &families);
std::string OpenMetricsText(const std::vector<prometheus::MetricFamily> &families);
