#include "host/certificate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/changes.h"
#include "host/defence.h"
#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/json_text.h"
#include "host/revision.h"
#include "live/live.h"
#include "sim/sim.h"

namespace {

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct StoreFree {
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX *context) const { X509_STORE_CTX_free(context); }
};
struct StackFree {
    void operator()(STACK_OF(X509) *stack) const { sk_X509_free(stack); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES *names) const { GENERAL_NAMES_free(names); }
};
struct BignumFree {
    void operator()(BIGNUM *number) const { BN_free(number); }
};
struct OpensslText {
    void operator()(char *text) const { OPENSSL_free(text); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

const char kApi[] = "certificate";
const int kVersion = 1;

CertificateResult Error(int code, const std::string &message)
{
    CertificateResult result;
    result.hostCode = code;
    result.message = message;
    return result;
}

// One PEM block of a text, as OpenSSL reads it.
struct PemBlock {
    std::string name;
    std::string header;
    std::string data;  // DER
};

// Every PEM block of `text`, in order; false when a block is malformed
// (a BEGIN line without its END, bad base64). Text around blocks is passed.
bool ReadPemBlocks(const std::string &text, std::vector<PemBlock> &blocks)
{
    Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!in) {
        return false;
    }
    for (;;) {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *data = nullptr;
        long length = 0;
        if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) {
            unsigned long error = ERR_peek_last_error();
            ERR_clear_error();
            // The end of the text, after the last block.
            return ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
        }
        std::unique_ptr<char, OpensslText> nameHold(name);
        std::unique_ptr<char, OpensslText> headerHold(header);
        std::unique_ptr<char, OpensslText> dataHold(reinterpret_cast<char *>(data));
        blocks.push_back({name, header ? header : "",
                          std::string(reinterpret_cast<char *>(data), static_cast<size_t>(length))});
    }
}

bool IsKeyBlock(const std::string &name)
{
    return name == "PRIVATE KEY" || name == "ENCRYPTED PRIVATE KEY" || name == "RSA PRIVATE KEY" ||
           name == "EC PRIVATE KEY" || name == "DSA PRIVATE KEY" || name == "ANY PRIVATE KEY";
}

bool IsEncryptedKeyBlock(const PemBlock &block)
{
    return block.name == "ENCRYPTED PRIVATE KEY" ||
           block.header.find("ENCRYPTED") != std::string::npos;
}

// A passphrase callback that never gives one: an encrypted key fails.
int NoPassphrase(char *, int, int, void *)
{
    return -1;
}

Key DecodeKey(const PemBlock &block)
{
    Bio out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio(out.get(), block.name.c_str(), block.header.c_str(),
                      reinterpret_cast<const unsigned char *>(block.data.data()),
                      static_cast<long>(block.data.size())) <= 0) {
        return Key();
    }
    Key key(PEM_read_bio_PrivateKey(out.get(), nullptr, NoPassphrase, nullptr));
    ERR_clear_error();
    return key;
}

Cert DecodeCertificate(const PemBlock &block)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(block.data.data());
    Cert cert(d2i_X509(nullptr, &bytes, static_cast<long>(block.data.size())));
    if (cert && bytes != reinterpret_cast<const unsigned char *>(block.data.data()) +
                             block.data.size()) {
        cert.reset();  // bytes after the certificate
    }
    ERR_clear_error();
    return cert;
}

std::string NameText(const X509_NAME *name)
{
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return "";
    }
    char *data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string TimeText(const ASN1_TIME *time)
{
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) {
        return "";
    }
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string HexPairs(const unsigned char *bytes, unsigned int length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string SerialText(X509 *cert)
{
    std::unique_ptr<BIGNUM, BignumFree> number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    std::unique_ptr<char, OpensslText> hex(number ? BN_bn2hex(number.get()) : nullptr);
    return hex ? std::string(hex.get()) : "";
}

Json::Value AltNames(X509 *cert)
{
    Json::Value list(Json::arrayValue);
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
            const ASN1_IA5STRING *text = name->d.ia5;
            std::string value(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                              static_cast<size_t>(ASN1_STRING_length(text)));
            const char *kind = name->type == GEN_DNS ? "DNS:" : name->type == GEN_EMAIL ? "email:"
                                                                                      : "URI:";
            list.append(kind + value);
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *bytes = name->d.ip;
            char text[64] = {};
            const unsigned char *data = ASN1_STRING_get0_data(bytes);
            if (ASN1_STRING_length(bytes) == 4) {
                snprintf(text, sizeof(text), "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
            } else if (ASN1_STRING_length(bytes) == 16) {
                inet_ntop(AF_INET6, data, text, sizeof(text));
            }
            list.append(std::string("IP:") + text);
        }
    }
    return list;
}

// "RSA", "EC" or "Ed25519" with the size in bits and, for EC, the curve;
// false for any other key or size, with the reason.
bool DescribeKey(EVP_PKEY *key, Json::Value &info, std::string &why)
{
    int bits = EVP_PKEY_get_bits(key);
    if (EVP_PKEY_is_a(key, "RSA")) {
        info["key_type"] = "RSA";
        info["key_bits"] = bits;
        if (bits < 2048) {
            why = "an RSA key of " + std::to_string(bits) + " bits is too weak; use 2048 bits or more";
            return false;
        }
        return true;
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        char curve[64] = {};
        size_t length = 0;
        EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof(curve), &length);
        std::string group(curve);
        std::string shown = group == "prime256v1" ? "P-256" : group == "secp384r1" ? "P-384" : group;
        info["key_type"] = "EC";
        info["key_bits"] = bits;
        info["key_curve"] = shown;
        if (shown != "P-256" && shown != "P-384") {
            why = "an EC key on the curve " + (group.empty() ? std::string("(unknown)") : group) +
                  " is not taken; use P-256 or P-384";
            return false;
        }
        return true;
    }
    if (EVP_PKEY_is_a(key, "ED25519")) {
        info["key_type"] = "Ed25519";
        info["key_bits"] = bits;
        return true;
    }
    why = "a key of the type " + std::string(EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "(unknown)") +
          " is not taken; use RSA (2048 bits or more), EC P-256 or P-384, or Ed25519";
    return false;
}

std::string Describe(X509 *cert)
{
    return "\"" + NameText(X509_get_subject_name(cert)) + "\"";
}

// Whether `issuer` signed `subject`: names and key identifiers agree, and
// the signature verifies with the issuer's key.
bool Signs(X509 *issuer, X509 *subject)
{
    bool signs = X509_check_issued(issuer, subject) == X509_V_OK &&
                 X509_verify(subject, X509_get0_pubkey(issuer)) == 1;
    ERR_clear_error();
    return signs;
}

// Each certificate signed by the next one; when not, says whether a
// reordering would do, so that the message names the fault.
bool CheckOrder(const std::vector<Cert> &chain, std::string &message)
{
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        if (Signs(chain[i + 1].get(), chain[i].get())) {
            continue;
        }
        for (size_t j = 0; j < chain.size(); ++j) {
            if (j != i && j != i + 1 && Signs(chain[j].get(), chain[i].get())) {
                message = "the chain is in the wrong order: certificate " + std::to_string(i + 1) +
                          " (" + Describe(chain[i].get()) + ") is signed by certificate " +
                          std::to_string(j + 1) + " (" + Describe(chain[j].get()) +
                          "), not by the next one; give the server's certificate first, then "
                          "each certificate's issuer after it";
                return false;
            }
        }
        message = "the chain is broken: certificate " + std::to_string(i + 1) + " (" +
                  Describe(chain[i].get()) + ") is not signed by the next one (" +
                  Describe(chain[i + 1].get()) + ")";
        return false;
    }
    return true;
}

// X509_verify_cert of the leaf with the rest of the chain as untrusted
// certificates, for a TLS server, against `store`; the error text when not.
bool Verify(X509_STORE *store, const std::vector<Cert> &chain, unsigned long flags,
            std::string &why)
{
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
    if (!untrusted || !context) {
        why = "out of memory";
        return false;
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!sk_X509_push(untrusted.get(), chain[i].get())) {
            why = "out of memory";
            return false;
        }
    }
    if (X509_STORE_CTX_init(context.get(), store, chain[0].get(), untrusted.get()) != 1) {
        why = "cannot set up the verification";
        return false;
    }
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    if (flags) {
        X509_STORE_CTX_set_flags(context.get(), flags);
    }
    bool verified = X509_verify_cert(context.get()) == 1;
    if (!verified) {
        int error = X509_STORE_CTX_get_error(context.get());
        int depth = X509_STORE_CTX_get_error_depth(context.get());
        why = std::string(X509_verify_cert_error_string(error)) + " (certificate " +
              std::to_string(depth + 1) + ")";
    }
    ERR_clear_error();
    return verified;
}

// Whether the chain ends at a root that the system trusts.
bool SystemTrusts(const std::vector<Cert> &chain)
{
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::string why;
    bool trusted = store && X509_STORE_set_default_paths(store.get()) == 1 &&
                   Verify(store.get(), chain, 0, why);
    ERR_clear_error();
    return trusted;
}

// The chain verified on its own: the last certificate it holds is the
// anchor (a company's own CA need not be one the system trusts).
bool VerifiesOnItsOwn(const std::vector<Cert> &chain, std::string &why)
{
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), chain.back().get()) != 1) {
        why = "cannot set up the verification";
        return false;
    }
    return Verify(store.get(), chain, X509_V_FLAG_PARTIAL_CHAIN, why);
}

bool SelfSigned(X509 *cert)
{
    bool self = X509_self_signed(cert, 1) == 1;
    ERR_clear_error();
    return self;
}

std::string Fingerprint(X509 *cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) {
        return "";
    }
    return HexPairs(digest, length);
}

// The details GET shows of a chain (leaf first).
Json::Value ChainInfo(const std::vector<Cert> &chain)
{
    X509 *leaf = chain[0].get();
    Json::Value info(Json::objectValue);
    info["subject"] = NameText(X509_get_subject_name(leaf));
    info["subject_alt_names"] = AltNames(leaf);
    info["issuer"] = NameText(X509_get_issuer_name(leaf));
    info["serial"] = SerialText(leaf);
    info["not_before"] = TimeText(X509_get0_notBefore(leaf));
    info["not_after"] = TimeText(X509_get0_notAfter(leaf));
    info["sha256_fingerprint"] = Fingerprint(leaf);
    std::string ignored;
    EVP_PKEY *key = X509_get0_pubkey(leaf);
    if (!key || !DescribeKey(key, info, ignored)) {
        if (!info.isMember("key_type")) {
            info["key_type"] = "unknown";
            info["key_bits"] = key ? EVP_PKEY_get_bits(key) : 0;
        }
    }
    info["self_signed"] = SelfSigned(leaf);
    info["trusted_by_system"] = SystemTrusts(chain);
    info["chain_length"] = static_cast<int>(chain.size());
    return info;
}

bool CertificatesOf(const std::vector<PemBlock> &blocks, std::vector<Cert> &chain)
{
    for (const PemBlock &block : blocks) {
        if (block.name == "CERTIFICATE") {
            Cert cert = DecodeCertificate(block);
            if (!cert) {
                return false;
            }
            chain.push_back(std::move(cert));
        }
    }
    return !chain.empty();
}

std::string Envelope(const Json::Value &data)
{
    return "{\"success\":true,\"data\":" + CompactJson(data) + "}";
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool Close()
    {
        int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

std::string TlsFolder()
{
    std::string path = DeviceCertificatePath();
    return path.empty() ? "" : path.substr(0, path.rfind('/'));
}

// Removes what an import that did not finish left in the folder: its
// temporary files (the caller holds the lock, so no import is running).
void RemoveTemporaries(const std::string &folder)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, "device.pem.tmp.", 15) == 0) {
            unlinkat(dirfd(dir), entry->d_name, 0);
        }
    }
    closedir(dir);
}

bool SyncFolder(const std::string &folder)
{
    Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && fsync(dir.get()) == 0;
}

// Writes the chain and key as one new file of mode 0600, owned by root when
// the host runs as root, and renames it over the stored one.
bool StoreText(const std::string &text, std::string &error)
{
    std::string path = DeviceCertificatePath();
    std::string folder = TlsFolder();
    if (path.empty()) {
        error = "no device root";
        return false;
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + strerror(errno);
        return false;
    }
    // Run as root (an ACME client's deploy hook, the live service), the
    // folder and file get the owner of the device's etc/ folder: the
    // service account's serve must read what root imported for it.
    struct stat etc;
    std::string etcFolder = folder.substr(0, folder.rfind('/'));
    bool asRoot = geteuid() == 0;
    uid_t owner = 0;
    gid_t group = 0;
    if (asRoot && stat(etcFolder.c_str(), &etc) == 0) {
        owner = etc.st_uid;
        group = etc.st_gid;
    }
    if (asRoot && chown(folder.c_str(), owner, group) != 0) {
        error = "cannot give " + folder + " its owner: " + strerror(errno);
        return false;
    }
    RemoveTemporaries(folder);
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    Fd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) {
        error = "cannot create " + temporary + ": " + strerror(errno);
        return false;
    }
    bool written = fchmod(out.get(), 0600) == 0 && (!asRoot || fchown(out.get(), owner, group) == 0);
    size_t done = 0;
    while (written && done < text.size()) {
        ssize_t n = write(out.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    written = written && fsync(out.get()) == 0;
    written = out.Close() && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot store the certificate in " + path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

// The stored chain: false with `error` when the file is there and cannot be
// read; `present` false when nothing is imported.
bool ReadStored(std::vector<Cert> &chain, bool &present, std::string &error)
{
    present = false;
    std::string path = DeviceCertificatePath();
    if (path.empty()) {
        error = "no device root";
        return false;
    }
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(in.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 4 * kCertificateInputCap) {
            error = path + " is too large";
            return false;
        }
    }
    std::vector<PemBlock> blocks;
    if (!ReadPemBlocks(text, blocks) || !CertificatesOf(blocks, chain)) {
        error = path + " holds no readable certificate chain";
        return false;
    }
    present = true;
    return true;
}

Json::Value Services()
{
    Json::Value services(Json::arrayValue);
    services.append("ftps");
    services.append("https");
    return services;
}

// The state GET answers, its data text and revision.
bool CurrentState(Json::Value &data, std::string &dataText, std::string &revision,
                  CertificateResult &failure)
{
    std::vector<Cert> chain;
    bool present = false;
    std::string error;
    if (!ReadStored(chain, present, error)) {
        failure = Error(kHostCertStore, error);
        return false;
    }
    if (present) {
        data = ChainInfo(chain);
        data["imported"] = true;
        data["services"] = Services();
    } else {
        data = Json::Value(Json::objectValue);
        data["imported"] = false;
        data["services"] = Json::Value(Json::arrayValue);
    }
    dataText = CompactJson(data);
    revision = RevisionOf(dataText);
    return true;
}

bool IfMatchRefuses(const std::string *ifMatch, const std::string &revision,
                    CertificateResult &result)
{
    IfMatchRefusal refusal = RefusalOfIfMatch(ifMatch, revision);
    if (refusal.code == 0) {
        return false;
    }
    result = Error(refusal.code, refusal.message);
    return true;
}

// What the change log keeps of a state: never anything of the key.
Json::Value Logged(const Json::Value &state)
{
    Json::Value logged(Json::objectValue);
    logged["imported"] = state["imported"];
    for (const char *field : {"subject", "sha256_fingerprint", "not_after"}) {
        logged[field] = state.isMember(field) ? state[field] : Json::Value(Json::nullValue);
    }
    return logged;
}

// Under the lock: the revision check, `change` (which stores or removes),
// the new state, and the change record.
template <class Change>
CertificateResult Write(const std::string &method, const std::string *ifMatch, Change change)
{
    StoreLock lock("certificate");
    if (!lock.Held()) {
        return Error(kHostLockFailed, "the certificate's lock cannot be taken");
    }
    CertificateResult result;
    Json::Value before;
    std::string beforeText;
    std::string revisionBefore;
    if (!CurrentState(before, beforeText, revisionBefore, result)) {
        return result;
    }
    if (IfMatchRefuses(ifMatch, revisionBefore, result)) {
        if (result.hostCode == kHostChanged) {
            result.revision = revisionBefore;
            RecordChange(kApi, kVersion, method, true, revisionBefore, revisionBefore,
                         Logged(before), Logged(before));
        }
        return result;
    }
    std::string error;
    if (!change(error)) {
        return Error(kHostCertStore, error);
    }
    Json::Value after;
    std::string afterText;
    if (!CurrentState(after, afterText, result.revision, result)) {
        return result;
    }
    if (!RecordChange(kApi, kVersion, method, false, revisionBefore, result.revision,
                      Logged(before), Logged(after))) {
        CertificateResult failed = Error(kHostChangeLogFailed,
                                         "the certificate was changed, but its record could not "
                                         "be written to the change log");
        failed.revision = result.revision;
        return failed;
    }
    result.answer = Envelope(after);
    return result;
}

// After a stored change: the running FTP daemon takes it for every new
// session (serve's new connections take it by themselves).
CertificateResult InForce(CertificateResult result)
{
    std::string error;
    if (result.hostCode == 0 && !qarnsim::DeviceCertificateChanged(error)) {
        CertificateResult failed = Error(kHostDaemonRestart, "the certificate is stored, but " + error);
        failed.revision = result.revision;
        return failed;
    }
    return result;
}

}  // namespace

std::string DeviceCertificatePath()
{
    std::string root = qarnsim::Root();
    return root.empty() ? "" : root + "/etc/tls/device.pem";
}

bool CheckCertificate(const std::string &chainPem, const std::string &keyPem,
                      CheckedCertificate &checked, int &hostCode, std::string &message)
{
    auto refuse = [&](int code, const std::string &text) {
        hostCode = code;
        message = text;
        return false;
    };
    if (chainPem.size() + keyPem.size() > kCertificateInputCap) {
        return refuse(kHostCertTooLarge, "the certificate and key hold " +
                                             std::to_string(chainPem.size() + keyPem.size()) +
                                             " bytes; at most 65536 (64 KiB) are taken");
    }
    std::vector<PemBlock> chainBlocks;
    std::vector<PemBlock> keyBlocks;
    std::vector<Cert> chain;
    if (!ReadPemBlocks(chainPem, chainBlocks) || !CertificatesOf(chainBlocks, chain)) {
        return refuse(kHostCertNotPem,
                      "the certificate is not a PEM certificate chain (blocks of \"-----BEGIN "
                      "CERTIFICATE-----\", the server's certificate first)");
    }
    if (!ReadPemBlocks(keyPem, keyBlocks)) {
        return refuse(kHostCertNotPem, "the key is not a PEM private key");
    }
    std::vector<const PemBlock *> keys;
    for (const std::vector<PemBlock> *blocks : {&chainBlocks, &keyBlocks}) {
        for (const PemBlock &block : *blocks) {
            if (IsKeyBlock(block.name)) {
                keys.push_back(&block);
            }
        }
    }
    if (keys.size() > 1) {
        return refuse(kHostCertManyKeys, "the files hold " + std::to_string(keys.size()) +
                                             " private keys; give only the key of the server's "
                                             "certificate");
    }
    if (keys.empty()) {
        return refuse(kHostCertNotPem,
                      "the key is not a PEM private key (\"-----BEGIN PRIVATE KEY-----\")");
    }
    if (IsEncryptedKeyBlock(*keys[0])) {
        return refuse(kHostCertKeyEncrypted,
                      "the key is protected by a passphrase; remove its passphrase first "
                      "(openssl pkey -in KEY -out PLAIN_KEY)");
    }
    Key key = DecodeKey(*keys[0]);
    if (!key) {
        return refuse(kHostCertNotPem, "the key is not a readable PEM private key");
    }
    Json::Value keyInfo(Json::objectValue);
    std::string why;
    if (!DescribeKey(key.get(), keyInfo, why)) {
        return refuse(kHostCertWeakKey, "the key is refused: " + why);
    }
    X509 *leaf = chain[0].get();
    EVP_PKEY *leafKey = X509_get0_pubkey(leaf);
    if (!leafKey || !DescribeKey(leafKey, keyInfo, why)) {
        return refuse(kHostCertWeakKey, "the certificate's key is refused: " + why);
    }
    bool matches = X509_check_private_key(leaf, key.get()) == 1;
    ERR_clear_error();
    for (size_t i = 1; !matches && i < chain.size(); ++i) {
        bool later = X509_check_private_key(chain[i].get(), key.get()) == 1;
        ERR_clear_error();
        if (later) {
            return refuse(kHostCertBadChain,
                          "the chain is in the wrong order: the key is that of certificate " +
                              std::to_string(i + 1) + " (" + Describe(chain[i].get()) +
                              "); give the server's certificate first, then each "
                              "certificate's issuer after it");
        }
    }
    if (!matches) {
        return refuse(kHostCertKeyMismatch,
                      "the key does not belong to the certificate " + Describe(leaf) +
                          " (it is the key of another certificate)");
    }
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) {
        return refuse(kHostCertNotValidNow, "the certificate " + Describe(leaf) +
                                                " is not valid yet: it is valid from " +
                                                TimeText(X509_get0_notBefore(leaf)));
    }
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
        return refuse(kHostCertNotValidNow, "the certificate " + Describe(leaf) +
                                                " has expired: it was valid until " +
                                                TimeText(X509_get0_notAfter(leaf)));
    }
    if (X509_check_ca(leaf) != 0) {
        return refuse(kHostCertNotServer, "the first certificate " + Describe(leaf) +
                                              " is a CA certificate; give the server's own "
                                              "certificate first");
    }
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER) == 0) {
        return refuse(kHostCertNotServer,
                      "the certificate " + Describe(leaf) +
                          " names extended key usages without serverAuth: it is not for TLS "
                          "servers");
    }
    if (!CheckOrder(chain, why)) {
        return refuse(kHostCertBadChain, why);
    }
    if (!VerifiesOnItsOwn(chain, why)) {
        return refuse(kHostCertBadChain, "the chain does not verify: " + why);
    }
    Bio out(BIO_new(BIO_s_mem()));
    bool written = out != nullptr;
    for (const Cert &cert : chain) {
        written = written && PEM_write_bio_X509(out.get(), cert.get()) == 1;
    }
    written = written && PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0,
                                                  nullptr, nullptr) == 1;
    if (!written) {
        ERR_clear_error();
        return refuse(kHostCertStore, "cannot write the certificate out");
    }
    char *data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    checked.storedText.assign(data, static_cast<size_t>(length));
    checked.info = ChainInfo(chain);
    return true;
}

CertificateResult GetCertificate(const std::string *ifMatch)
{
    CertificateResult result;
    Json::Value data;
    std::string dataText;
    if (!CurrentState(data, dataText, result.revision, result) ||
        IfMatchRefuses(ifMatch, result.revision, result)) {
        return result;
    }
    result.answer = "{\"success\":true,\"data\":" + dataText + "}";
    return result;
}

CertificateResult ImportCertificate(const std::string &chainPem, const std::string &keyPem,
                                    const std::string *ifMatch)
{
    CheckedCertificate checked;
    int code = 0;
    std::string message;
    if (!CheckCertificate(chainPem, keyPem, checked, code, message)) {
        return Error(code, message);
    }
    return InForce(Write("import", ifMatch,
                         [&](std::string &error) { return StoreText(checked.storedText, error); }));
}

CertificateResult ImportCertificateParams(const Json::Value &params, const std::string *ifMatch)
{
    for (const std::string &name : params.getMemberNames()) {
        if (name != "certificate" && name != "key") {
            return Error(kHostCertNotPem, "unknown member \"" + name +
                                                  "\"; give {\"certificate\": PEM chain, "
                                                  "\"key\": PEM key}");
        }
    }
    if (!params["certificate"].isString() || !params["key"].isString()) {
        return Error(kHostCertNotPem,
                     "give {\"certificate\": PEM chain, \"key\": PEM key}, both texts");
    }
    return ImportCertificate(params["certificate"].asString(), params["key"].asString(), ifMatch);
}

CertificateResult ResetCertificate(const std::string *ifMatch)
{
    return InForce(Write("reset", ifMatch, [](std::string &error) {
        std::string path = DeviceCertificatePath();
        if (path.empty() || (unlink(path.c_str()) != 0 && errno != ENOENT)) {
            error = "cannot remove " + path + ": " + strerror(errno);
            return false;
        }
        SyncFolder(TlsFolder());
        return true;
    }));
}

namespace {

bool NotAfterSeconds(X509 *cert, double &seconds)
{
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    const ASN1_TIME *notAfter = cert ? X509_get0_notAfter(cert) : nullptr;
    if (!notAfter || ASN1_TIME_to_tm(notAfter, &parts) != 1) {
        return false;
    }
    seconds = static_cast<double>(timegm(&parts));
    return true;
}

// The first certificate of a PEM file; null when there is none.
Cert FirstCertificate(const std::string &path)
{
    Bio in(BIO_new_file(path.c_str(), "r"));
    Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

}  // namespace

std::vector<CertificateExpiry> CertificateExpiries()
{
    std::vector<CertificateExpiry> found;
    std::vector<Cert> chain;
    bool present = false;
    std::string error;
    double seconds = 0;
    if (ReadStored(chain, present, error) && present) {
        if (!chain.empty() && NotAfterSeconds(chain[0].get(), seconds)) {
            found.push_back({"device", seconds});
        }
        return found;
    }
    std::string root = qarnsim::Root();
    if (root.empty() || !error.empty()) {
        return found;
    }
    const char *const selfSigned[][2] = {{"https_self_signed", "/run/tls/serve.crt"},
                                         {"ftps_self_signed", "/live/ftpd/tls.crt"}};
    for (const auto &own : selfSigned) {
        Cert cert = FirstCertificate(root + own[1]);
        if (cert && NotAfterSeconds(cert.get(), seconds)) {
            found.push_back({own[0], seconds});
        }
    }
    return found;
}

Json::Value CertificateStatusData()
{
    std::vector<Cert> chain;
    bool present = false;
    std::string error;
    if (!ReadStored(chain, present, error)) {
        return Json::Value(Json::nullValue);
    }
    Json::Value data(Json::objectValue);
    data["imported"] = present;
    if (present) {
        const ASN1_TIME *notAfter = X509_get0_notAfter(chain[0].get());
        data["not_after"] = TimeText(notAfter);
        int days = 0;
        int seconds = 0;
        if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1) {
            data["days_left"] = days;
        }
        data["expired"] = X509_cmp_current_time(notAfter) <= 0;
    }
    return data;
}
