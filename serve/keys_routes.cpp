// The key login routes of the HTTP host:
//   GET /api/accounts                             the accounts and their login methods
//   GET, POST /api/accounts/LOGIN/keys            an account's keys; adds one
//   DELETE /api/accounts/LOGIN/keys/FINGERPRINT   removes one
//   POST /api/accounts/LOGIN/login                password_login on or off
//   GET, POST /api/sftp/authorities, /api/sftp/revoked; DELETE .../FINGERPRINT
// Reads answer an ETag; writes take If-Match. A fingerprint's '/' and '+'
// may come percent-encoded.
#include <strings.h>

#include "serve/keys_routes.h"

#include "host/dispatch.h"
#include "host/keys.h"

namespace {

const char kAccounts[] = "/api/accounts";
const char kAccountPrefix[] = "/api/accounts/";
const char kAuthorities[] = "/api/sftp/authorities";
const char kRevoked[] = "/api/sftp/revoked";

enum class Route { kNone, kAccounts, kKeys, kKey, kLogin, kList, kListEntry };

// What Parse read from a path. `route` decides which other fields count: `login` for kKeys, kKey
// and kLogin, `fingerprint` for kKey and kListEntry, `list` for kList and kListEntry. A path can
// fill `login` and still end as kNone.
struct Parsed {
    Route route = Route::kNone;
    std::string login;
    std::string fingerprint;
    DeviceKeyList list = DeviceKeyList::kAuthorities;
};

bool StartsWith(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

// Splits a path into its route and names; what fits no route stays kNone. For
// /api/accounts/bob/keys/a%2Fb, `rest` is bob/keys/a%2Fb, the first slash is at 3, `login` is bob,
// `tail` is /keys/a%2Fb, and what follows its first 6 characters decodes to a/b.
Parsed Parse(const std::string &path)
{
    Parsed parsed;
    if (path == kAccounts) {
        parsed.route = Route::kAccounts;
        return parsed;
    }
    for (const char *base : {kAuthorities, kRevoked}) {
        // A longer path counts only with something after the slash: /api/sftp/revoked/ alone is no
        // entry. The remainder is taken whole, so a fingerprint may also hold a plain '/'.
        std::string prefix = std::string(base) + "/";
        if (path == base || (StartsWith(path, prefix) && path.size() > prefix.size())) {
            // Compares pointers, not text: `base` is one of the two arrays that the loop names.
            parsed.list = base == kAuthorities ? DeviceKeyList::kAuthorities
                                               : DeviceKeyList::kRevoked;
            parsed.route = path == base ? Route::kList : Route::kListEntry;
            if (parsed.route == Route::kListEntry) {
                parsed.fingerprint = PercentDecode(path.substr(prefix.size()), false);
            }
            return parsed;
        }
    }
    if (!StartsWith(path, kAccountPrefix)) {
        return parsed;
    }
    std::string rest = path.substr(sizeof(kAccountPrefix) - 1);
    size_t slash = rest.find('/');
    // No slash means no sub-route (/api/accounts/bob), and a slash at 0 means an empty login; both
    // stay kNone.
    if (slash == std::string::npos || slash == 0) {
        return parsed;
    }
    parsed.login = PercentDecode(rest.substr(0, slash), false);
    std::string tail = rest.substr(slash);
    if (tail == "/keys") {
        parsed.route = Route::kKeys;
    } else if (tail == "/login") {
        parsed.route = Route::kLogin;
    } else if (StartsWith(tail, "/keys/") && tail.size() > 6) {
        parsed.route = Route::kKey;
        parsed.fingerprint = PercentDecode(tail.substr(6), false);
    }
    return parsed;
}

HttpAnswer Success(const KeysResult &result)
{
    HttpAnswer answer;
    answer.contentType = "application/json";
    answer.body = result.answer;
    if (!result.revision.empty()) {
        answer.headers.emplace_back("ETag", result.revision);
    }
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Content-Security-Policy",
                                "default-src 'self'; frame-ancestors 'none'");
    answer.note.outcome = AccessNote::Outcome::Success;
    return answer;
}

// Joins repeated If-Match fields into one list: "a" and "b" in two fields become "a", "b". It
// appends, so `ifMatch` must start empty. The result tells an empty field from an absent one.
bool JoinedIfMatch(const HttpRequest &request, std::string &ifMatch)
{
    bool conditional = false;
    for (const auto &field : request.headers) {
        if (strcasecmp(field.first.c_str(), "If-Match") == 0) {
            ifMatch += (conditional ? ", " : "") + field.second;
            conditional = true;
        }
    }
    return conditional;
}

}  // namespace

bool IsKeysPath(const std::string &path)
{
    // Most paths are module calls: they are told apart without parsing.
    if (!StartsWith(path, kAccounts) && !StartsWith(path, "/api/sftp/")) {
        return false;
    }
    // The prefix test lets through paths such as /api/accountsx, so Parse has the last word. A
    // route under a new prefix has to be added to that test too.
    return Parse(path).route != Route::kNone;
}

// KeysMethodAllowed searches this text, so the separator must stay a comma and a space. An unknown
// path gives an empty string.
std::string KeysAllowedMethods(const std::string &path)
{
    switch (Parse(path).route) {
    case Route::kAccounts:
        return "GET";
    case Route::kKeys:
    case Route::kList:
        return "GET, POST";
    case Route::kKey:
    case Route::kListEntry:
        return "DELETE";
    case Route::kLogin:
        return "POST";
    case Route::kNone:
        break;
    }
    return "";
}

bool KeysMethodAllowed(const std::string &path, const std::string &method)
{
    std::string allowed = KeysAllowedMethods(path);
    // An empty method is refused first: for an unknown path it would equal the empty `allowed`.
    return !method.empty() && (allowed == method || StartsWith(allowed, method + ",") ||
                               allowed.find(", " + method) != std::string::npos);
}

// The method must have passed KeysMethodAllowed: the switch tells only POST from the rest, and on
// the path of a single key it does not look at the method at all, so a GET there would remove the
// key.
HttpAnswer AnswerKeysRoute(const HttpRequest &request, const std::string &path)
{
    Parsed parsed = Parse(path);
    std::string ifMatch;
    // Null means that the request sets no condition; an empty string means that it sent an empty
    // If-Match.
    const std::string *condition = JoinedIfMatch(request, ifMatch) ? &ifMatch : nullptr;
    Json::Value params(Json::objectValue);
    // Only a POST has its body parsed; for other methods `params` stays an empty object.
    if (request.method == "POST") {
        int hostCode = 0;
        std::string message;
        if (!ParseParamsObject(request.body, params, hostCode, message)) {
            return HostErrorAnswer(request, hostCode, message);
        }
    }
    KeysResult result;
    switch (parsed.route) {
    case Route::kAccounts:
        result = ListKeyAccounts(condition);
        break;
    case Route::kKeys:
        result = request.method == "POST" ? AddAccountKey(parsed.login, params, condition)
                                          : GetAccountKeys(parsed.login, condition);
        break;
    case Route::kKey:
        result = RemoveAccountKey(parsed.login, parsed.fingerprint, condition);
        break;
    case Route::kLogin:
        result = SetPasswordLogin(parsed.login, params, condition);
        break;
    case Route::kList:
        result = request.method == "POST" ? AddDeviceKey(parsed.list, params, condition)
                                          : GetDeviceKeys(parsed.list, condition);
        break;
    case Route::kListEntry:
        result = RemoveDeviceKey(parsed.list, parsed.fingerprint, condition);
        break;
    case Route::kNone:
        return HostErrorAnswer(request, kHostNotFound, "unknown route");
    }
    if (result.hostCode != 0) {
        HttpAnswer answer = HostErrorAnswer(request, result.hostCode, result.message);
        // A refusal can carry a revision too, and the client can then name it in its next
        // If-Match.
        if (!result.revision.empty()) {
            answer.headers.emplace_back("ETag", result.revision);
        }
        return answer;
    }
    return Success(result);
}
