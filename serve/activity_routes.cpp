// The live activity's routes (see activity_routes.h): the logs and the
// session list are read without the device lock, since they are no store.
#include "serve/activity_routes.h"

#include "host/dispatch.h"
#include "host/loader.h"
#include "host/log_pages.h"
#include "host/log_pages_export.h"

namespace {

const char kSessionsPrefix[] = "/api/sessions/";
const char kCloseSuffix[] = "/close";

// Call once per answer: headers are appended, so a second call would send them twice. It also sets
// the JSON type, so a route with another type must set it afterwards.
void AddHeaders(HttpAnswer &answer)
{
    answer.contentType = "application/json";
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Content-Security-Policy",
                                "default-src 'self'; frame-ancestors 'none'");
}

// The one host code drives the HTTP status, the body and the access line, so the three cannot
// disagree.
HttpAnswer ErrorAnswer(int code, const std::string &message, const std::string &field = "")
{
    HttpAnswer answer;
    answer.status = HttpStatusOf(code);
    answer.body = HostErrorText(code, message, field);
    answer.note.outcome = AccessNote::Outcome::HostError;
    answer.note.code = code;
    AddHeaders(answer);
    return answer;
}

HttpAnswer DataAnswer(const Json::Value &data)
{
    HttpAnswer answer;
    // The envelope is joined as text around the serialized data, which avoids copying a large page
    // into an outer JSON value.
    answer.body = "{\"success\":true,\"data\":" + CompactJson(data) + "}";
    answer.note.outcome = AccessNote::Outcome::Success;
    AddHeaders(answer);
    return answer;
}

HttpAnswer WrongMethod(const char *allowed)
{
    HttpAnswer answer = ErrorAnswer(kHostMethodNotAllowed,
                                    std::string("this route takes ") + allowed + " only");
    answer.headers.emplace_back("Allow", allowed);
    return answer;
}

// The query's fields as parameters, each value a text.
Json::Value QueryParams(const std::string &query)
{
    // Starts as an object, so that an empty query yields an object without members and not null. A
    // repeated field keeps its last value.
    Json::Value params(Json::objectValue);
    for (const auto &field : QueryFields(query)) {
        params[field.first] = field.second;
    }
    return params;
}

using PageReader = bool (*)(const Json::Value &, Json::Value &, int &, std::string &,
                            std::string *);

// Adapts a log export to the connection's piece-by-piece body. `rows` is public so that Page can
// open it, and report a failure, before the stream is attached to an answer.
class ExportStream : public AnswerStream {
public:
    ExportStream(LogKind kind, LogForm form) : rows(kind, form) {}
    bool Next(std::string &out, size_t budget, bool &done) override
    {
        return rows.Next(out, budget, done);
    }
    LogExport rows;
};

// The page of a log, or, when the request asks for CSV or JSON lines, every
// record its filters match, streamed.
HttpAnswer Page(const HttpRequest &request, const std::string &query, PageReader read,
                LogKind kind)
{
    if (request.method != "GET") {
        return WrongMethod("GET");
    }
    Json::Value params = QueryParams(query);
    LogForm form = LogForm::kPage;
    int code = 0;
    std::string message;
    std::string field;
    // The form is settled before any log is read. It can depend on the Accept header, hence the
    // Vary header on the refusal, the page and the export, which keeps a cache from giving one
    // form to a client that asked for another.
    if (!TakeLogForm(params, request.Header("Accept"), form, code, message)) {
        HttpAnswer refusal = ErrorAnswer(code, message, "format");
        refusal.headers.emplace_back("Vary", "Accept");
        return refusal;
    }
    if (form == LogForm::kPage) {
        Json::Value data;
        if (!read(params, data, code, message, &field)) {
            return ErrorAnswer(code, message, field);
        }
        HttpAnswer answer = DataAnswer(data);
        answer.headers.emplace_back("Vary", "Accept");
        return answer;
    }
    // Shared ownership lets the stream outlive this function: the answer holds it while the body
    // is sent.
    std::shared_ptr<ExportStream> stream(new ExportStream(kind, form));
    // Opening comes before the success answer is built, so a refused filter still gets a proper
    // error status. Once sending has begun, a failure can only reset the connection.
    if (!stream->rows.Open(params, code, message, &field)) {
        return ErrorAnswer(code, message, field);
    }
    HttpAnswer answer;
    answer.note.outcome = AccessNote::Outcome::Success;
    AddHeaders(answer);
    // Must follow AddHeaders, which has just set the JSON type.
    answer.contentType = LogFormMediaType(form);
    answer.headers.emplace_back("Vary", "Accept");
    answer.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"" + LogExportFileName(kind, form) + "\"");
    answer.stream = stream;
    return answer;
}

}  // namespace

bool IsActivityPath(const std::string &path)
{
    // Wider than what AnswerActivityRoute answers: "/api/sessions/a7" counts as an activity path
    // here, yet no route takes it, and the caller gets false there.
    return path == "/api/activity" || path == "/api/changes" || path == "/api/sessions" ||
           path.compare(0, sizeof(kSessionsPrefix) - 1, kSessionsPrefix) == 0;
}

bool AnswerActivityRoute(const HttpRequest &request, const std::string &path,
                         const std::string &query, HttpAnswer &answer)
{
    if (path == "/api/activity") {
        answer = Page(request, query, ActivityPage, LogKind::kActivity);
        return true;
    }
    if (path == "/api/changes") {
        answer = Page(request, query, ChangesPage, LogKind::kChanges);
        return true;
    }
    if (path == "/api/sessions") {
        answer = request.method == "GET" ? DataAnswer(SessionsData()) : WrongMethod("GET");
        return true;
    }
    const size_t prefix = sizeof(kSessionsPrefix) - 1;
    const size_t suffix = sizeof(kCloseSuffix) - 1;
    // The length test demands a non-empty id and keeps the subtraction below from wrapping. In
    // "/api/sessions/a7/close", 22 characters exceed 14 + 6, and the id is the 2 characters from
    // offset 14. "/api/sessions/close" has 19 and fails, as its one slash cannot serve both prefix
    // and suffix.
    if (path.compare(0, prefix, kSessionsPrefix) == 0 && path.size() > prefix + suffix &&
        path.compare(path.size() - suffix, suffix, kCloseSuffix) == 0) {
        // Tested only after the path has matched, so a wrong method gets an answer naming POST
        // instead of passing for an unknown route.
        if (request.method != "POST") {
            answer = WrongMethod("POST");
            return true;
        }
        // The id is whatever stands between prefix and suffix, further slashes included;
        // CloseSession has to judge it.
        std::string id = path.substr(prefix, path.size() - prefix - suffix);
        int code = 0;
        std::string message;
        if (!CloseSession(id, code, message)) {
            answer = ErrorAnswer(code, message);
            return true;
        }
        Json::Value data(Json::objectValue);
        data["id"] = id;
        data["closed"] = true;
        answer = DataAnswer(data);
        return true;
    }
    // `answer` is untouched here, so the caller can go on to other routes with it.
    return false;
}
