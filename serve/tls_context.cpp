/*
 * Keeps the TLS context for new HTTPS connections and replaces it when the device's certificate or
 * TLS policy changes, without a restart. Load makes the first context and has to come before
 * ForNewConnection, which compares file stamps at each call and runs Make only when one differs.
 * Make builds a complete new context and puts it in place as its last step, so a failure leaves
 * the old one in use. Whoever was handed a context keeps it alive through the shared pointer.
 */
#include "serve/tls_context.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/certificate.h"
#include "live/tls_policy.h"
#include "sim/sim.h"

namespace ssl = boost::asio::ssl;

namespace {

// The whole file, read once, so that chain and key come from one version.
bool ReadWhole(const std::string &path, std::string &text)
{
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    char buffer[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // A signal that interrupts the read is no error; the same read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// The SHA-256 digest of the server's own certificate as hexadecimal pairs with colons: 32 bytes
// give 95 characters. The certificate is borrowed from the context and must not be freed here. The
// result is empty when the context has no certificate.
std::string LeafFingerprint(SSL_CTX *context)
{
    X509 *leaf = SSL_CTX_get0_certificate(context);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!leaf || X509_digest(leaf, EVP_sha256(), digest, &length) != 1) {
        return "";
    }
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

// A context with the policy's versions and ciphers; TLS below 1.2 never.
std::shared_ptr<ssl::context> NewContext(const qarnsim::TlsPolicy &policy, std::string &error)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code failure;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                         failure);
    SSL_CTX *handle = context->native_handle();
    // Any value other than "1.3" means 1.2. The two cipher calls below are both needed: the list
    // governs TLS 1.2 and the suites govern TLS 1.3.
    int lowest = policy.minVersion == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
    if (failure || SSL_CTX_set_min_proto_version(handle, lowest) != 1 ||
        SSL_CTX_set_cipher_list(handle, qarnsim::TlsCipherList(policy).c_str()) != 1 ||
        SSL_CTX_set_ciphersuites(handle, qarnsim::TlsCipherSuites(policy).c_str()) != 1) {
        // OpenSSL keeps errors in a queue for each thread; what is left there could be taken for
        // the failure of a later call.
        ERR_clear_error();
        error = "cannot set up TLS with the TLS policy";
        return nullptr;
    }
    return context;
}

}  // namespace

// The change time is compared too, as it moves even when a rewrite keeps the size and sets the
// modification time back. A file put in place by a rename shows by its inode.
bool TlsContexts::Stamp::operator==(const Stamp &other) const
{
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && modifiedSec == other.modifiedSec &&
           modifiedNsec == other.modifiedNsec && changedSec == other.changedSec &&
           changedNsec == other.changedNsec;
}

// A missing file and an empty path give the same stamp, with `present` false, so a file that
// appears or vanishes counts as a change.
TlsContexts::Stamp TlsContexts::StampOf(const std::string &path)
{
    Stamp stamp;
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        return stamp;
    }
    stamp.present = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = static_cast<unsigned long long>(info.st_size);
    stamp.modifiedSec = info.st_mtim.tv_sec;
    stamp.modifiedNsec = info.st_mtim.tv_nsec;
    stamp.changedSec = info.st_ctim.tv_sec;
    stamp.changedNsec = info.st_ctim.tv_nsec;
    return stamp;
}

// Only notes the paths; nothing is read until Load.
TlsContexts::TlsContexts(const std::string &certFile, const std::string &keyFile)
    : certFile_(certFile), keyFile_(keyFile)
{
    devicePath_ = DeviceCertificatePath();
    policyPath_ = qarnsim::DevicePath("/etc/tls.conf");
}

// Tries the device's certificate first and falls back to the named pair. True means that there is
// a context to go on with, which may be the one from before.
bool TlsContexts::Make(const Stamp &deviceStamp, std::string &error)
{
    qarnsim::TlsPolicy policy;
    if (!qarnsim::LoadTlsPolicy(policy, error)) {
        return false;
    }
    std::shared_ptr<ssl::context> context = NewContext(policy, error);
    if (!context) {
        return false;
    }
    boost::system::error_code failure;
    std::string text;
    bool fromDevice = false;
    if (deviceStamp.present && ReadWhole(devicePath_, text)) {
        boost::asio::const_buffer pem(text.data(), text.size());
        // The chain and the key come from the same PEM text, each call picking out its own part.
        // The check after them makes sure that the key belongs to the certificate.
        context->use_certificate_chain(pem, failure);
        if (!failure) {
            context->use_private_key(pem, ssl::context::pem, failure);
        }
        fromDevice = !failure && SSL_CTX_check_private_key(context->native_handle()) == 1;
        ERR_clear_error();
        if (!fromDevice) {
            fprintf(stderr, "qarn-webapi: the device certificate %s cannot be used; HTTPS keeps "
                            "the certificate it had\n", devicePath_.c_str());
            if (current_) {
                return true;  // the connections go on with the context they had
            }
            // The context just tried may already hold the chain without a fitting key, so the
            // named pair goes into a new one.
            context = NewContext(policy, error);
            if (!context) {
                return false;
            }
        }
    }
    if (!fromDevice) {
        failure.clear();
        context->use_certificate_chain_file(certFile_, failure);
        if (failure) {
            error = "cannot use the certificate " + certFile_ + ": " + failure.message();
            return false;
        }
        context->use_private_key_file(keyFile_, ssl::context::pem, failure);
        if (failure) {
            error = "cannot use the key " + keyFile_ + ": " + failure.message();
            return false;
        }
    }
    std::string fingerprint = LeafFingerprint(context->native_handle());
    // Context and fingerprint change under one lock, so a reader never finds one half changed. The
    // work above is done without it, and readers wait only for the two assignments.
    std::lock_guard<std::mutex> hold(mutex_);
    current_ = context;
    fingerprint_ = fingerprint;
    return true;
}

bool TlsContexts::Load(std::string &error)
{
    // The stamps are taken before the files are read. A file that changes in between then differs
    // from its stamp at the next connection and is read again; the other order would miss it.
    device_ = StampOf(devicePath_);
    policy_ = StampOf(policyPath_);
    return Make(device_, error);
}

std::shared_ptr<ssl::context> TlsContexts::ForNewConnection()
{
    // Only the accepting thread calls this; the lock guards what
    // Fingerprint() reads from other threads.
    Stamp device = StampOf(devicePath_);
    Stamp policy = StampOf(policyPath_);
    if (!(device == device_) || !(policy == policy_)) {
        // The new stamps are kept even if Make fails, so a bad file is reported once and tried
        // again only after another change, not at every connection.
        device_ = device;
        policy_ = policy;
        std::string error;
        if (!Make(device, error)) {
            fprintf(stderr, "qarn-webapi: HTTPS keeps its TLS settings: %s\n", error.c_str());
        }
    }
    std::lock_guard<std::mutex> hold(mutex_);
    return current_;
}

// Returns a copy made under the lock, as Make may replace the string at the same time.
std::string TlsContexts::Fingerprint() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return fingerprint_;
}
