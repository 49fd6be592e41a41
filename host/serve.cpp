/*
 * Runs the HTTP server that passes web requests to the module and serves the browser page. Serve
 * fills in defaults and hands over to HttpHost::Run, which settles the address, prepares the
 * module, lock and token, registers the routes, binds the port and then blocks until a stop
 * signal. Each request passes BeforeRouting first, where API paths must show the token; calls then
 * go through ServeApiCall and SendCall to the dispatcher, and other paths end in ServeFile. The
 * handlers run on several worker threads, so the module and the token are set up before listening
 * begins. An access note, filled in along the way, carries the outcome of a request to LogAccess.
 */
#include "host/serve.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <httplib.h>
#include <pthread.h>
#include <sstream>
#include <thread>

#include "host/access_log.h"
#include "host/dispatch.h"
#include "host/openapi.h"
#include "host/serve_static.h"
#include "host/token.h"
#include "sim/sim.h"

namespace {

const int kWorkerThreads = 8;
const char kJson[] = "application/json";
const char kChrootSavePath[] = "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save";

// Returns the process exit status for every failure, so callers can report and return in one
// statement.
int StartFailure(const std::string &message)
{
    fprintf(stderr, "qarn-webapi: %s\n", message.c_str());
    return 2;
}

// The first port that the device's port registry holds for "http".
bool RegistryHttpPort(int &port, std::string &error)
{
    std::ifstream in(qarnsim::DevicePath("/etc/ports.conf"));
    std::string line;
    while (std::getline(in, line)) {
        // The key must be exactly "http"; a line for "https" or one without an equals sign is
        // passed over.
        size_t equals = line.find('=');
        if (equals == std::string::npos || line.substr(0, equals) != "http") {
            continue;
        }
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // Only the part before the first comma or colon counts: the value "80,8080" in quotes
        // becomes 80,8080 and then 80. Without a separator find_first_of gives npos and the whole
        // value stays.
        value = value.substr(0, value.find_first_of(",:"));
        // At most five digits are let through, so atoi cannot overflow; 70000 gets this far and
        // fails the range check.
        if (!value.empty() && value.size() <= 5 &&
            value.find_first_not_of("0123456789") == std::string::npos) {
            port = atoi(value.c_str());
            if (port > 0 && port <= 65535) {
                return true;
            }
        }
        // The first "http" line decides. If its value is unusable, later lines are not tried and
        // the error is reported, just as for a file that cannot be opened.
        break;
    }
    error = "the port registry holds no port for \"http\"; give --listen ADDR:PORT";
    return false;
}

struct ListenAddress {
    std::string host;  // numeric, without brackets
    int port = 0;
    bool ipv6 = false;
    bool loopback = false;
};

bool ParseListen(const std::string &text, ListenAddress &address, std::string &error)
{
    // Set up front so that each early return below already carries the message; callers look at it
    // only after a false result.
    error = "--listen takes ADDR:PORT with a numeric address, such as 127.0.0.1:8080 or "
            "[::1]:8080, not \"" + text + "\"";
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        // For [::1]:8080 the bracket closes at index 4, so the host is the three characters from
        // index 1 and the port starts at index 6.
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        address.host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        address.ipv6 = true;
    } else {
        size_t colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets, where the end of the address and
        // the start of the port cannot be told apart.
        if (colon == std::string::npos || text.find(':') != colon) {
            return false;
        }
        address.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    address.port = atoi(portText.c_str());
    // Port 0 is accepted here, unlike in the registry, and makes Run ask the system for a free
    // port.
    if (address.port > 65535) {
        return false;
    }
    // Large enough for either family: inet_pton writes 16 bytes for IPv6 and 4 for IPv4. It
    // resolves no names, so "localhost" is refused.
    unsigned char bytes[16];
    if (address.ipv6) {
        if (inet_pton(AF_INET6, address.host.c_str(), bytes) != 1) {
            return false;
        }
        static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
        address.loopback = memcmp(bytes, kLoopback6, sizeof(kLoopback6)) == 0;
    } else {
        if (inet_pton(AF_INET, address.host.c_str(), bytes) != 1) {
            return false;
        }
        address.loopback = bytes[0] == 127;
    }
    return true;
}

// The URL a person opens: the bound address, or loopback for a wildcard.
std::string ServedUrl(const ListenAddress &address, int port)
{
    std::string host = address.host;
    if (host == "0.0.0.0") {
        host = "127.0.0.1";
    } else if (address.ipv6) {
        // IPv6 hosts need brackets in a URL, or their colons would run into the port. The port is
        // a separate argument because the bound one differs from address.port when that is 0.
        host = "[" + (host == "::" ? std::string("::1") : host) + "]";
    }
    return "http://" + host + ":" + std::to_string(port) + "/";
}

bool IsApiPath(const std::string &path)
{
    // The slash in the prefix keeps a path such as /apix out of the API, and with it out of the
    // token check.
    return path == "/api" || path.compare(0, 5, "/api/") == 0;
}

// Holds everything one run of the server needs; Run is meant to be called once. Members are
// destroyed in reverse order, so server_ goes first and dispatcher_ goes before the module_ and
// lock_ it was built from. Keep that order when adding members.
class HttpHost {
public:
    HttpHost(const ServeOptions &options) : options_(options), web_(options.webDir) {}

    int Run();

private:
    bool Prepare(std::string &error);
    void Route();
    httplib::Server::HandlerResponse BeforeRouting(const httplib::Request &request,
                                                   httplib::Response &response);
    void SendHostError(httplib::Response &response, int code, const std::string &message);
    void SendCall(httplib::Response &response, const std::string &api,
                  const std::string &versionText, const std::string &method,
                  const Json::Value *params, int hostCode, const std::string &message,
                  const std::string *ifMatch);
    void ServeApiCall(const httplib::Request &request, httplib::Response &response,
                      const std::string &body, bool tooLarge);
    void ServeFile(httplib::Response &response, const std::string &relative);
    void LogAccess(const httplib::Request &request, const httplib::Response &response);

    // A reference, not a copy: the options must outlive the host.
    const ServeOptions &options_;
    WebFolder web_;
    LoadedModule module_;
    DeviceLock lock_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::string token_;
    httplib::Server server_;
};

bool HttpHost::Prepare(std::string &error)
{
    // The lock is not tried when the module fails to open, so the error is that of the first
    // failure.
    if (!module_.Open(options_.modulePath, error) || !lock_.Open(error)) {
        return false;
    }
    dispatcher_.reset(new Dispatcher(module_, lock_));
    // A token file named in the options wins; the default is worked out only when none is given.
    std::string tokenFile = options_.tokenFile;
    if (tokenFile.empty()) {
        tokenFile = DefaultTokenFile(error);
        if (tokenFile.empty()) {
            return false;
        }
    }
    return LoadOrCreateToken(tokenFile, token_, error);
}

// The one way a host error leaves the server: it sets the access note, the HTTP status derived
// from the code and the JSON body together, so that the log and the answer agree. Callers add
// extra headers themselves.
void HttpHost::SendHostError(httplib::Response &response, int code, const std::string &message)
{
    AccessNote &note = CurrentAccessNote();
    note.outcome = AccessNote::Outcome::HostError;
    note.code = code;
    response.status = HttpStatusOf(code);
    response.set_content(HostErrorText(code, message), kJson);
}

// Runs ahead of every route. Handled ends the request with the answer set here, while Unhandled
// lets routing go on. The checks go from token to method to announced size, so a request without a
// token learns nothing about the later ones.
httplib::Server::HandlerResponse HttpHost::BeforeRouting(const httplib::Request &request,
                                                         httplib::Response &response)
{
    // Must come first: the refusals below write into the note, and LogAccess takes the start time
    // from it.
    BeginAccessNote();
    // Set before any return so that refusals and static files carry these headers too.
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    // The page and its files are served without a token, since the browser has to load them before
    // its script can send one.
    if (!IsApiPath(request.path)) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    if (!TokenMatches(token_, BearerToken(request.get_header_value("Authorization")))) {
        response.set_header("WWW-Authenticate", "Bearer");
        SendHostError(response, kHostUnauthorized,
                      "this route needs the header \"Authorization: Bearer TOKEN\" with the "
                      "token that the server printed");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "GET" && request.method != "POST") {
        response.set_header("Allow", "GET, POST");
        SendHostError(response, kHostMethodNotAllowed,
                      "the method " + request.method + " is not allowed here; use GET or POST");
        return httplib::Server::HandlerResponse::Handled;
    }
    // Refuses on the announced length before any of the body is read. A body sent without
    // Content-Length is measured in the POST handler instead.
    if (request.method == "POST" && request.has_header("Content-Length")) {
        size_t cap = request.path == kChrootSavePath ? kChrootSaveBodyCap : kBodyCap;
        unsigned long long length =
            strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
        if (length > cap) {
            // The unread body is still on the connection, where it would be taken for the next
            // request if the connection stayed open.
            response.set_header("Connection", "close");
            SendHostError(response, kHostTooLarge,
                          "the body is larger than " + std::to_string(cap) + " bytes");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void HttpHost::SendCall(httplib::Response &response, const std::string &api,
                        const std::string &versionText, const std::string &method,
                        const Json::Value *params, int hostCode, const std::string &message,
                        const std::string *ifMatch)
{
    // Filled in before any check, so that refused calls are logged with their API, version and
    // method as well.
    AccessNote &note = CurrentAccessNote();
    note.apiCall = true;
    note.api = api;
    note.version = versionText;
    note.method = method;
    int version = 0;
    // A bad version is reported ahead of a bad body or parameter, because params is looked at only
    // afterwards.
    if (!ParseVersion(versionText, version)) {
        SendHostError(response, kHostBadVersion,
                      "the version must be a number, not \"" + versionText + "\"");
        return;
    }
    // Null means the parameters could not be used; only then do hostCode and message count.
    if (!params) {
        SendHostError(response, hostCode, message);
        return;
    }
    CallResult result = dispatcher_->Call(api, version, method, *params, ifMatch);
    if (result.hostCode != 0) {
        SendHostError(response, result.hostCode, result.message);
        return;
    }
    // Results without a revision are sent without an ETag.
    if (!result.revision.empty()) {
        response.set_header("ETag", result.revision);
    }
    note.outcome = result.success ? AccessNote::Outcome::Success : AccessNote::Outcome::ModuleError;
    note.code = result.moduleCode;
    // An error answered by the module is still HTTP 200; the client must read the JSON to tell
    // success from failure. Other statuses come from the host.
    response.status = 200;
    response.set_content(result.answer, kJson);
}

void HttpHost::ServeApiCall(const httplib::Request &request, httplib::Response &response,
                            const std::string &body, bool tooLarge)
{
    const std::string api = request.matches[1];
    const std::string versionText = request.matches[2];
    const std::string method = request.matches[3];
    // Starts as an empty object, so a GET without a query still calls the module with valid
    // parameters.
    Json::Value params(Json::objectValue);
    int hostCode = 0;
    std::string message;
    bool parsed = true;
    // The body was cut off at the cap, so it is not parsed.
    if (tooLarge) {
        response.set_header("Connection", "close");
        size_t cap = request.path == kChrootSavePath ? kChrootSaveBodyCap : kBodyCap;
        hostCode = kHostTooLarge;
        message = "the body is larger than " + std::to_string(cap) + " bytes";
        parsed = false;
    } else if (request.method == "POST") {
        parsed = ParseParamsObject(body, params, hostCode, message);
    } else {
        // Query fields are added one by one, and the first bad one stops the loop with its own
        // code and message.
        for (const auto &field : request.params) {
            if (!AddParamAssignment(field.first, field.second, params, hostCode, message)) {
                parsed = false;
                break;
            }
        }
    }
    // Several If-Match fields make one list.
    std::string ifMatch;
    size_t fields = request.get_header_value_count("If-Match");
    for (size_t i = 0; i < fields; ++i) {
        // Fields "a" and "b", each in quotes, become "a", "b", the form EvaluateIfMatch takes.
        ifMatch += (i == 0 ? "" : ", ") + request.get_header_value("If-Match", i);
    }
    // No header gives a null pointer, which keeps an unconditional call apart from one whose
    // If-Match is empty.
    SendCall(response, api, versionText, method, parsed ? &params : nullptr, hostCode, message,
             fields > 0 ? &ifMatch : nullptr);
}

void HttpHost::ServeFile(httplib::Response &response, const std::string &relative)
{
    StaticFile file = web_.Read(relative);
    response.status = file.status;
    if (file.status == 200) {
        response.set_content(file.body, file.contentType.c_str());
    } else {
        // Every status other than 200 gets this same text, whatever the reason was.
        response.set_content("Not found\n", "text/plain; charset=utf-8");
    }
}

void HttpHost::LogAccess(const httplib::Request &request, const httplib::Response &response)
{
    AccessNote &note = CurrentAccessNote();
    double milliseconds = 0;
    // A request that fails before BeforeRouting has no start time and is logged with 0 ms.
    if (note.started) {
        milliseconds = std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - note.start)
                           .count();
    }
    std::string line = AccessLine(request.method, request.path, response.status, note,
                                  milliseconds);
    fprintf(stderr, "qarn-webapi: %s\n", line.c_str());
    // Cleared after logging, so that a later request which never reaches BeforeRouting does not
    // show this one's API and outcome.
    note = AccessNote();
}

// Registers all handlers; called once, after Prepare and before listening. The lambdas hold this,
// so the host must stay in place while the server runs.
void HttpHost::Route()
{
    const char *kCallPattern = R"(/api/([^/]+)/([^/]+)/([^/]+))";
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // The library has one limit for all routes, so the chroot cap is set here and the POST handler
    // applies the cap that belongs to the path.
    server_.set_payload_max_length(kChrootSaveBodyCap);
    // Small answers go out at once instead of waiting for the peer's ack.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000);
    server_.set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
            return BeforeRouting(request, response);
        });
    server_.set_logger([this](const httplib::Request &request, const httplib::Response &response) {
        LogAccess(request, response);
    });
    server_.set_exception_handler(
        [this](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
            SendHostError(response, kHostModuleFault, "the request failed inside the host");
            // Overrides the status that SendHostError derived from the code, so an exception is
            // answered with 500.
            response.status = 500;
        });
    server_.set_error_handler([this](const httplib::Request &request, httplib::Response &response) {
        // This handler also sees errors that were answered on purpose; their body is already set
        // and must not be replaced.
        if (!response.body.empty()) {
            return;
        }
        if (response.status == 413) {
            response.set_header("Connection", "close");
            SendHostError(response, kHostTooLarge, "the body is too large");
        } else if (response.status == 404 && IsApiPath(request.path)) {
            SendHostError(response, kHostNotFound,
                          "no such route; API routes are /api, /api/openapi.json and "
                          "/api/API/VERSION/METHOD");
        } else if (response.status == 404) {
            // Outside the API the reader is a browser, so the answer is plain text.
            response.set_content("Not found\n", "text/plain; charset=utf-8");
        }
    });

    server_.Get("/api", [this](const httplib::Request &, httplib::Response &response) {
        Json::Value rows(Json::arrayValue);
        // The table ends at the row whose api is null.
        for (const HostTableRow *row = module_.Table(); row->api; ++row) {
            Json::Value entry(Json::objectValue);
            entry["api"] = row->api;
            entry["version"] = row->version;
            entry["method"] = row->method;
            rows.append(entry);
        }
        CurrentAccessNote().outcome = AccessNote::Outcome::Success;
        // Wrapped by hand in the success and data members, since no module call stands behind this
        // answer.
        response.set_content("{\"success\":true,\"data\":" + CompactJson(rows) + "}", kJson);
    });
    server_.Get("/api/status", [this](const httplib::Request &, httplib::Response &response) {
        CallResult result = dispatcher_->Status();
        if (result.hostCode != 0) {
            SendHostError(response, result.hostCode, result.message);
            return;
        }
        CurrentAccessNote().outcome = AccessNote::Outcome::Success;
        response.set_content(result.answer, kJson);
    });
    server_.Get("/api/openapi.json", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(kOpenApiDocument, kJson);
    });
    server_.Get(kCallPattern, [this](const httplib::Request &request, httplib::Response &response) {
        ServeApiCall(request, response, "", false);
    });
    // Taking a ContentReader lets the handler receive the body in pieces and stop at the cap of
    // this path, rather than have the library store all of it first.
    server_.Post(kCallPattern, [this](const httplib::Request &request, httplib::Response &response,
                                      const httplib::ContentReader &reader) {
        size_t cap = request.path == kChrootSavePath ? kChrootSaveBodyCap : kBodyCap;
        std::string body;
        bool tooLarge = false;
        reader([&](const char *data, size_t length) {
            // Tested before appending, so the stored body never passes the cap; a body of exactly
            // cap bytes is accepted.
            if (body.size() + length > cap) {
                tooLarge = true;
                // Returning false stops the reading; ServeApiCall then answers with the size
                // error.
                return false;
            }
            body.append(data, length);
            return true;
        });
        ServeApiCall(request, response, body, tooLarge);
    });
    server_.Get("/", [this](const httplib::Request &, httplib::Response &response) {
        ServeFile(response, "index.html");
    });
    server_.Get(R"(/ui/(.*))", [this](const httplib::Request &request, httplib::Response &response) {
        // The path after /ui/ is passed on, so /ui/js/app.js reads js/app.js.
        ServeFile(response, request.matches[1]);
    });
}

// Blocks until the server stops and returns the exit status. Address, module, lock and token are
// settled before the port is bound, so a failure there never opens a port.
int HttpHost::Run()
{
    ListenAddress address;
    std::string error;
    if (options_.listen.empty()) {
        // Without --listen only this machine can connect, on the port the registry names.
        address.host = "127.0.0.1";
        address.loopback = true;
        if (!RegistryHttpPort(address.port, error)) {
            return StartFailure(error);
        }
    } else if (!ParseListen(options_.listen, address, error)) {
        return StartFailure(error);
    }
    if (!Prepare(error)) {
        return StartFailure(error);
    }
    Route();
    if (address.ipv6) {
        server_.set_address_family(AF_INET6);
    }
    int port = address.port;
    if (port == 0) {
        // The system picks the port; the result is kept because the printed URL needs the real
        // number.
        port = server_.bind_to_any_port(address.host);
        if (port < 0) {
            return StartFailure("cannot listen on " + options_.listen);
        }
    } else if (!server_.bind_to_port(address.host, port)) {
        return StartFailure("cannot listen on " + address.host + " port " +
                            std::to_string(port) + ": " + strerror(errno));
    }

    // Stop signals are taken by one thread, which stops the server; the
    // server's threads inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The signals must be blocked for sigtimedwait to receive them; otherwise their default action
    // would end the process at once. Blocking comes before the stopper and the workers start,
    // because threads copy the mask when created.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::atomic<bool> finished(false);
    std::thread stopper([&] {
        // A wait of 100 ms at most, so the thread also notices finished when the server ends
        // without a signal. A timeout returns -1 and the loop goes on.
        const timespec tick = {0, 100 * 1000 * 1000};
        bool stopRequested = false;
        while (!finished && !stopRequested) {
            stopRequested = sigtimedwait(&stopSignals, nullptr, &tick) > 0;
        }
        // A signal may come before the server runs its accept loop, when a
        // stop would be lost: wait until it runs.
        while (stopRequested && !finished) {
            if (server_.is_running()) {
                server_.stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The token follows the # sign, a part of the URL that browsers do not send to the server; the
    // page's script can read it there.
    std::string line = "qarn-webapi: serving " + ServedUrl(address, port) + "#token=" + token_;
    if (!address.loopback) {
        line += " (listening on the non-loopback address " + address.host +
                ": reachable from other machines)";
    }
    printf("%s\n", line.c_str());
    // Needed when standard output is a pipe: the line would otherwise sit in the buffer while the
    // next call blocks.
    fflush(stdout);

    bool served = server_.listen_after_bind();
    // Must be set before the join; if listening failed with no signal received, the stopper would
    // otherwise wait forever.
    finished = true;
    stopper.join();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    if (!served) {
        return StartFailure("the server stopped with an error");
    }
    fprintf(stderr, "qarn-webapi: stopped\n");
    return 0;
}

}  // namespace

int Serve(const ServeOptions &options)
{
    // Writing to a connection the peer has closed would otherwise end the whole process; now the
    // write just fails.
    signal(SIGPIPE, SIG_IGN);
    // A copy that can take the default web folder. It is declared outside the try block because
    // HttpHost keeps a reference to it.
    ServeOptions resolved = options;
    if (resolved.webDir.empty()) {
        resolved.webDir = DefaultWebDir();
    }
    try {
        HttpHost host(resolved);
        return host.Run();
    } catch (const std::exception &e) {
        return StartFailure(std::string("the server failed: ") + e.what());
    }
}
