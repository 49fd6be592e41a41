/*
 * Builds the metric families of the web host and turns families into the text a scraper reads, as
 * the Prometheus text format or as OpenMetrics. Stored settings, daemon status, counter files and
 * the ban count are read anew on each LiveFamilies call, and nothing of them is kept between
 * calls. Counters and histograms that threads update at the same time are spread over shards,
 * which are added up only when they are read. WantsOpenMetrics judges the Accept field;
 * PrometheusText leaves the writing to prometheus-cpp, while OpenMetricsText writes the lines
 * itself and derives the type names from the families' suffixes.
 */
#include "host/metrics.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include <prometheus/text_serializer.h>

#include "activity/counters.h"
#include "defence/defence.h"
#include "defence/internal.h"
#include "host/certificate.h"
#include "live/live.h"
#include "sim/sim.h"

#ifndef QARN_VERSION
// A build that defines no version still compiles, and its qarn_build_info then carries
// version="unknown".
#define QARN_VERSION "unknown"
#endif

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

// These words are looked up as well as shown: a service name goes to StoredServiceStatus, and the
// words of the four lists below become parts of counter keys. Changing one changes both the label
// and the value found.
const char *const kServices[] = {"ftpd", "ftpd-ssl", "sftp"};
const char *const kProtocols[] = {"ftp", "ftps", "sftp"};
const char *const kDirections[] = {"upload", "download"};
const char *const kLoginResults[] = {"ok", "refused"};
const char *const kTransferResults[] = {"ok", "aborted", "failed"};

// Sets the counter and the gauge field alike, so one helper serves both types: a writer reads the
// field that the family's type names.
ClientMetric Sample(double value, std::vector<ClientMetric::Label> labels = {})
{
    ClientMetric metric;
    // In name order, as prometheus-cpp's own families keep theirs.
    std::sort(labels.begin(), labels.end());
    metric.label = std::move(labels);
    metric.counter.value = value;
    metric.gauge.value = value;
    return metric;
}

MetricFamily Family(const char *name, const char *help, MetricType type)
{
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    return family;
}

// A key not in the file counts as 0, so a series is there from the first scrape on and does not
// appear only with its first event.
long long Value(const qarnsim::live::CounterValues &values, const std::string &key)
{
    auto found = values.find(key);
    return found == values.end() ? 0 : found->second;
}

// The sum of one key over the collectors' files.
struct CollectorCounts {
    // Both files are read once, when the object is made. All sums taken from one object thus come
    // from the same reading, though the two files are read one after the other.
    qarnsim::live::CounterValues ftpd = qarnsim::live::ReadCounters(
        qarnsim::live::CountersFile("ftpd"));
    qarnsim::live::CounterValues sftp = qarnsim::live::ReadCounters(
        qarnsim::live::CountersFile("sftp"));
    long long Sum(const std::string &key) const { return Value(ftpd, key) + Value(sftp, key); }
};

// Besides adding its families it reports through ftpRuns and sftpRuns which daemons run, which
// AddActivityFamilies needs for the open sessions.
void AddDaemonFamilies(std::vector<MetricFamily> &families, bool &ftpRuns, bool &sftpRuns)
{
    MetricFamily enabled = Family("qarn_service_enabled",
                                  "Whether the service is enabled in the stored settings",
                                  MetricType::Gauge);
    MetricFamily up = Family("qarn_daemon_up",
                             "Whether the daemon behind an enabled service runs (1) or not (0)",
                             MetricType::Gauge);
    qarnsim::DaemonStatus ftpd;
    qarnsim::DaemonStatus sftpd;
    qarnsim::LiveDaemonStatus("ftpd", ftpd);
    qarnsim::LiveDaemonStatus("sftp", sftpd);
    // A pid of 0 stands for a daemon that does not run. Both statuses are taken once before the
    // loop, so every service is judged by the same look.
    ftpRuns = ftpd.pid != 0;
    sftpRuns = sftpd.pid != 0;
    for (const char *service : kServices) {
        bool isEnabled = false;
        bool running = false;
        bool paused = false;
        bool read = qarnsim::StoredServiceStatus(service, isEnabled, running, paused);
        // Three services share two daemons: ftpd and ftpd-ssl are both judged by the FTP daemon,
        // sftp by its own.
        bool daemonRuns = std::string(service) == "sftp" ? sftpRuns : ftpRuns;
        // Up needs the stored state and the live process to agree. A service that is enabled but
        // paused gives enabled 1 and up 0; one whose status cannot be read gives 0 for both.
        bool isUp = read && isEnabled && running && !paused && daemonRuns;
        enabled.metric.push_back(Sample(read && isEnabled ? 1 : 0, {{"service", service}}));
        up.metric.push_back(Sample(isUp ? 1 : 0, {{"service", service}}));
    }
    MetricFamily starts = Family("qarn_daemon_starts_total",
                                 "Starts of the daemon that answered on their port",
                                 MetricType::Counter);
    for (const char *daemon : {"ftpd", "sftp"}) {
        starts.metric.push_back(
            Sample(static_cast<double>(qarnsim::live::DaemonStarts(daemon)), {{"daemon", daemon}}));
    }
    families.push_back(std::move(enabled));
    families.push_back(std::move(up));
    families.push_back(std::move(starts));
}

// Counter keys are words joined by single spaces, such as "logins ftps refused" or "transfers sftp
// upload ok". They must match the keys in the collectors' files exactly, since a key not found
// reads as 0 without any error.
void AddActivityFamilies(std::vector<MetricFamily> &families, bool ftpRuns, bool sftpRuns)
{
    CollectorCounts counts;
    MetricFamily sessions = Family("qarn_sessions_open", "Logged-in sessions open now",
                                   MetricType::Gauge);
    MetricFamily logins = Family("qarn_logins_total", "Logins by protocol and result",
                                 MetricType::Counter);
    MetricFamily bytes = Family("qarn_transferred_bytes_total",
                                "Bytes of finished transfers by protocol and direction",
                                MetricType::Counter);
    MetricFamily transfers = Family("qarn_transfers_total",
                                    "Transfers by protocol, direction and result",
                                    MetricType::Counter);
    for (const char *protocol : kProtocols) {
        std::string p = protocol;
        // A collector's table outlives its daemon only as a last state.
        bool runs = p == "sftp" ? sftpRuns : ftpRuns;
        // Only this gauge is forced to 0 when the daemon is down. The counters below keep their
        // last totals, since a counter that drops to 0 reads as a reset to a scraper.
        sessions.metric.push_back(Sample(runs ? static_cast<double>(counts.Sum("sessions " + p)) : 0,
                                         {{"protocol", protocol}}));
        for (const char *result : kLoginResults) {
            logins.metric.push_back(
                Sample(static_cast<double>(counts.Sum("logins " + p + " " + result)),
                       {{"protocol", protocol}, {"result", result}}));
        }
        for (const char *direction : kDirections) {
            std::string d = direction;
            bytes.metric.push_back(Sample(static_cast<double>(counts.Sum("bytes " + p + " " + d)),
                                          {{"protocol", protocol}, {"direction", direction}}));
            for (const char *result : kTransferResults) {
                // Each combination is written even when it is 0: three protocols, two directions
                // and three results make 18 series.
                transfers.metric.push_back(
                    Sample(static_cast<double>(counts.Sum("transfers " + p + " " + d + " " + result)),
                           {{"protocol", protocol}, {"direction", direction}, {"result", result}}));
            }
        }
    }
    MetricFamily written = Family("qarn_activity_records_written_total",
                                  "Records the log collectors wrote to the activity log",
                                  MetricType::Counter);
    written.metric.push_back(Sample(static_cast<double>(counts.Sum("records_written"))));
    MetricFamily dropped = Family("qarn_activity_records_dropped_total",
                                  "Records the log collectors could not write to the activity log",
                                  MetricType::Counter);
    dropped.metric.push_back(Sample(static_cast<double>(counts.Sum("records_dropped"))));
    families.push_back(std::move(sessions));
    families.push_back(std::move(logins));
    families.push_back(std::move(bytes));
    families.push_back(std::move(transfers));
    families.push_back(std::move(written));
    families.push_back(std::move(dropped));
}

// Whether the engine that the pid file names runs for this root: one
// process looked at, where the engine's full status would look at every
// process of the machine.
bool EngineRuns()
{
    // No path, or a file that cannot be opened, means that no engine runs. The "e" in the mode
    // closes the file on exec, so a child process does not inherit it.
    std::string pidFile = qarnsim::live::EnginePidFile();
    FILE *file = pidFile.empty() ? nullptr : fopen(pidFile.c_str(), "re");
    if (!file) {
        return false;
    }
    long pid = 0;
    bool read = fscanf(file, "%ld", &pid) == 1;
    fclose(file);
    // The range is checked before the cast, as a long may hold more than an int does. It also
    // keeps 0, negative numbers and process 1 from being taken for the engine.
    return read && pid > 1 && pid <= INT_MAX &&
           qarnsim::live::EngineOfThisRoot(static_cast<int>(pid));
}

// Three totals come from the "defence" counter file, while the bans in force are counted anew and
// the engine is looked up by its pid file, so these two do not depend on that file.
void AddDefenceFamilies(std::vector<MetricFamily> &families)
{
    qarnsim::live::CounterValues counts =
        qarnsim::live::ReadCounters(qarnsim::live::CountersFile("defence"));
    long long inForce = 0;
    std::string error;
    qarnsim::CountBansInForce(inForce, error);
    MetricFamily engine = Family("qarn_defence_engine_up", "Whether the ban engine runs",
                                 MetricType::Gauge);
    engine.metric.push_back(Sample(EngineRuns() ? 1 : 0));
    MetricFamily active = Family("qarn_defence_bans_active", "Bans in force now",
                                 MetricType::Gauge);
    active.metric.push_back(Sample(static_cast<double>(inForce)));
    MetricFamily made = Family("qarn_defence_bans_total", "Bans the ban engine made",
                               MetricType::Counter);
    made.metric.push_back(Sample(static_cast<double>(Value(counts, "bans"))));
    MetricFamily failures = Family("qarn_defence_failures_total",
                                   "Refused logins the ban engine counted",
                                   MetricType::Counter);
    failures.metric.push_back(Sample(static_cast<double>(Value(counts, "failures"))));
    MetricFamily packets = Family("qarn_defence_refused_packets_total",
                                  "Packets of banned addresses that the firewall refused",
                                  MetricType::Counter);
    packets.metric.push_back(Sample(static_cast<double>(Value(counts, "packets"))));
    families.push_back(std::move(engine));
    families.push_back(std::move(active));
    families.push_back(std::move(made));
    families.push_back(std::move(failures));
    families.push_back(std::move(packets));
}

// A sample value as both formats write it.
std::string NumberText(double value)
{
    // NaN and the infinities go first, because printf would write them as "nan" and "inf", not in
    // the spelling of the formats.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char text[40];
    // Whole numbers are written in full: 1000000 stays "1000000", where the loop below would stop
    // at "1e+06". Below 1e15 a double holds whole numbers exactly, so no digit is made up.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        snprintf(text, sizeof(text), "%.0f", value);
    } else {
        // The shortest text that reads back as the same number.
        for (int precision = 1; precision <= 17; ++precision) {
            // 0.25 gives "0.2" at precision 1, which reads back as another number, then "0.25" at
            // precision 2, which ends the loop. 17 digits are enough for any double, so the last
            // round leaves an exact text at worst.
            snprintf(text, sizeof(text), "%.*g", precision, value);
            if (strtod(text, nullptr) == value) {
                break;
            }
        }
    }
    return text;
}

// Works in one pass, so a backslash that it adds is not escaped again. `quote` is set for label
// values, which stand between double quotes; help text is written without them.
std::string Escaped(const std::string &text, bool quote)
{
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

// The extra label, used for a bucket's le, comes last, and its value is not escaped: pass only
// text that needs no escaping. With neither labels nor an extra one the result is empty, not "{}".
std::string Labels(const std::vector<ClientMetric::Label> &labels, const char *extraName = nullptr,
                   const std::string &extraValue = "")
{
    if (labels.empty() && !extraName) {
        return "";
    }
    std::string text = "{";
    for (const auto &label : labels) {
        // A length above 1 means that something already follows the opening brace, so a comma is
        // due. A label result="ok" and an extra le of 0.5 give {result="ok",le="0.5"}.
        text += (text.size() > 1 ? "," : "") + label.name + "=\"" + Escaped(label.value, true) + "\"";
    }
    if (extraName) {
        text += std::string(text.size() > 1 ? "," : "") + extraName + "=\"" + extraValue + "\"";
    }
    return text + "}";
}

// The name must be longer than the suffix: this keeps the subtraction from wrapping below zero and
// never leaves an empty name, so "_total" itself comes back unchanged. Callers also compare the
// result with the name to test for the suffix.
std::string WithoutSuffix(const std::string &name, const std::string &suffix)
{
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return name.substr(0, name.size() - suffix.size());
    }
    return name;
}

}  // namespace

// A thread draws its number at its first call and keeps it for life. Numbers go round, so with
// more threads than shards some share one; the slots must therefore stay atomic.
unsigned MetricShard()
{
    static std::atomic<unsigned> next{0};
    thread_local const unsigned shard =
        next.fetch_add(1, std::memory_order_relaxed) % kMetricShards;
    return shard;
}

// The shards are read one after the other while threads go on adding, so the sum is not a picture
// of one instant.
unsigned long long ShardedCounter::Value() const
{
    unsigned long long sum = 0;
    for (const Shard &shard : shards_) {
        sum += shard.value.load(std::memory_order_relaxed);
    }
    return sum;
}

// A shard needs a slot for each bound, one for values above the last bound and one for the sum,
// rounded up to lines of eight slots. With 16 bounds that is 18 slots, (18 + 7) / 8 = 3 lines. The
// size of lines_ uses linesPerShard_, and members are initialised in the order of their
// declaration, so linesPerShard_ must be declared first.
AtomicHistogram::AtomicHistogram(const std::vector<double> &bounds)
    : bounds_(bounds), linesPerShard_((bounds.size() + 2 + 7) / 8),
      lines_(new Line[kMetricShards * linesPerShard_])
{
    for (unsigned shard = 0; shard < kMetricShards; ++shard) {
        // Covers the slots that only fill up the last line too. Before C++20 a std::atomic made
        // without a value holds none that may be read.
        for (size_t i = 0; i < linesPerShard_ * 8; ++i) {
            At(shard, i).store(0, std::memory_order_relaxed);
        }
    }
}

void AtomicHistogram::Observe(double value)
{
    // Finds the first bound not below the value, so a value equal to a bound counts in that
    // bucket, as le demands. With the request buckets 0.003 stops at index 5 (0.005), while 20
    // passes all 16 bounds and lands in the last slot, index 16. NaN compares false and falls into
    // bucket 0.
    size_t bucket = 0;
    while (bucket < bounds_.size() && value > bounds_[bucket]) {
        ++bucket;
    }
    const unsigned shard = MetricShard();
    At(shard, bucket).fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds so that a plain integer add will do: 0.5 adds
    // 500000000. Negative values and NaN add 0, since converting them to an unsigned integer is
    // undefined.
    double nanos = value > 0 ? value * 1e9 : 0;
    At(shard, bounds_.size() + 1)
        .fetch_add(static_cast<unsigned long long>(nanos), std::memory_order_relaxed);
}

// Slots hold separate counts, and only here are they made cumulative: counts of 2, 0 and 1 become
// 2, 2 and 3. Threads may observe meanwhile, so the sum and the count can differ by a few
// observations.
ClientMetric AtomicHistogram::Collect() const
{
    ClientMetric metric;
    unsigned long long cumulative = 0;
    unsigned long long sumNanos = 0;
    for (unsigned shard = 0; shard < kMetricShards; ++shard) {
        sumNanos += At(shard, bounds_.size() + 1).load(std::memory_order_relaxed);
    }
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        for (unsigned shard = 0; shard < kMetricShards; ++shard) {
            cumulative += At(shard, i).load(std::memory_order_relaxed);
        }
        ClientMetric::Bucket bucket;
        bucket.cumulative_count = cumulative;
        bucket.upper_bound = i < bounds_.size() ? bounds_[i] : INFINITY;
        metric.histogram.bucket.push_back(bucket);
    }
    // Taken from the running total after the +Inf bucket, so the count always equals that bucket,
    // as both formats require.
    metric.histogram.sample_count = cumulative;
    metric.histogram.sample_sum = static_cast<double>(sumNanos) / 1e9;
    return metric;
}

// Upper bounds in seconds. They must rise, because Observe stops at the first bound that is not
// exceeded. The list is made once and lives to the program's end, so the reference stays valid.
const std::vector<double> &RequestDurationBuckets()
{
    static const std::vector<double> buckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                1,      2.5,     5,      10};
    return buckets;
}

// The value is a constant 1 and the version sits in the label. The name's _info ending is what
// makes OpenMetricsText write the family as type info.
MetricFamily BuildInfoFamily()
{
    MetricFamily family = Family("qarn_build_info", "The version of the web host", MetricType::Gauge);
    family.metric.push_back(Sample(1, {{"version", QARN_VERSION}}));
    return family;
}

// One sample for each certificate given. An empty list still gives the family, just without
// samples.
MetricFamily CertificateExpiryFamily(const std::vector<CertificateExpiry> &expiries)
{
    MetricFamily family = Family("qarn_certificate_expiry_timestamp_seconds",
                                 "When the certificate in force ends (Unix time)", MetricType::Gauge);
    for (const CertificateExpiry &expiry : expiries) {
        family.metric.push_back(Sample(expiry.notAfterSeconds, {{"certificate", expiry.certificate}}));
    }
    return family;
}

std::vector<MetricFamily> LiveFamilies()
{
    std::vector<MetricFamily> families;
    bool live = qarnsim::LiveMode();
    MetricFamily mode = Family("qarn_live_mode", "Whether live mode runs real daemons (1) or not (0)",
                               MetricType::Gauge);
    mode.metric.push_back(Sample(live ? 1 : 0));
    families.push_back(std::move(mode));
    // Outside live mode the answer ends here with qarn_live_mode 0 alone, and no daemon, counter
    // file or ban is looked at.
    if (!live) {
        return families;
    }
    bool ftpRuns = false;
    bool sftpRuns = false;
    // Must come before AddActivityFamilies, which takes the two flags filled here; left false,
    // they would turn all open sessions into 0.
    AddDaemonFamilies(families, ftpRuns, sftpRuns);
    AddActivityFamilies(families, ftpRuns, sftpRuns);
    AddDefenceFamilies(families);
    return families;
}

// Each type belongs to one writer below, this one to PrometheusText and the next to
// OpenMetricsText; an answer must pair them so.
const char kPrometheusTextType[] = "text/plain; version=0.0.4; charset=utf-8";
const char kOpenMetricsType[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";

bool WantsOpenMetrics(const std::string &accept)
{
    // Prometheus asks for OpenMetrics first, with the text format as a
    // fallback of lower quality; a scraper that names only the text format
    // gets it.
    size_t at = 0;
    // The test is <= because `at` may equal the length, for an empty field or after a trailing
    // comma. substr then gives an empty item, which matches nothing, and the loop ends.
    while (at <= accept.size()) {
        size_t comma = accept.find(',', at);
        std::string item = accept.substr(at, comma == std::string::npos ? std::string::npos
                                                                         : comma - at);
        // An item of blanks only is erased whole, as find_first_not_of then gives npos.
        item.erase(0, item.find_first_not_of(" \t"));
        std::string type = item.substr(0, item.find(';'));
        while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
            type.pop_back();
        }
        if (strcasecmp(type.c_str(), "application/openmetrics-text") == 0) {
            size_t q = item.find("q=");
            // Without a q the type is wanted. "q=0.5" gives true and "q=0", which means not
            // acceptable, gives false; the other items' q values are not compared.
            return q == std::string::npos || atof(item.c_str() + q + 2) > 0;
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return false;
}

std::string PrometheusText(const std::vector<MetricFamily> &families)
{
    return prometheus::TextSerializer().Serialize(families);
}

// The families carry names in the Prometheus style, so the suffix is cut for the TYPE and HELP
// lines and put back on the samples: qarn_logins_total is declared as "qarn_logins counter",
// qarn_build_info as "qarn_build info".
std::string OpenMetricsText(const std::vector<MetricFamily> &families)
{
    std::string out;
    for (const MetricFamily &family : families) {
        std::string name = family.name;
        const char *type = "gauge";
        if (family.type == MetricType::Counter) {
            name = WithoutSuffix(name, "_total");
            type = "counter";
        } else if (family.type == MetricType::Histogram) {
            type = "histogram";
        } else if (family.type == MetricType::Gauge && WithoutSuffix(name, "_info") != name) {
            name = WithoutSuffix(name, "_info");
            type = "info";
        }
        out += "# TYPE " + name + " " + type + "\n";
        out += "# HELP " + name + " " + Escaped(family.help, false) + "\n";
        for (const ClientMetric &metric : family.metric) {
            if (family.type == MetricType::Counter) {
                // The suffix is added to every counter sample, so a counter whose family name
                // lacks _total gets it here as well.
                out += name + "_total" + Labels(metric.label) + " " +
                       NumberText(metric.counter.value) + "\n";
            } else if (family.type == MetricType::Histogram) {
                for (const auto &bucket : metric.histogram.bucket) {
                    std::string le = std::isinf(bucket.upper_bound) ? "+Inf"
                                                                    : NumberText(bucket.upper_bound);
                    // OpenMetrics wants a canonical float for le: 1 is 1.0.
                    if (le.find_first_of(".e+") == std::string::npos) {
                        // So 10 becomes "10.0", while "0.25" has its point already. "+Inf" and
                        // texts with an exponent are left alone through the "+" and "e" in the
                        // set.
                        le += ".0";
                    }
                    out += name + "_bucket" + Labels(metric.label, "le", le) + " " +
                           std::to_string(bucket.cumulative_count) + "\n";
                }
                out += name + "_count" + Labels(metric.label) + " " +
                       std::to_string(metric.histogram.sample_count) + "\n";
                out += name + "_sum" + Labels(metric.label) + " " +
                       NumberText(metric.histogram.sample_sum) + "\n";
            } else if (std::string(type) == "info") {
                // Writes a fixed 1 and does not read the gauge, so any gauge named with _info
                // loses its own value here.
                out += name + "_info" + Labels(metric.label) + " 1\n";
            } else {
                out += name + Labels(metric.label) + " " + NumberText(metric.gauge.value) + "\n";
            }
        }
    }
    // OpenMetrics needs this closing line to tell a whole answer from one cut short, so nothing
    // may be added after it. No families at all give just this line.
    return out + "# EOF\n";
}
