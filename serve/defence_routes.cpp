/*
 * Serves the defence policy and the bans by mapping path and method onto one host call. The router
 * checks the path and the method first, and AnswerDefenceRoute relies on that, since its last
 * branches take whatever method is left. The ban routes ignore If-Match; the policy routes hand it
 * to the host. A host result with code 0 becomes a JSON answer through Success, any other an error
 * answer. No state is kept between requests.
 */
#include "serve/defence_routes.h"

#include <strings.h>

#include "host/defence.h"
#include "host/dispatch.h"

namespace {

const char kDefencePath[] = "/api/defence";
const char kBansPath[] = "/api/bans";
const char kBanPrefix[] = "/api/bans/";

bool IsBanPath(const std::string &path)
{
    // sizeof counts the closing NUL, hence the minus 1. The path must be longer than the prefix,
    // so "/api/bans/" with nothing after it is no ban path.
    return path.size() > sizeof(kBanPrefix) - 1 &&
           path.compare(0, sizeof(kBanPrefix) - 1, kBanPrefix) == 0;
}

HttpAnswer Success(const DefenceResult &result)
{
    HttpAnswer answer;
    answer.contentType = "application/json";
    answer.body = result.answer;
    if (!result.revision.empty()) {
        answer.headers.emplace_back("ETag", result.revision);
    }
    AddCommonHeaders(answer);
    answer.note.outcome = AccessNote::Outcome::Success;
    return answer;
}

// Several If-Match fields make one list.
bool JoinedIfMatch(const HttpRequest &request, std::string &ifMatch)
{
    bool conditional = false;
    for (const auto &field : request.headers) {
        if (strcasecmp(field.first.c_str(), "If-Match") == 0) {
            // Two fields with the values "a" and "b" become "a", "b", in the order they arrived.
            ifMatch += (conditional ? ", " : "") + field.second;
            conditional = true;
        }
    }
    return conditional;
}

}  // namespace

bool IsDefencePath(const std::string &path)
{
    return path == kDefencePath || path == kBansPath || IsBanPath(path);
}

bool DefenceMethodAllowed(const std::string &path, const std::string &method)
{
    if (IsBanPath(path)) {
        return method == "DELETE";
    }
    if (path == kBansPath) {
        return method == "GET" || method == "POST";
    }
    return path == kDefencePath && (method == "GET" || method == "POST");
}

std::string DefenceAllowedMethods(const std::string &path)
{
    if (IsBanPath(path)) {
        return "DELETE";
    }
    // Also the result for paths that are not defence routes, so IsDefencePath has to come first.
    return "GET, POST";
}

HttpAnswer AnswerDefenceRoute(const HttpRequest &request, const std::string &path)
{
    DefenceResult result;
    if (path == kBansPath && request.method == "POST") {
        Json::Value params(Json::objectValue);
        int hostCode = 0;
        std::string message;
        // Parsing fails before the host is called, so a malformed body bans nobody.
        if (!ParseParamsObject(request.body, params, hostCode, message)) {
            return HostErrorAnswer(request, hostCode, message);
        }
        result = BanOneAddress(params);
    } else if (path == kBansPath) {
        result = ListBans();
    } else if (IsBanPath(path)) {
        // The rest after the prefix is passed on as it stands: "/api/bans/x" lifts "x".
        result = LiftOneBan(path.substr(sizeof(kBanPrefix) - 1));
    } else {
        std::string ifMatch;
        bool conditional = JoinedIfMatch(request, ifMatch);
        if (request.method == "POST") {
            Json::Value params(Json::objectValue);
            int hostCode = 0;
            std::string message;
            if (!ParseParamsObject(request.body, params, hostCode, message)) {
                return HostErrorAnswer(request, hostCode, message);
            }
            // A null condition means that no If-Match was sent, which differs from one with an
            // empty value.
            result = SetDefencePolicy(params, conditional ? &ifMatch : nullptr);
        } else {
            result = GetDefencePolicy(conditional ? &ifMatch : nullptr);
        }
    }
    if (result.hostCode != 0) {
        HttpAnswer answer = HostErrorAnswer(request, result.hostCode, result.message);
        // When the host names the field at fault, only the body is replaced, by a text that
        // includes it; the rest of the error answer stays.
        if (!result.field.empty()) {
            answer.body = HostErrorText(result.hostCode, result.message, result.field);
        }
        // A refused change still carries the revision, when the host gave one.
        if (!result.revision.empty()) {
            answer.headers.emplace_back("ETag", result.revision);
        }
        return answer;
    }
    return Success(result);
}
