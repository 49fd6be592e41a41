/*
 * Counts and times answered requests, renders the numbers for a scrape, and answers the health and
 * readiness probes. Answered maps a request to a route template, bumps that route's status counter
 * and histogram, and then the refusal or write counters that the access note calls for. Scrape
 * joins these with the live, certificate and readiness figures. The routes and write APIs are
 * fixed when the object is built, so requests look them up without a lock; only a status code's
 * first counter on a route needs one. Readiness has one source, ReadinessChecks, behind both the
 * qarn_ready gauge and ReadyAnswer.
 */
#include "serve/metrics_routes.h"

#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "defence/defence.h"
#include "host/certificate.h"
#include "host/json_text.h"
#include "host/metrics.h"
#include "live/live.h"

namespace {

const int kLowestStatus = 100;
const int kStatusCount = 500;  // 100 to 599
// The limit for one probe. ReadinessChecks tries up to three daemons in turn, so a scrape or a
// readiness answer can spend about three times this on connecting.
const int kConnectTimeoutMs = 1000;

// The route templates besides the module's rows (one template each).
const char *const kFixedRoutes[] = {
    "/",          "/ui/{file}",     "/metrics",      "/healthz",
    "/readyz",    "/api",           "/api/openapi.json", "/api/status",
    "/api/defence", "/api/bans",    "/api/bans/{address}", "/api/activity",
    "/api/changes", "/api/sessions", "/api/sessions/{id}/close", "/api/{other}",
    "{other}",    "{unparsed}",
};

// The refusals that have a counter of their own, one for each "reason" label; None counts nowhere.
enum class Reason { None, Framing, Limits, Token };

// Sorts a refusal by its host code. Only a HostError outcome is looked at, and a code not listed
// here gives None, so a new framing or limit code has to be added to be counted.
Reason ReasonOf(const AccessNote &note)
{
    if (note.outcome != AccessNote::Outcome::HostError) {
        return Reason::None;
    }
    switch (note.code) {
    case kHostUnauthorized:
        return Reason::Token;
    case kHostPartialBody:
    case kHostBadHead:
    case kHostBadFraming:
    case kHostLengthAndCoding:
    case kHostFoldedField:
    case kHostCodingNotImplemented:
        return Reason::Framing;
    case kHostTooLarge:
    case kHostHeadTooLarge:
    case kHostTooManyConnections:
        return Reason::Limits;
    default:
        return Reason::None;
    }
}

// The results of a write that the store-write counter keeps.
enum WriteResult { kWriteSuccess, kWriteError, kWriteConflict, kWriteRefused, kWriteResults };
// Indexed by WriteResult, so the order must stay that of the enum.
const char *const kWriteResultNames[] = {"success", "error", "conflict", "refused"};

// A write's result from its answer; -1 for a request refused before it
// could write anything (the token, the method, the framing, an unknown row).
int WriteResultOf(int status, const AccessNote &note)
{
    if (note.outcome == AccessNote::Outcome::Success) {
        return kWriteSuccess;
    }
    if (note.outcome == AccessNote::Outcome::ModuleError) {
        return kWriteError;
    }
    // With any other outcome the status alone decides: 200 is a success, 500 and above an error,
    // and the rest, such as 404, is not counted as a write.
    if (note.outcome != AccessNote::Outcome::HostError) {
        return status == 200 ? kWriteSuccess : status >= 500 ? kWriteError : -1;
    }
    if (note.code == kHostChanged) {
        return kWriteConflict;
    }
    // The reason is asked as well because a refusal can have such a status too: one for too many
    // connections is a 503, yet no write was tried.
    if (status >= 500 && ReasonOf(note) == Reason::None) {
        return kWriteError;
    }
    // The request reached the point of writing, but its content was turned down: a 422, or a body
    // that is not a usable JSON object.
    if (status == 422 || note.code == kHostNotJson || note.code == kHostNotObject ||
        note.code == kHostTooDeep) {
        return kWriteRefused;
    }
    return -1;
}

}  // namespace

// The counters and the tables that lead to them. The constructor alone adds to `routes`, `fixed`,
// `exact` and `writeApis`; afterwards they are only read, which is why RouteOf and Answered take
// no lock and may keep references into them.
struct ServeMetrics::Impl {
    struct Route {
        std::string name;
        // Both members are held by pointer so that a Route can move when `routes` grows: atomics
        // cannot be moved.
        std::unique_ptr<AtomicHistogram> duration;
        // The answers of each status code; a code's counter is made at its
        // first answer of this route.
        std::unique_ptr<std::array<std::atomic<ShardedCounter *>, kStatusCount>> byStatus;
    };

    explicit Impl(const LoadedModule &module)
        : refusals(prometheus::BuildCounter()
                       .Name("qarn_http_refused_requests_total")
                       .Help("Requests refused before any route ran, by reason")
                       .Register(registry)),
          connections(prometheus::BuildGauge()
                          .Name("qarn_http_open_connections")
                          .Help("HTTP connections open now")
                          .Register(registry)
                          .Add({})),
          writes(prometheus::BuildCounter()
                     .Name("qarn_store_writes_total")
                     .Help("Writes of the settings, by API and result")
                     .Register(registry))
    {
        framing = &refusals.Add({{"reason", "framing"}});
        limits = &refusals.Add({{"reason", "limits"}});
        token = &refusals.Add({{"reason", "token"}});
        // Each fixed name goes into both maps: `fixed` serves the lookups by template name,
        // `exact` those by a request's path.
        for (const char *name : kFixedRoutes) {
            fixed[name] = AddRoute(name);
            exact[name] = fixed[name];
        }
        // The table ends at a row without an API name. A row becomes the path
        // /api/API/VERSION/METHOD. An API gets its write counters at its first write method, and
        // the `count` test keeps later rows from adding them again.
        for (const HostTableRow *row = module.Table(); row && row->api; ++row) {
            std::string call = std::string(row->api) + "/" + std::to_string(row->version) + "/" +
                               row->method;
            exact["/api/" + call] = AddRoute("/api/" + call);
            if (!IsReadMethod(row->method) && !writeApis.count(row->api)) {
                AddWriteApi(row->api);
            }
        }
        // The defence policy is written through a fixed route, not a module row, so the loop above
        // does not add it. Answered relies on this entry being there.
        AddWriteApi("defence");
    }

    size_t AddRoute(const std::string &name)
    {
        Route route;
        route.name = name;
        route.duration.reset(new AtomicHistogram(RequestDurationBuckets()));
        route.byStatus.reset(new std::array<std::atomic<ShardedCounter *>, kStatusCount>());
        for (auto &slot : *route.byStatus) {
            slot.store(nullptr, std::memory_order_relaxed);
        }
        routes.push_back(std::move(route));
        return routes.size() - 1;
    }

    // Makes the counters of all four results at once, so a scrape shows them at 0 before the first
    // write.
    void AddWriteApi(const std::string &api)
    {
        std::array<prometheus::Counter *, kWriteResults> &counters = writeApis[api];
        for (int result = 0; result < kWriteResults; ++result) {
            counters[result] = &writes.Add({{"api", api}, {"result", kWriteResultNames[result]}});
        }
    }

    // Throws std::out_of_range for a name that kFixedRoutes lacks, so a template used in RouteOf
    // or Answered must stand in that table with the same spelling.
    size_t Fixed(const char *name) const { return fixed.at(name); }

    // Finds the index in `routes` of a request's template. Each path ends at a template or a known
    // row, never at its own text, so the number of "route" labels stays bounded whatever clients
    // ask for. The more specific API prefixes come before the catch-all at the end.
    size_t RouteOf(const HttpRequest &head, const AccessNote &note) const
    {
        if (note.unparsed) {
            return Fixed("{unparsed}");
        }
        const std::string &path = head.Path();
        // One lookup for a fixed route or a module row, the most frequent.
        auto found = exact.find(path);
        // The map holds the templates themselves too. A client that literally asks for {unparsed}
        // must not be counted there, so a path with a brace goes on to the rules below.
        if (found != exact.end() && path.find('{') == std::string::npos) {
            return found->second;
        }
        if (path.compare(0, 4, "/ui/") == 0) {
            return Fixed("/ui/{file}");
        }
        if (!IsApiPath(path)) {
            return Fixed("{other}");
        }
        if (path.compare(0, 10, "/api/bans/") == 0) {
            return Fixed("/api/bans/{address}");
        }
        const std::string close = "/close";
        // The size test demands an id of at least one character: the prefix has 14 and /close has
        // 6, so /api/sessions/7/close with 21 passes, while /api/sessions//close with 20 falls to
        // the catch-all.
        if (path.compare(0, 14, "/api/sessions/") == 0 && path.size() > 14 + close.size() &&
            path.compare(path.size() - close.size(), close.size(), close) == 0) {
            return Fixed("/api/sessions/{id}/close");
        }
        return Fixed("/api/{other}");
    }

    // Returns the counter of a route and status, making it at first use. Status 404 is slot 304; a
    // status outside 100 to 599 is counted as 500. The common case is a single atomic load without
    // the lock.
    ShardedCounter &StatusCounter(Route &route, int status)
    {
        int index = status - kLowestStatus;
        if (index < 0 || index >= kStatusCount) {
            index = 500 - kLowestStatus;
        }
        std::atomic<ShardedCounter *> &slot = (*route.byStatus)[static_cast<size_t>(index)];
        ShardedCounter *counter = slot.load(std::memory_order_acquire);
        if (!counter) {
            std::lock_guard<std::mutex> hold(adding);
            // Looked up again under the lock: another thread may have made the counter since the
            // first load, and a second one would lose its counts.
            counter = slot.load(std::memory_order_acquire);
            if (!counter) {
                statusCounters.emplace_back(new ShardedCounter());
                counter = statusCounters.back().get();
                // Stored last, with release order, so a thread that loads the pointer with acquire
                // sees a finished counter. `statusCounters` owns it by pointer, so growth of that
                // vector does not move it.
                slot.store(counter, std::memory_order_release);
            }
        }
        return *counter;
    }

    // qarn_http_requests_total, of the status counters made so far.
    prometheus::MetricFamily RequestsFamily() const
    {
        // Takes no lock: a slot is either null or points to a finished counter. Null slots are
        // skipped, so only the codes a route has answered appear; slot 304 is written as code 404.
        prometheus::MetricFamily family;
        family.name = "qarn_http_requests_total";
        family.help = "HTTP requests answered, by route template and status code";
        family.type = prometheus::MetricType::Counter;
        for (const Route &route : routes) {
            for (int index = 0; index < kStatusCount; ++index) {
                const ShardedCounter *counter =
                    (*route.byStatus)[static_cast<size_t>(index)].load(std::memory_order_acquire);
                if (!counter) {
                    continue;
                }
                prometheus::ClientMetric metric;
                metric.label = {{"code", std::to_string(index + kLowestStatus)},
                                {"route", route.name}};
                metric.counter.value = static_cast<double>(counter->Value());
                family.metric.push_back(std::move(metric));
            }
        }
        return family;
    }

    // Must stay the first of these members: they are initialised in the order of declaration, and
    // the three below register with it.
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter> &refusals;
    prometheus::Gauge &connections;
    prometheus::Family<prometheus::Counter> &writes;
    prometheus::Counter *framing = nullptr;
    prometheus::Counter *limits = nullptr;
    prometheus::Counter *token = nullptr;
    std::vector<Route> routes;
    std::unordered_map<std::string, size_t> fixed;
    // The fixed routes and the module's rows ("/api/API/VERSION/METHOD").
    std::unordered_map<std::string, size_t> exact;
    std::unordered_map<std::string, std::array<prometheus::Counter *, kWriteResults>> writeApis;
    std::mutex adding;  // one thread adds a status code's counter
    std::vector<std::unique_ptr<ShardedCounter>> statusCounters;  // under `adding`
};

ServeMetrics::ServeMetrics(const LoadedModule &module) : impl_(new Impl(module)) {}

ServeMetrics::~ServeMetrics() = default;

// Records one answer, so it is to be called once for each. Every answer counts under its route,
// status and duration; a refusal also counts by reason, and a write by API and result. These may
// coincide.
void ServeMetrics::Answered(const HttpRequest &head, int status, const AccessNote &note,
                            double seconds)
{
    Impl &impl = *impl_;
    Impl::Route &route = impl.routes[impl.RouteOf(head, note)];
    impl.StatusCounter(route, status).Increment();
    route.duration->Observe(seconds);
    switch (ReasonOf(note)) {
    case Reason::Framing:
        impl.framing->Increment();
        break;
    case Reason::Limits:
        impl.limits->Increment();
        break;
    case Reason::Token:
        impl.token->Increment();
        break;
    case Reason::None:
        break;
    }
    // Writes: a module row's write method, or POST /api/defence.
    const std::array<prometheus::Counter *, kWriteResults> *write = nullptr;
    if (note.apiCall && !IsReadMethod(note.method)) {
        auto found = impl.writeApis.find(note.api);
        // A call that names an API without write counters leaves `write` null and is not counted
        // as a write.
        write = found == impl.writeApis.end() ? nullptr : &found->second;
    } else if (head.method == "POST" && &route == &impl.routes[impl.Fixed("/api/defence")]) {
        write = &impl.writeApis.at("defence");
    }
    // No write and a result of -1 both end here without a count, so the pointer is followed only
    // when it is set.
    int result = write ? WriteResultOf(status, note) : -1;
    if (result >= 0) {
        (*write)[static_cast<size_t>(result)]->Increment();
    }
}

void ServeMetrics::ConnectionOpened()
{
    impl_->connections.Increment();
}

void ServeMetrics::ConnectionClosed()
{
    impl_->connections.Decrement();
}

namespace {
// Declared ahead because Scrape needs it; the definition is in the unnamed namespace further down,
// which is the same one within this source.
bool DeviceReady(Dispatcher &dispatcher);
}  // namespace

// Gathers the metric families anew for each scrape and renders them in the format that the Accept
// field asks for; without that field it is the Prometheus text format.
HttpAnswer ServeMetrics::Scrape(const HttpRequest &request, Dispatcher &dispatcher) const
{
    std::vector<prometheus::MetricFamily> families;
    families.push_back(BuildInfoFamily());
    families.push_back(impl_->RequestsFamily());
    for (prometheus::MetricFamily &family : impl_->registry.Collect()) {
        families.push_back(std::move(family));
    }
    prometheus::MetricFamily duration;
    duration.name = "qarn_http_request_duration_seconds";
    duration.help = "Time from a request's head to its answer being sent, by route template";
    duration.type = prometheus::MetricType::Histogram;
    for (const Impl::Route &route : impl_->routes) {
        prometheus::ClientMetric metric = route.duration->Collect();
        metric.label.push_back({"route", route.name});
        duration.metric.push_back(std::move(metric));
    }
    families.push_back(std::move(duration));
    for (prometheus::MetricFamily &family : LiveFamilies()) {
        families.push_back(std::move(family));
    }
    families.push_back(CertificateExpiryFamily(CertificateExpiries()));
    prometheus::MetricFamily ready;
    ready.name = "qarn_ready";
    ready.help = "Whether /readyz answers 200 (1) or 503 (0)";
    ready.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric readiness;
    // Runs the full readiness checks, with their store reads and connection attempts, so a scrape
    // costs as much as a readiness probe on top of its own work.
    readiness.gauge.value = DeviceReady(dispatcher) ? 1 : 0;
    ready.metric.push_back(readiness);
    families.push_back(std::move(ready));
    const std::string *accept = request.Header("Accept");
    bool openMetrics = accept && WantsOpenMetrics(*accept);
    HttpAnswer answer;
    answer.contentType = openMetrics ? kOpenMetricsType : kPrometheusTextType;
    answer.body = openMetrics ? OpenMetricsText(families) : PrometheusText(families);
    answer.note.outcome = AccessNote::Outcome::Success;
    AddCommonHeaders(answer);
    return answer;
}

bool IsMonitoringPath(const std::string &path)
{
    return path == "/metrics" || path == "/healthz" || path == "/readyz";
}

// Looks at no store and no daemon: it tells only that the server answers. Their failures show in
// ReadyAnswer.
HttpAnswer HealthAnswer()
{
    HttpAnswer answer;
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = "ok\n";
    answer.note.outcome = AccessNote::Outcome::Success;
    AddCommonHeaders(answer);
    return answer;
}

namespace {

// One line of the readiness report; `message` says what is wrong and is shown only when `ok` is
// false.
struct Check {
    std::string name;
    bool ok = false;
    std::string message;
};

// Whether something accepts a TCP connection at address:port within the
// time limit. A wildcard address is tried on its loopback.
bool AcceptsConnections(std::string address, int port)
{
    if (address.empty() || address == "0.0.0.0") {
        address = "127.0.0.1";
    } else if (address == "::") {
        address = "::1";
    }
    sockaddr_storage target = {};
    socklen_t length = 0;
    // A colon marks an IPv6 address. Only numeric addresses pass: inet_pton resolves no names, so
    // a host name counts as not accepting.
    bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&target);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) {
            return false;
        }
        length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&target);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) {
            return false;
        }
        length = sizeof(sockaddr_in);
    }
    // Non-blocking, so that connect returns at once and poll can hold the wait to the time limit.
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    bool accepted = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&target), length) == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        pollfd ready = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        // A socket also becomes writable when its connection fails, so SO_ERROR has the last word:
        // a refused port makes poll return 1 but leaves an error here. A poll of 0 is the time
        // limit.
        accepted = poll(&ready, 1, kConnectTimeoutMs) == 1 &&
                   getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    close(fd);
    return accepted;
}

// The stores: the service states, the main read of each settings API and
// the defence policy.
Check StoresCheck(Dispatcher &dispatcher, Json::Value &status)
{
    // Stops at the first failure and names it in the message. `status` receives the service states
    // as soon as they parse, even if a later read fails, so it is to be used only when the check
    // is ok.
    Check check;
    check.name = "stores";
    // The services and their daemons: readiness does not ask for the
    // helpers, whose status would look at every process of the machine.
    CallResult states = dispatcher.Status(false);
    if (states.hostCode != 0) {
        check.message = states.message;
        return check;
    }
    Json::Value envelope;
    int code = 0;
    std::string message;
    if (!ParseParamsObject(states.answer, envelope, code, message)) {
        check.message = "the service states do not parse";
        return check;
    }
    status = envelope["data"];
    struct Read {
        const char *api;
        int version;
        const char *method;
    };
    const Read reads[] = {{"QARN.Core.VizoVuvo.FTP", 3, "get"},
                          {"QARN.Core.VizoVuvo.FTP.SFTP", 1, "get"},
                          {"QARN.Core.VizoVuvo.FTP.Security", 1, "get"}};
    for (const Read &read : reads) {
        CallResult result =
            dispatcher.Call(read.api, read.version, read.method, Json::Value(Json::objectValue),
                            nullptr, Dispatcher::Revision::Skip);
        // Two kinds of failure: a host code means that the call itself failed and brings its own
        // text; otherwise the module answered without success, and its code is given, as in "get
        // failed with code 7".
        if (result.hostCode != 0 || !result.success) {
            check.message = std::string(read.api) + " " + read.method + " failed" +
                            (result.hostCode != 0 ? ": " + result.message
                                                  : " with code " + std::to_string(result.moduleCode));
            return check;
        }
    }
    // Loaded only to see that it can be; the policy itself is dropped.
    qarnsim::DefencePolicy policy;
    if (!qarnsim::LoadDefencePolicy(policy, message)) {
        check.message = "the defence policy: " + message;
        return check;
    }
    check.ok = true;
    return check;
}

// A daemon of an enabled, unpaused service: it runs and accepts.
Check DaemonCheck(const char *service, const Json::Value &state)
{
    Check check;
    check.name = service;
    const Json::Value &daemon = state["daemon"];
    // A missing member reads as null, which is false here, so a service without a daemon entry
    // counts as not running.
    if (!daemon["running"].asBool()) {
        check.message = "the daemon does not run";
        if (daemon["start_error"].isString()) {
            check.message += ": " + daemon["start_error"].asString();
        }
        return check;
    }
    // A missing address reads as an empty string, which AcceptsConnections tries on the IPv4
    // loopback; a missing port fails the check without an attempt.
    if (!daemon["port"].isInt() ||
        !AcceptsConnections(daemon["address"].asString(), daemon["port"].asInt())) {
        check.message = "the daemon does not accept connections";
        return check;
    }
    check.ok = true;
    return check;
}

std::vector<Check> ReadinessChecks(Dispatcher &dispatcher)
{
    std::vector<Check> checks;
    Json::Value status;
    checks.push_back(StoresCheck(dispatcher, status));
    // The daemons are looked at only when the stores are sound, since their states come from that
    // check, and only when the status says `live`; otherwise the stores alone decide.
    if (checks.back().ok && status["live"].asBool()) {
        for (const char *service : {"ftpd", "ftpd-ssl", "sftp"}) {
            const Json::Value &state = status["services"][service];
            // A service that is disabled or paused is left out, so switching one off does not make
            // the device unready.
            if (state["enabled"].asBool() && !state["paused"].asBool()) {
                checks.push_back(DaemonCheck(service, state));
            }
        }
    }
    return checks;
}

bool DeviceReady(Dispatcher &dispatcher)
{
    // Gives the same verdict as ReadyAnswer, which also asks for every check to be ok.
    for (const Check &check : ReadinessChecks(dispatcher)) {
        if (!check.ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

HttpAnswer ReadyAnswer(Dispatcher &dispatcher, bool detailed)
{
    std::vector<Check> checks = ReadinessChecks(dispatcher);
    bool ready = true;
    for (const Check &check : checks) {
        ready = ready && check.ok;
    }
    HttpAnswer answer;
    answer.status = ready ? 200 : 503;
    // Success also with a 503: the probe itself was answered, so ReasonOf sees no refusal in it.
    answer.note.outcome = AccessNote::Outcome::Success;
    // The names and messages of the checks go out only in the detailed form; the plain one tells
    // the verdict alone.
    if (detailed) {
        Json::Value list(Json::arrayValue);
        for (const Check &check : checks) {
            Json::Value item(Json::objectValue);
            item["check"] = check.name;
            item["ok"] = check.ok;
            // Null for a check that passed, so each item has the same three members.
            item["message"] = check.ok ? Json::Value(Json::nullValue) : Json::Value(check.message);
            list.append(item);
        }
        Json::Value data(Json::objectValue);
        data["ready"] = ready;
        data["checks"] = list;
        answer.contentType = "application/json";
        answer.body = "{\"success\":true,\"data\":" + CompactJson(data) + "}";
    } else {
        answer.contentType = "text/plain; charset=utf-8";
        answer.body = ready ? "ready\n" : "not ready\n";
    }
    AddCommonHeaders(answer);
    return answer;
}
