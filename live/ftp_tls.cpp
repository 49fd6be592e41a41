/*
 * Turns the TLS policy and the certificate paths into what a pure-ftpd start needs, and finds or
 * restarts the pure-certd process beside a running daemon. PrepareFtpTls writes two files and
 * fills FtpTls with arguments, environment and the agent's command line, but starts nothing
 * itself. Later calls keep no state in memory: they go by the daemon's saved arguments, its pid
 * files and /proc. RestartCertificateAgent relies on the certd-handler that PrepareFtpTls wrote
 * into the same folder.
 */
#include "live/ftp_tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "live/beneath.h"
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
        // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string OpensslConfiguration(const TlsPolicy &policy)
{
    // Each section names the next, from openssl_conf down to system_default, so renaming one means
    // changing its reference too. minVersion is only the number: 1.2 gives TLSv1.2.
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

std::vector<std::string> AgentWords(const std::string &dir)
{
    // Both the first start and a restart take their words from here, so a new agent listens on the
    // same socket path that the daemon got with -3.
    return {kCertd, "-B", "-r", dir + "/certd-handler", "-s", kAgentSocket, "-p", kAgentPid};
}

// A path inside the mount namespace of `pid`, as this process reaches it.
std::string InNamespaceOf(int pid, const char *path)
{
    // The root link of a process resolves in its own mount namespace; the bare path would lead to
    // the caller's /run instead.
    return "/proc/" + std::to_string(pid) + "/root" + path;
}

}  // namespace

bool PrepareFtpTls(const std::string &dir, FtpTls &tls)
{
    tls = FtpTls();
    TlsPolicy policy;
    std::string error;
    // The policy is read before anything is written, so a bad one leaves the files of the last
    // start as they were.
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
    // The test for the device certificate is repeated at each run of the script, unlike
    // `imported`, which is settled once here. Paths are arguments to printf, not part of its
    // format, so a percent sign in one stays literal.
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
    // The self-signed pair is one argument joined by a comma, as in /d/tls.crt,/d/tls.key for the
    // folder /d.
    tls.args = {"-2", imported ? device : selfCert + "," + selfKey, "-J", TlsCipherList(policy)};
    tls.environment = {"OPENSSL_CONF=" + dir + "/openssl.cnf"};
    // Without an executable pure-certd there is no -3 and `agent` stays empty, so the daemon has
    // only the certificate of -2.
    if (access(kCertd, X_OK) == 0) {
        tls.args.insert(tls.args.end(), {"-3", kAgentSocket});
        tls.agent = AgentWords(dir);
        tls.agentSocket = kAgentSocket;
    }
    return true;
}

bool FtpdUsesCertificateAgent()
{
    std::string text;
    if (!ReadText(DaemonDir("ftpd") + "/pure-ftpd.args", text)) {
        return false;
    }
    for (const std::string &line : SplitLines(text)) {
        if (line == "-3") {
            return true;
        }
    }
    return false;
}

int CertificateAgentPid(int daemonPid)
{
    std::string ns = NamespaceOf(daemonPid);
    if (ns.empty()) {
        return 0;
    }
    int pid = ReadPid(InNamespaceOf(daemonPid, kAgentPid));
    // The pid file alone proves little, as it can outlast its process; its number counts only if a
    // pure-certd in this namespace has it.
    for (int agent : NamespaceProcesses(ns, kCertd)) {
        if (agent == pid) {
            return pid;
        }
    }
    return 0;
}

int RestartCertificateAgent(int daemonPid, const std::string &dir, std::string &error)
{
    std::string ns = NamespaceOf(daemonPid);
    Fd mounts(open(("/proc/" + std::to_string(daemonPid) + "/ns/mnt").c_str(),
                   O_RDONLY | O_CLOEXEC));
    if (ns.empty() || !mounts.Valid() || access(kCertd, X_OK) != 0) {
        error = "its daemon's namespace cannot be entered";
        return 0;
    }
    std::vector<std::string> words = AgentWords(dir);
    // Built before the fork, so the child need not allocate memory. The pointers lead into
    // `words`, which must stay unchanged until the exec.
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *env[] = {path, nullptr};
    pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot fork: ") + strerror(errno);
        return 0;
    }
    if (child == 0) {
        // In the daemon's mount namespace its private /run holds the
        // socket; the one the dead agent left is removed first.
        if (setns(mounts.Get(), CLONE_NEWNS) != 0 || chdir("/") != 0) {
            // 126 tells the parent that the namespace could not be entered, 127 that the exec
            // failed.
            _exit(126);
        }
        unlink(kAgentSocket);
        // A leftover pid file must not be taken for the new agent's in the wait below.
        unlink(kAgentPid);
        execve(argv[0], argv.data(), env);
        _exit(127);
    }
    // With -B the agent goes into the background: the child ends at once.
    int status = 0;
    // An interrupted wait is repeated; otherwise `status` would still be 0 and read as success.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = WIFEXITED(status) && WEXITSTATUS(status) == 126
                    ? "its daemon's namespace cannot be entered"
                    : "pure-certd did not start";
        return 0;
    }
    std::string socketPath = InNamespaceOf(daemonPid, kAgentSocket);
    // Up to 5000 rounds with a sleep of 1 ms each. Both the pid and the socket are required, since
    // a process that runs may not have made its socket yet.
    for (int i = 0; i < 5000; ++i) {
        struct stat info;
        int pid = CertificateAgentPid(daemonPid);
        if (pid != 0 && stat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return pid;
        }
        const timespec tick = {0, 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
    error = "pure-certd did not listen on its socket within 5 s";
    return 0;
}

}  // namespace live
}  // namespace qarnsim
