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

// The counts below are kept in shards, one per thread (up to kMetricShards
// threads, then shared), each on cache lines of its own: the event threads
// that count the same route at once then never pull a line from each
// other. A scrape adds the shards up.
const unsigned kMetricShards = 8;
// The shard of the calling thread.
unsigned MetricShard();

// A counter of whole numbers, added to without a lock.
class ShardedCounter {
public:
    void Increment() { shards_[MetricShard()].value.fetch_add(1, std::memory_order_relaxed); }
    unsigned long long Value() const;

private:
    struct alignas(64) Shard {
        std::atomic<unsigned long long> value{0};
    };
    Shard shards_[kMetricShards];
};

// A histogram of fixed buckets, observed without a lock (prometheus-cpp's
// own takes a mutex per observation). Its count is the sum of its buckets
// at collection, so a scrape never sees more observations than buckets.
class AtomicHistogram {
public:
    explicit AtomicHistogram(const std::vector<double> &bounds);
    void Observe(double value);
    prometheus::ClientMetric Collect() const;

private:
    struct alignas(64) Line {
        std::atomic<unsigned long long> value[8];
    };
    // Of shard s, value i (a bucket, or the sum in nanoseconds last).
    std::atomic<unsigned long long> &At(unsigned shard, size_t i) const
    {
        return lines_[shard * linesPerShard_ + i / 8].value[i % 8];
    }
    std::vector<double> bounds_;
    size_t linesPerShard_;
    std::unique_ptr<Line[]> lines_;  // kMetricShards shards of bounds_.size() + 2 values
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
