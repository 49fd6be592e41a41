// The TLS policy of FTPS and HTTPS: the lowest TLS version offered (1.2 by
// default, or 1.3) and a cipher profile after Mozilla's server-side TLS
// profiles ("intermediate" by default, "modern": TLS 1.3 alone). TLS below
// 1.2 is never offered. Stored in <root>/etc/tls.conf (min_version,
// profile); serve applies it to its new connections, pure-ftpd at its
// start.
#pragma once

#include <string>

namespace qarnsim {

struct TlsPolicy {
    std::string minVersion = "1.2";        // "1.2" or "1.3"
    std::string profile = "intermediate";  // "intermediate" or "modern"
};

// The stored policy; the defaults when nothing is stored. False with
// `error` for a file that cannot be read or holds another value.
bool LoadTlsPolicy(TlsPolicy &policy, std::string &error);
// False with `error` for a version or profile that is not taken.
bool CheckTlsPolicy(const TlsPolicy &policy, std::string &error);
bool StoreTlsPolicy(const TlsPolicy &policy, std::string &error);

// The TLS 1.2 cipher list (OpenSSL's names) and the TLS 1.3 suites of a
// policy's profile.
std::string TlsCipherList(const TlsPolicy &policy);
std::string TlsCipherSuites(const TlsPolicy &policy);

}  // namespace qarnsim
