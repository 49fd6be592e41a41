// The TLS contexts of serve's connections. Each new connection takes the
// context in force when it is accepted; its SSL object holds its own
// reference to that context (SSL_new counts one), so a connection opened
// before a change keeps the certificate and settings it began with, while
// the next ones get the new context.
//
// Before each accept's handshake it looks (one stat each) at the device
// certificate (<root>/etc/tls/device.pem) and the TLS policy
// (<root>/etc/tls.conf); when either changed, in any process, a new
// context is made from them. The device certificate, while one is
// imported, wins over the files serve was started with (--tls-cert and
// --tls-key, or its self-signed pair), which serve uses otherwise.
#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>
#include <mutex>
#include <string>

class TlsContexts {
public:
    // The chain and key files serve was started with.
    TlsContexts(const std::string &certFile, const std::string &keyFile);

    // Makes the first context; false with `error` when the started-with
    // files, the policy or an imported certificate cannot be used.
    bool Load(std::string &error);
    // The context for a connection accepted now.
    std::shared_ptr<boost::asio::ssl::context> ForNewConnection();
    // The SHA-256 fingerprint of the leaf in force.
    std::string Fingerprint() const;

private:
    struct Stamp {
        bool present = false;
        unsigned long long device = 0, inode = 0, size = 0;
        long long modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
        bool operator==(const Stamp &other) const;
    };
    static Stamp StampOf(const std::string &path);
    bool Make(const Stamp &deviceStamp, std::string &error);

    const std::string certFile_;
    const std::string keyFile_;
    std::string devicePath_;
    std::string policyPath_;
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> current_;
    std::string fingerprint_;
    Stamp device_;
    Stamp policy_;
};
