/*
 * Checks a request in two stages and builds its answer. RefuseHead judges the head alone: token,
 * method, call and announced length. Once it returns false, Answer picks the route from the
 * decoded path and sends module calls to the Dispatcher through ApiCall. The routing does not
 * repeat the token check, so Answer and AnswerWithoutWaiting must run only for requests that
 * RefuseHead let through. Afterwards NoteAnswered counts the result and AppendAccessLineOf writes
 * its access line.
 */
#include "serve/routes.h"

#include "host/changes.h"
#include "serve/activity_routes.h"
#include "serve/certificate_routes.h"
#include "serve/defence_routes.h"
#include "serve/free_memory.h"
#include "serve/keys_routes.h"
#include "serve/list_validator.h"
#include "serve/metrics_routes.h"

#include <strings.h>

#include "host/json_text.h"
#include "serve/openapi.h"
#include "serve/token.h"

namespace {

const char kJson[] = "application/json";
const char kChrootSavePath[] = "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save";
// Calls whose body or answer is larger than this give their freed memory
// back to the system at once, so a long-running host stays small.
const size_t kTrimAfterBytes = 1024 * 1024;

// Gives the memory of a call with a large request back when the call's
// values are gone, before its answer is sent (so a large save's memory is
// not still held while the client reads the answer).
class LargeCallRelease {
public:
    // Keeps only the verdict, so the destructor need not look at the body again. A body of exactly
    // 1048576 bytes does not count as large.
    explicit LargeCallRelease(size_t requestBytes) : large_(requestBytes > kTrimAfterBytes) {}
    ~LargeCallRelease()
    {
        if (large_) {
            ReturnFreedMemory();
        }
    }
    LargeCallRelease(const LargeCallRelease &) = delete;
    LargeCallRelease &operator=(const LargeCallRelease &) = delete;

private:
    bool large_;
};

std::string BadVersionMessage(const std::string &version)
{
    return "the version must be a number, not \"" + version + "\"";
}

std::string TooLargeMessage(size_t cap)
{
    return "the body is larger than " + std::to_string(cap) + " bytes";
}

}  // namespace

Router::Router(const LoadedModule &module, Dispatcher &dispatcher, const WebFolder &web,
               const std::string &token, ServeMetrics *metrics, bool monitoringOnly)
    : module_(module), dispatcher_(dispatcher), web_(web), token_(token), metrics_(metrics),
      monitoringOnly_(monitoringOnly)
{
    // Builds the body of GET /api once, for Table to copy into its answers. A row whose api is
    // null ends the table, and a null table gives an empty array.
    Json::Value rows(Json::arrayValue);
    for (const HostTableRow *row = module_.Table(); row && row->api; ++row) {
        Json::Value entry(Json::objectValue);
        entry["api"] = row->api;
        entry["version"] = row->version;
        entry["method"] = row->method;
        rows.append(entry);
    }
    tableBody_ = "{\"success\":true,\"data\":" + CompactJson(rows) + "}";
}

// Must choose the same cap as RefuseHead. It compares the decoded path, so a percent-encoded
// spelling of the save path gets the same cap as the plain one.
size_t Router::BodyCap(const std::string &target) const
{
    return PathOf(target) == kChrootSavePath ? kChrootSaveBodyCap : kBodyCap;
}

// Returns true with the refusal in `answer`, or false with `answer` untouched when the request may
// go on. For API paths the token is checked before method, call and length, so a client without it
// gets the same refusal for known and unknown calls.
bool Router::RefuseHead(const HttpRequest &head, long long contentLength, HttpAnswer &answer) const
{
    const std::string &path = head.Path();
    bool monitoring = metrics_ && IsMonitoringPath(path);
    if (monitoringOnly_ && !monitoring) {
        answer = File("");
        return true;
    }
    if (!IsApiPath(path)) {
        if (head.method != "GET" && head.method != "HEAD") {
            answer = File("");
            return true;
        }
        // The main listener's /metrics needs the token, as /api does.
        if (!monitoring || monitoringOnly_ || path != "/metrics") {
            // Static paths, /healthz and /readyz leave here without a token, and so does /metrics
            // on a monitoring-only router.
            return false;
        }
    }
    const std::string *authorization = head.Header("Authorization");
    if (!TokenMatches(token_, BearerToken(authorization ? *authorization : ""))) {
        answer = HostError(head, kHostUnauthorized,
                           "this route needs the header \"Authorization: Bearer TOKEN\" with the "
                           "token that the server printed");
        answer.headers.emplace_back("WWW-Authenticate", "Bearer");
        return true;
    }
    if (!IsApiPath(path)) {
        return false;  // /metrics with the token
    }
    // These route families bring their own lists of methods, which the Allow field repeats. The
    // last branch covers the remaining API paths, activity routes included, and there HEAD is
    // refused too.
    if (IsCertificatePath(path)) {
        if (!CertificateMethodAllowed(path, head.method)) {
            answer = HostError(head, kHostMethodNotAllowed,
                               "the method " + head.method + " is not allowed here; use " +
                                   CertificateAllowedMethods(path));
            answer.headers.emplace_back("Allow", CertificateAllowedMethods(path));
            return true;
        }
    } else if (IsDefencePath(path)) {
        if (!DefenceMethodAllowed(path, head.method)) {
            answer = HostError(head, kHostMethodNotAllowed,
                               "the method " + head.method + " is not allowed here; use " +
                                   DefenceAllowedMethods(path));
            answer.headers.emplace_back("Allow", DefenceAllowedMethods(path));
            return true;
        }
    } else if (IsKeysPath(path)) {
        if (!KeysMethodAllowed(path, head.method)) {
            answer = HostError(head, kHostMethodNotAllowed,
                               "the method " + head.method + " is not allowed here; use " +
                                   KeysAllowedMethods(path));
            answer.headers.emplace_back("Allow", KeysAllowedMethods(path));
            return true;
        }
    } else if (head.method != "GET" && head.method != "POST") {
        answer = HostError(head, kHostMethodNotAllowed,
                           "the method " + head.method + " is not allowed here; use GET or POST");
        answer.headers.emplace_back("Allow", "GET, POST");
        return true;
    }
    std::string parts[3];
    // Looks the call up in the module from the head alone, so a wrong version or name is refused
    // whatever the body holds. Activity and keys paths are left out because they may also split
    // into three parts without naming a module call. A path that does not split is left to Answer.
    if (!IsActivityPath(path) && !IsKeysPath(path) && SplitCallPath(path, parts)) {
        int version = 0;
        std::string message;
        if (!ParseVersion(parts[1], version)) {
            answer = HostError(head, kHostBadVersion, BadVersionMessage(parts[1]));
            return true;
        }
        if (!module_.Find(parts[0], version, parts[2], message)) {
            answer = HostError(head, kHostNotFound, message);
            return true;
        }
    }
    size_t cap = path == kChrootSavePath ? kChrootSaveBodyCap : kBodyCap;
    // The sign is tested before the cast, since -1 as an unsigned number would exceed either cap;
    // a negative length therefore passes here. A length equal to the cap is accepted.
    if (contentLength >= 0 && static_cast<unsigned long long>(contentLength) > cap) {
        answer = HostError(head, kHostTooLarge, TooLargeMessage(cap));
        return true;
    }
    return false;
}

bool Router::AnswersAtOnce(const HttpRequest &request) const
{
    const std::string &path = request.Path();
    if (metrics_ && (path == "/metrics" || path == "/readyz")) {
        return false;  // they read files and the stores
    }
    if (!IsApiPath(path)) {
        return true;
    }
    // Both bodies are ready in memory: Table copies tableBody_, and the OpenAPI document is
    // compiled in. Other API requests may have to wait for a store or the module.
    return request.method == "GET" && (path == "/api" || path == "/api/openapi.json");
}

HttpAnswer Router::HostError(const HttpRequest &head, int code, const std::string &message) const
{
    return HostErrorAnswer(head, code, message);
}

HttpAnswer Router::BadHead(const std::string &firstLine, int code, const std::string &message) const
{
    // An empty request takes the place of the head. Its path is empty too, so no API call is
    // noted, and the note carries firstLine instead.
    HttpAnswer answer = HostErrorAnswer(HttpRequest(), code, message);
    answer.note.unparsed = true;
    answer.note.unparsedLine = firstLine;
    return answer;
}

HttpAnswer Router::Answer(const HttpRequest &request) const
{
    const std::string &path = request.Path();
    size_t question = request.target.find('?');
    std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    if (IsApiPath(path)) {
        if (path == "/api" && request.method == "GET") {
            return Table();
        }
        if (path == "/api/status" && request.method == "GET") {
            return Status(request);
        }
        // The change log names who made a write, of any route.
        const std::string *userAgent = request.Header("User-Agent");
        ChangeOrigin origin{"http", request.peer, userAgent ? *userAgent : ""};
        // The scope must live until the route has returned, so it is opened before the route
        // families are called. ApiCall opens its own, because AnswerWithoutWaiting reaches it
        // without passing here.
        ChangeOriginScope originScope(origin);
        if (IsDefencePath(path)) {
            return AnswerConditionally(request, path, AnswerDefenceRoute(request, path));
        }
        if (IsCertificatePath(path)) {
            return AnswerCertificateRoute(request, path);
        }
        if (IsKeysPath(path)) {
            return AnswerKeysRoute(request, path);
        }
        if (path == "/api/openapi.json" && request.method == "GET") {
            HttpAnswer answer;
            answer.contentType = kJson;
            answer.body = kOpenApiDocument;
            AddCommonHeaders(answer);
            return answer;
        }
        HttpAnswer activity;
        if (AnswerActivityRoute(request, path, query, activity)) {
            return AnswerConditionally(request, path, std::move(activity));
        }
        // Must stay the last API route: ApiCall takes what is left as a module call and answers
        // "no such route" when the path does not split.
        return ApiCall(request, path, query);
    }
    bool reads = request.method == "GET" || request.method == "HEAD";
    if (reads && metrics_ && IsMonitoringPath(path)) {
        return Monitoring(request, path);
    }
    if (reads && path == "/") {
        return File("index.html", &request);
    }
    // A path shorter than four characters simply compares unequal. "/ui/app.js" asks for the file
    // "app.js".
    if (reads && path.compare(0, 4, "/ui/") == 0) {
        return File(path.substr(4), &request);
    }
    return File("");
}

HttpAnswer Router::Monitoring(const HttpRequest &request, const std::string &path) const
{
    // Answer has already tested metrics_ and IsMonitoringPath, so the pointer is used unchecked
    // and the last return stands for /healthz.
    if (path == "/metrics") {
        return metrics_->Scrape(request, dispatcher_);
    }
    if (path == "/readyz") {
        const std::string *authorization = request.Header("Authorization");
        return ReadyAnswer(dispatcher_,
                           authorization && TokenMatches(token_, BearerToken(*authorization)));
    }
    return HealthAnswer();
}

void Router::NoteAnswered(const HttpRequest &head, int status, const AccessNote &note,
                          double milliseconds) const
{
    if (metrics_) {
        // Answered takes seconds: 250 milliseconds become 0.25.
        metrics_->Answered(head, status, note, milliseconds / 1000);
    }
}

void Router::NoteConnection(bool opened) const
{
    if (metrics_) {
        if (opened) {
            metrics_->ConnectionOpened();
        } else {
            metrics_->ConnectionClosed();
        }
    }
}

HttpAnswer Router::Status(const HttpRequest &request) const
{
    CallResult result = dispatcher_.Status();
    if (result.hostCode != 0) {
        return HostError(request, result.hostCode, result.message);
    }
    // Works on the answer text in place, so it must come before the swap below moves that text out
    // of `result`.
    AddCertificateStatus(result.answer);
    HttpAnswer answer;
    answer.contentType = kJson;
    answer.body.swap(result.answer);
    answer.note.outcome = AccessNote::Outcome::Success;
    AddCommonHeaders(answer);
    return answer;
}

HttpAnswer Router::Table() const
{
    HttpAnswer answer;
    answer.contentType = kJson;
    answer.body = tableBody_;
    answer.note.outcome = AccessNote::Outcome::Success;
    AddCommonHeaders(answer);
    return answer;
}

// Tries a small read call and returns false, with `answer` untouched, when the request does not
// qualify or would have to wait; the caller must then use Answer. A host error, such as a bad
// version, is a finished answer too and returns true. A body of 4096 bytes is still tried, one of
// 4097 is not.
bool Router::AnswerWithoutWaiting(const HttpRequest &request, HttpAnswer &answer) const
{
    const size_t kSmallBody = 4096;
    const std::string &path = request.Path();
    std::string parts[3];
    if (request.body.size() > kSmallBody || !IsApiPath(path) || !SplitCallPath(path, parts) ||
        !IsReadMethod(parts[2]) || (request.method != "GET" && request.method != "POST")) {
        return false;
    }
    size_t question = request.target.find('?');
    std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    bool wouldWait = false;
    HttpAnswer now = ApiCall(request, path, query, &wouldWait);
    if (wouldWait) {
        return false;
    }
    answer = std::move(now);
    return true;
}

HttpAnswer Router::ApiCall(const HttpRequest &request, const std::string &path,
                           const std::string &query, bool *wouldWait) const
{
    // Must stay the first local: destructors run in reverse order, so this one runs after `params`
    // and `result` have freed their memory. The request's own body belongs to the caller and is
    // still held then.
    LargeCallRelease release(request.body.size());  // after the values below are gone
    std::string parts[3];
    if (!SplitCallPath(path, parts)) {
        return HostError(request, kHostNotFound,
                         "no such route; API routes are /api, /api/openapi.json and "
                         "/api/API/VERSION/METHOD");
    }
    int version = 0;
    if (!ParseVersion(parts[1], version)) {
        return HostError(request, kHostBadVersion, BadVersionMessage(parts[1]));
    }
    Json::Value params(Json::objectValue);
    int hostCode = 0;
    std::string message;
    // A POST takes its parameters from the body alone and ignores the query. A GET takes them from
    // the query in order, and the first field that cannot be added ends the call.
    if (request.method == "POST") {
        if (!ParseParamsObject(request.body, params, hostCode, message)) {
            return HostError(request, hostCode, message);
        }
    } else {
        for (const auto &field : QueryFields(query)) {
            if (!AddParamAssignment(field.first, field.second, params, hostCode, message)) {
                return HostError(request, hostCode, message);
            }
        }
    }
    // Several If-Match fields make one list.
    std::string ifMatch;
    // Kept apart from the text, so that an If-Match field with an empty value still makes the call
    // conditional. Fields holding "a" and "b" are joined as "a", "b".
    bool conditional = false;
    for (const auto &field : request.headers) {
        if (strcasecmp(field.first.c_str(), "If-Match") == 0) {
            ifMatch += (conditional ? ", " : "") + field.second;
            conditional = true;
        }
    }
    // The change log names who made a write.
    const std::string *userAgent = request.Header("User-Agent");
    ChangeOrigin origin{"http", request.peer, userAgent ? *userAgent : ""};
    ChangeOriginScope originScope(origin);
    CallResult result = dispatcher_.Call(
        parts[0], version, parts[2], params, conditional ? &ifMatch : nullptr,
        Dispatcher::Revision::Read, wouldWait ? Dispatcher::Wait::No : Dispatcher::Wait::Yes);
    // The pointer is not tested here because Wait::No is passed only when it is non-null.
    // AnswerWithoutWaiting drops the empty answer once it sees the flag.
    if (result.wouldWait) {
        *wouldWait = true;
        return HttpAnswer();
    }
    if (result.hostCode != 0) {
        return HostError(request, result.hostCode, result.message);
    }
    HttpAnswer answer;
    answer.contentType = kJson;
    answer.body.swap(result.answer);
    if (!result.revision.empty()) {
        answer.headers.emplace_back("ETag", result.revision);
    }
    answer.note.apiCall = true;
    // The parts can be swapped away only now that Call has used them. On the error returns above,
    // HostError fills the same fields from the path.
    answer.note.api.swap(parts[0]);
    answer.note.version.swap(parts[1]);
    answer.note.method.swap(parts[2]);
    answer.note.outcome =
        result.success ? AccessNote::Outcome::Success : AccessNote::Outcome::ModuleError;
    answer.note.code = result.moduleCode;
    AddCommonHeaders(answer);
    return answer;
}

HttpAnswer Router::File(const std::string &relative, const HttpRequest *request) const
{
    // Callers that refuse a path pass no request, so an If-None-Match field plays no part in that
    // answer.
    return StaticAnswer(web_, relative, request ? request->Header("If-None-Match") : nullptr);
}

// Takes sizes instead of the strings, so that it can be called after both are freed; memory still
// in use cannot be given back. One size above the limit is enough.
void Router::ReleaseMemory(size_t requestBytes, size_t answerBytes)
{
    if (requestBytes > kTrimAfterBytes || answerBytes > kTrimAfterBytes) {
        ReturnFreedMemory();
    }
}

std::string Router::AccessLineOf(const HttpRequest &head, const HttpAnswer &answer,
                                 double milliseconds) const
{
    std::string line;
    AppendAccessLineOf(line, head, answer.status, answer.note, milliseconds);
    return line;
}

void Router::AppendAccessLineOf(std::string &line, const HttpRequest &head, int status,
                                const AccessNote &note, double milliseconds) const
{
    // `line` may already hold earlier text. The masking below starts here, so only the newly added
    // part is changed.
    const size_t start = line.size();
    AppendAccessLine(line, head.method, head.Path(), status, note, milliseconds);
    // The token is hex digits, which the line shows as they are.
    for (size_t at = line.find(token_, start); !token_.empty() && at != std::string::npos;
         at = line.find(token_, at)) {
        // The search goes on from the start of the inserted mark, which a token of several hex
        // digits cannot match. The loop's test for an empty token is needed because empty text is
        // found at every position and would insert marks without end.
        line.replace(at, token_.size(), "[token]");
    }
}
