#include "live/ftp_tls.h"

#include <cstdio>
#include <unistd.h>

#include "live/tls_policy.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const char kCertd[] = "/usr/sbin/pure-certd";
// In the daemon's private /run: no process outside its namespace reaches it.
const char kAgentSocket[] = "/run/qarn-certd.sock";
const char kAgentPid[] = "/run/qarn-certd.pid";

// A text in single quotes for sh.
std::string ShellQuoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string OpensslConfiguration(const TlsPolicy &policy)
{
    return "# Generated from the TLS policy at every start of the daemon.\n"
           "openssl_conf = qarn_conf\n"
           "[qarn_conf]\n"
           "ssl_conf = qarn_ssl\n"
           "[qarn_ssl]\n"
           "system_default = qarn_tls\n"
           "[qarn_tls]\n"
           "MinProtocol = TLSv" + policy.minVersion + "\n"
           "CipherString = " + TlsCipherList(policy) + "\n"
           "Ciphersuites = " + TlsCipherSuites(policy) + "\n";
}

}  // namespace

bool PrepareFtpTls(const std::string &dir, FtpTls &tls)
{
    tls = FtpTls();
    TlsPolicy policy;
    std::string error;
    if (!LoadTlsPolicy(policy, error)) {
        fprintf(stderr, "device simulator: %s\n", error.c_str());
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    std::string device = DevicePath("/etc/tls/device.pem");
    std::string selfCert = dir + "/tls.crt";
    std::string selfKey = dir + "/tls.key";
    // What -2 names: the certificate in force now (one file holding chain
    // and key, or the self-signed pair).
    bool imported = access(device.c_str(), F_OK) == 0;
    std::string handler = "#!/bin/sh\n"
                          "# Generated: names the certificate of a new TLS session.\n"
                          "if [ -e " + ShellQuoted(device) + " ]; then\n"
                          "  printf 'action:fallback\\ncert_file:%s\\nend\\n' " +
                          ShellQuoted(device) + "\n"
                          "else\n"
                          "  printf 'action:fallback\\ncert_file:%s\\nkey_file:%s\\nend\\n' " +
                          ShellQuoted(selfCert) + " " + ShellQuoted(selfKey) + "\n"
                          "fi\n";
    if (!WritePrivateFile(dir + "/openssl.cnf", OpensslConfiguration(policy), 0600) ||
        !WritePrivateFile(dir + "/certd-handler", handler, 0700)) {
        SIM_ERROR(kErrDaemonSetup);
        return false;
    }
    tls.args = {"-2", imported ? device : selfCert + "," + selfKey, "-J", TlsCipherList(policy)};
    tls.environment = {"OPENSSL_CONF=" + dir + "/openssl.cnf"};
    if (access(kCertd, X_OK) == 0) {
        tls.args.insert(tls.args.end(), {"-3", kAgentSocket});
        tls.agent = {kCertd, "-B", "-r", dir + "/certd-handler", "-s", kAgentSocket, "-p",
                     kAgentPid};
        tls.agentSocket = kAgentSocket;
    }
    return true;
}

}  // namespace live
}  // namespace qarnsim
