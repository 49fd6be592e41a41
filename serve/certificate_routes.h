// The certificate and TLS policy routes of the HTTP host, which the router
// calls:
//   GET /api/certificate, POST /api/certificate, DELETE /api/certificate
//       the device certificate (ETag, If-Match): show, import, reset
//   GET /api/tls, POST /api/tls   the TLS policy (ETag, If-Match)
#pragma once

#include <string>

#include "serve/route_types.h"

bool IsCertificatePath(const std::string &path);
bool CertificateMethodAllowed(const std::string &path, const std::string &method);
std::string CertificateAllowedMethods(const std::string &path);

// The answer to a whole request on one of these routes, whose method
// CertificateMethodAllowed let through.
HttpAnswer AnswerCertificateRoute(const HttpRequest &request, const std::string &path);

// Adds the device certificate's expiry to the status answer's data while
// one is imported ("certificate": {"imported":true,"not_after":..,
// "days_left":..}; null when its file cannot be read).
void AddCertificateStatus(std::string &statusEnvelope);
