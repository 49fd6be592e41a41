/*
 * Answers requests for the device certificate and the TLS policy by turning HTTP into host calls
 * and their results back into HTTP. The router first asks whether a path belongs here and takes
 * the method, then hands over the whole request. AnswerCertificateRoute gathers If-Match, parses a
 * POST body, makes one host call and passes its result to Finish. The code keeps no state of its
 * own. Apart from that path, AddCertificateStatus edits an already serialized status answer in
 * place.
 */
#include "serve/certificate_routes.h"

#include <strings.h>

#include "host/certificate.h"
#include "host/dispatch.h"
#include "host/json_text.h"
#include "host/tls_policy.h"

namespace {

const char kCertificatePath[] = "/api/certificate";
const char kTlsPath[] = "/api/tls";

// Several If-Match fields make one list.
bool JoinedIfMatch(const HttpRequest &request, std::string &ifMatch)
{
    // Tells a missing field from one with an empty value, which ifMatch alone could not.
    bool conditional = false;
    for (const auto &field : request.headers) {
        if (strcasecmp(field.first.c_str(), "If-Match") == 0) {
            ifMatch += (conditional ? ", " : "") + field.second;
            conditional = true;
        }
    }
    return conditional;
}

HttpAnswer Finish(const HttpRequest &request, int hostCode, const std::string &message,
                  const std::string &body, const std::string &revision)
{
    HttpAnswer answer;
    if (hostCode != 0) {
        answer = HostErrorAnswer(request, hostCode, message);
    } else {
        answer.contentType = "application/json";
        answer.body = body;
        AddCommonHeaders(answer);
        answer.note.outcome = AccessNote::Outcome::Success;
    }
    // The revision goes out with errors too, so a client whose change was refused still gets the
    // ETag.
    if (!revision.empty()) {
        answer.headers.emplace_back("ETag", revision);
    }
    return answer;
}

}  // namespace

bool IsCertificatePath(const std::string &path)
{
    return path == kCertificatePath || path == kTlsPath;
}

bool CertificateMethodAllowed(const std::string &path, const std::string &method)
{
    if (path == kCertificatePath) {
        return method == "GET" || method == "POST" || method == "DELETE";
    }
    return path == kTlsPath && (method == "GET" || method == "POST");
}

std::string CertificateAllowedMethods(const std::string &path)
{
    // Any path but the certificate's gets the TLS list, so ask IsCertificatePath first.
    return path == kCertificatePath ? "GET, POST, DELETE" : "GET, POST";
}

HttpAnswer AnswerCertificateRoute(const HttpRequest &request, const std::string &path)
{
    std::string ifMatch;
    // Null means no condition was sent. The pointer refers to the local ifMatch, which outlives
    // the host calls below.
    const std::string *condition = JoinedIfMatch(request, ifMatch) ? &ifMatch : nullptr;
    Json::Value params(Json::objectValue);
    if (request.method == "POST") {
        int hostCode = 0;
        std::string message;
        // A body that does not parse returns here, before any host call could change something.
        if (!ParseParamsObject(request.body, params, hostCode, message)) {
            return HostErrorAnswer(request, hostCode, message);
        }
    }
    if (path == kTlsPath) {
        TlsPolicyResult result = request.method == "POST" ? SetTlsPolicy(params, condition)
                                                          : GetTlsPolicy(condition);
        return Finish(request, result.hostCode, result.message, result.answer, result.revision);
    }
    CertificateResult result;
    if (request.method == "POST") {
        result = ImportCertificateParams(params, condition);
    } else if (request.method == "DELETE") {
        result = ResetCertificate(condition);
    } else {
        // Whatever is neither POST nor DELETE reads, which relies on CertificateMethodAllowed
        // having run.
        result = GetCertificate(condition);
    }
    return Finish(request, result.hostCode, result.message, result.answer, result.revision);
}

void AddCertificateStatus(std::string &statusEnvelope)
{
    // Only while one is imported, as the last member of the data, so that
    // the answer is otherwise as before.
    Json::Value certificate = CertificateStatusData();
    // A null value is no object, so it passes this test and is added as null.
    if (certificate.isObject() && !certificate["imported"].asBool()) {
        return;
    }
    // The size test keeps the unsigned subtraction from wrapping. Text that does not end in the
    // two closing braces stays unchanged.
    if (statusEnvelope.size() < 2 ||
        statusEnvelope.compare(statusEnvelope.size() - 2, 2, "}}") != 0) {
        return;
    }
    // Inserting before both braces turns {"data":{"a":1}} into {"data":{"a":1,"certificate":..}};
    // the leading comma relies on data already having a member.
    statusEnvelope.insert(statusEnvelope.size() - 2, ",\"certificate\":" + CompactJson(certificate));
}
