// FTPS's certificate and TLS policy for pure-ftpd.
//
// pure-ftpd reads the certificate of its -2 option once, at its start. To
// give new sessions a certificate imported while it runs, without a
// restart that would end the sessions open, it asks its certificate agent
// pure-certd (-3) at each TLS session that names the server (SNI): the
// agent runs a small generated handler that names the device certificate
// (<root>/etc/tls/device.pem) while one is imported, else the self-signed
// pair. A client that names no server (it connects by address) gets the
// certificate of -2: the one in force when the daemon started (the device
// certificate's file while one is imported, else the self-signed pair).
//
// The agent is a helper of live mode's supervisor: one that dies is started
// again in the daemon's namespace (live/supervisor.h), since a daemon whose
// agent is gone refuses every TLS session that names the server.
//
// The policy goes to pure-ftpd as its -J cipher list and, for the lowest
// version and the TLS 1.3 suites, an OpenSSL configuration of its own
// (OPENSSL_CONF) that every TLS context the daemon makes starts from.
#pragma once

#include <string>
#include <vector>

namespace qarnsim {
namespace live {

struct FtpTls {
    std::vector<std::string> args;         // -2, -3, -J
    std::vector<std::string> environment;  // OPENSSL_CONF=...
    std::vector<std::string> agent;        // pure-certd's command line; empty without it
    std::string agentSocket;               // where the agent listens, in the daemon's /run
};

// Writes the handler and the OpenSSL configuration into `dir` (the
// daemon's folder, which holds the self-signed tls.crt and tls.key). False (pending error set, a line on
// stderr) when they cannot be written or the policy cannot be read.
bool PrepareFtpTls(const std::string &dir, FtpTls &tls);

// Whether the FTP daemon's last start asked an agent (its -3 option).
bool FtpdUsesCertificateAgent();
// The certificate agent beside the running daemon `daemonPid` (in its
// mount namespace, as its pid file there names it); 0 when none runs.
int CertificateAgentPid(int daemonPid);
// Starts the agent again in the namespace of the daemon `daemonPid`, with
// the handler that `dir` holds, on the socket the daemon asks; its pid, or
// 0 with `error` when it did not start (bounded wait for its socket).
int RestartCertificateAgent(int daemonPid, const std::string &dir, std::string &error);

}  // namespace live
}  // namespace qarnsim
