/*
 * Supplies the HTTPS host's certificate files: it makes and keeps a self-signed pair, refuses key
 * files with loose modes and computes a certificate's fingerprint. A new pair is built in memory,
 * written under temporary names, synced and then renamed into place, key first. An existing pair
 * is reused as it stands. OpenSSL objects and streams sit in owning pointers, so early returns
 * release them, and failures come back as false with a message in `error`.
 */
#include "serve/tls_files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/device_lock.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so fclose never sees one here.
struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION *extension) const { X509_EXTENSION_free(extension); }
};
using File = std::unique_ptr<FILE, FileCloser>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// 3650 days, or 315360000 seconds, which still fits a 32-bit long. Leap days are not counted, so
// the end falls a few days short of ten calendar years.
const long kValidSeconds = 10L * 365 * 24 * 3600;

// lstat looks at the name itself, so a link counts as present whatever it points to.
bool Exists(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Opens a new file of `mode` for writing; it must not exist yet.
File CreateFile(const std::string &path, mode_t mode, std::string &error)
{
    // O_EXCL makes the call fail on any name already there, a link included, so key material never
    // lands in a file that someone else prepared. The umask may still take bits away from `mode`.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        error = "cannot create " + path + ": " + strerror(errno);
        return File();
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    FILE *file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        error = "cannot write " + path;
        return File();
    }
    return File(file);
}

// X509_add_ext stores a copy, so the extension made here is freed on success and failure alike.
// The -1 appends it after those already present.
bool AddExtension(X509 *cert, X509V3_CTX *context, int nid, const std::string &value)
{
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

std::string AltNames(const std::vector<std::string> &addresses)
{
    std::string names = "DNS:localhost";
    char host[256] = {};
    // The buffer's last byte stays zero, so even a cut-off name is terminated. The character check
    // keeps a comma or colon in the host name from being parsed as further entries.
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0' &&
        strspn(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
            strlen(host)) {
        names += std::string(",DNS:") + host;
    }
    names += ",IP:127.0.0.1,IP:::1";
    for (const std::string &address : addresses) {
        unsigned char bytes[16];
        bool wildcard = address == "0.0.0.0" || address == "::";
        if (!wildcard && (inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
                          inet_pton(AF_INET6, address.c_str(), bytes) == 1)) {
            names += ",IP:" + address;
        }
    }
    return names;
}

// Returns null as soon as one step fails. The key stays the caller's; the certificate holds only
// its public part.
Cert MakeCertificate(EVP_PKEY *key, const std::vector<std::string> &addresses)
{
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, which the extensions below need.
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        return Cert();
    }
    unsigned char serial[16];
    FILE *random = fopen("/dev/urandom", "rb");
    bool haveSerial = random && fread(serial, 1, sizeof(serial), random) == sizeof(serial);
    if (random) {
        fclose(random);
    }
    // Clearing the top bit keeps the DER integer within 16 bytes, as no leading zero is needed to
    // mark it positive.
    serial[0] &= 0x7f;
    // A failed random read gives a null number, and the next test then gives up rather than issue
    // a certificate without a random serial.
    std::unique_ptr<BIGNUM, void (*)(BIGNUM *)> number(
        haveSerial ? BN_bin2bn(serial, sizeof(serial), nullptr) : nullptr, BN_free);
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()))) {
        return Cert();
    }
    // The name belongs to the certificate and is not freed here. Using it as issuer too makes the
    // certificate self-issued, and the start one hour back allows for clients whose clocks run
    // slightly behind.
    X509_NAME *name = X509_get_subject_name(cert.get());
    const unsigned char kCommonName[] = "qarn-webapi";
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kCommonName, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return Cert();
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject. The "hash" key identifier is computed from its
    // public key, so the key must be set before the extensions are added; signing comes last
    // because the signature covers them all.
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (!AddExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExtension(cert.get(), &context, NID_key_usage,
                      "critical,digitalSignature,keyCertSign") ||
        !AddExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), &context, NID_subject_key_identifier, "hash") ||
        !AddExtension(cert.get(), &context, NID_subject_alt_name, AltNames(addresses)) ||
        X509_sign(cert.get(), key, EVP_sha256()) == 0) {
        return Cert();
    }
    return cert;
}

}  // namespace

// `addresses` counts only when a pair is made: with both files present they are returned unread,
// so a new listen address does not get into an old certificate. Pass `error` empty, as text
// already in it would hide a later write failure.
bool EnsureSelfSignedCertificate(const std::vector<std::string> &addresses,
                                 std::string &certFile, std::string &keyFile, std::string &error)
{
    std::string run = HostRunDirectory(error);
    if (run.empty()) {
        return false;
    }
    std::string dir = run + "/tls";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    certFile = dir + "/serve.crt";
    keyFile = dir + "/serve.key";
    if (Exists(certFile) && Exists(keyFile)) {
        return true;
    }
    // A pair half made (a crash between the two files) is made anew.
    unlink(certFile.c_str());
    unlink(keyFile.c_str());
    Key key(EVP_EC_gen("P-256"));
    Cert cert = key ? MakeCertificate(key.get(), addresses) : Cert();
    if (!cert) {
        error = "cannot make a self-signed certificate";
        return false;
    }
    // The process id keeps the temporary files of two hosts apart. The unlinks clear leftovers of
    // an earlier process with the same id, which O_EXCL would otherwise trip over.
    std::string tmpKey = keyFile + ".tmp." + std::to_string(getpid());
    std::string tmpCert = certFile + ".tmp." + std::to_string(getpid());
    unlink(tmpKey.c_str());
    unlink(tmpCert.c_str());
    bool written = false;
    {
        // fflush hands the stream's buffer to the kernel and fsync then puts it on disk, so both
        // must succeed, in that order, before the rename. The end of the block closes both files.
        File keyOut = CreateFile(tmpKey, 0600, error);
        File certOut = keyOut ? CreateFile(tmpCert, 0644, error) : File();
        written = certOut &&
                  PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) == 1 &&
                  PEM_write_X509(certOut.get(), cert.get()) == 1 && fflush(keyOut.get()) == 0 &&
                  fsync(fileno(keyOut.get())) == 0 && fflush(certOut.get()) == 0 &&
                  fsync(fileno(certOut.get())) == 0;
    }
    // The key goes first. If the certificate's rename then fails, the lone key does not count as a
    // pair and the next call makes both anew.
    if (!written || rename(tmpKey.c_str(), keyFile.c_str()) != 0 ||
        rename(tmpCert.c_str(), certFile.c_str()) != 0) {
        // CreateFile has already set its own message; only write, sync and rename failures arrive
        // here without one.
        if (error.empty()) {
            error = "cannot write the certificate under " + dir + ": " + strerror(errno);
        }
        unlink(tmpKey.c_str());
        unlink(tmpCert.c_str());
        return false;
    }
    return true;
}

// stat follows links, so the target's mode counts. The mask covers the group and other bits: 0640
// leaves 0040 and is refused, while 0600 and 0400 leave nothing and pass.
bool CheckKeyFile(const std::string &keyFile, std::string &error)
{
    struct stat info;
    if (stat(keyFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "the key " + keyFile + " is not a readable file";
        return false;
    }
    if ((info.st_mode & 0077) != 0) {
        // Each octal digit is printed by itself because to_string writes decimal: mode 0640 would
        // come out as 416 instead of 640.
        error = "the key " + keyFile + " is open to other users (mode " +
                std::to_string((info.st_mode >> 6) & 7) + std::to_string((info.st_mode >> 3) & 7) +
                std::to_string(info.st_mode & 7) + "); make it mode 0600";
        return false;
    }
    return true;
}

// A file that cannot be opened and one without a certificate both end in a null `cert` and the
// same error, with `fingerprint` left unchanged. SHA-256 gives 32 bytes, so the result has 95
// characters: 64 digits and 31 colons.
bool CertificateFingerprint(const std::string &certFile, std::string &fingerprint,
                            std::string &error)
{
    File in(fopen(certFile.c_str(), "r"));
    Cert cert(in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) {
        error = "cannot read the certificate " + certFile;
        return false;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    fingerprint.clear();
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            fingerprint += ':';
        }
        // The high half comes first: 0xA5 gives digit 10, 'A', then digit 5, '5'.
        fingerprint += kDigits[digest[i] >> 4];
        fingerprint += kDigits[digest[i] & 15];
    }
    return true;
}
