// The TLS policy calls that the hosts make (GET /api/tls, POST /api/tls),
// over the policy of live/tls_policy.h, with revisions and If-Match as the
// host's other stores have them.
#pragma once

#include <json/value.h>
#include <string>

// Host codes of the policy calls.
enum TlsPolicyHostCode {
    kHostBadTlsPolicy = 4223,    // a value is refused; nothing was stored
    kHostTlsPolicyStore = 5071,  // the policy cannot be read or written
};

struct TlsPolicyResult {
    int hostCode = 0;
    std::string message;
    std::string answer;
    std::string revision;
};

// GET /api/tls and POST /api/tls (the keys given replace the stored ones;
// every key is checked before anything is stored), with If-Match.
TlsPolicyResult GetTlsPolicy(const std::string *ifMatch);
TlsPolicyResult SetTlsPolicy(const Json::Value &params, const std::string *ifMatch);
