// The device certificate: one chain and key of the administrator's own that
// FTPS (pure-ftpd) and HTTPS (serve) both present, in place of the
// self-signed certificates they make for themselves until one is imported.
//
// It lives in <root>/etc/tls/device.pem, one file holding the chain (leaf
// first) and the key, mode 0600, replaced by one rename: a reader (or a
// crash at any point of an import) sees the old pair or the new pair whole,
// never a chain beside another chain's key. The key is never returned,
// shown or logged; the calls here answer what the certificates say.
//
// An import is checked with OpenSSL's own verification before anything is
// stored (see CheckCertificate); a refused import changes nothing. The
// reads and writes carry a revision (ETag) and take If-Match as the host's
// other stores do; each import and reset is recorded in the change log.
#pragma once

#include <json/value.h>
#include <string>
#include <vector>

// Host codes of the certificate calls.
enum CertificateHostCode {
    kHostCertTooLarge = 4131,       // certificate and key together over kCertificateInputCap
    kHostCertNotPem = 4150,         // no PEM certificate chain or no PEM key (or not given as texts)
    kHostCertKeyEncrypted = 4151,   // the key is protected by a passphrase
    kHostCertKeyMismatch = 4227,    // the key is not the leaf's
    kHostCertNotValidNow = 4224,    // the leaf is expired or not yet valid
    kHostCertWeakKey = 4152,        // a key type or size that is not taken
    kHostCertManyKeys = 4228,       // more than one key
    kHostCertBadChain = 4229,       // the chain is out of order or does not verify
    kHostCertNotServer = 4153,      // the leaf is a CA, or not for TLS servers
    kHostCertStore = 5070,          // the stored certificate cannot be read or written
};

// Certificate and key together may hold at most this many bytes.
const size_t kCertificateInputCap = 64 * 1024;

struct CertificateResult {
    int hostCode = 0;      // non-zero: a host error, with `message`
    std::string message;
    std::string answer;    // the envelope, on success
    std::string revision;  // the ETag value of the certificate's state
};

// GET /api/certificate: {"imported":false,...} or the imported chain's
// details. With `ifMatch`, kHostChanged when it names none of the current
// revision, kHostBadIfMatch when malformed.
CertificateResult GetCertificate(const std::string *ifMatch);
// POST /api/certificate: checks, then stores the chain and key.
CertificateResult ImportCertificate(const std::string &chainPem, const std::string &keyPem,
                                    const std::string *ifMatch);
// The same, from the parameter object {"certificate":..,"key":..}.
CertificateResult ImportCertificateParams(const Json::Value &params, const std::string *ifMatch);
// DELETE /api/certificate: back to the self-signed certificates.
CertificateResult ResetCertificate(const std::string *ifMatch);

// The checks of an import, apart from storing: on success `info` holds the
// details GET answers (without "services") and `storedText` the text to
// store (the chain then the key, as OpenSSL writes them).
struct CheckedCertificate {
    Json::Value info;
    std::string storedText;
};
bool CheckCertificate(const std::string &chainPem, const std::string &keyPem,
                      CheckedCertificate &checked, int &hostCode, std::string &message);

// <root>/etc/tls/device.pem; empty without a root.
std::string DeviceCertificatePath();

// The expiry for the status: {"imported":true,"not_after":..,"days_left":N}
// or {"imported":false}; null when the stored file cannot be read.
Json::Value CertificateStatusData();

// The end of validity of each certificate in force, for the metrics: the
// device certificate ("device") while one is imported, else the
// self-signed ones that serve ("https_self_signed") and pure-ftpd
// ("ftps_self_signed") made for themselves, where they exist. Seconds
// since the epoch (UTC). A file that cannot be read is left out.
struct CertificateExpiry {
    std::string certificate;
    double notAfterSeconds = 0;
};
std::vector<CertificateExpiry> CertificateExpiries();
