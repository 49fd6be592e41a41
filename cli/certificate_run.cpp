// The certificate and TLS policy commands as the server program runs them
// (cli/certificate_commands.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/certificate_commands.h"
#include "host/certificate.h"
#include "host/changes.h"
#include "host/dispatch.h"
#include "host/tls_policy.h"

namespace {

// Status 4 is kept apart from 1 so that a script can tell a failed --if-match condition from other
// errors.
const int kExitSuccess = 0;
const int kExitApiError = 1;
const int kExitUsage = 2;
const int kExitChanged = 4;

int Usage(const std::string &message)
{
    fprintf(stderr, "qarn-webapi: %s\n", message.c_str());
    return kExitUsage;
}

// Puts a bare revision into the quoted form of an HTTP If-Match header: abc becomes "abc". A value
// with a quote, a star or a comma is taken to be in header form already and passes unchanged.
std::string IfMatchValue(const std::string &option)
{
    if (option.find('"') == std::string::npos && option.find('*') == std::string::npos &&
        option.find(',') == std::string::npos) {
        return "\"" + option + "\"";
    }
    return option;
}

// A file of at most `cap` bytes; false with `error` otherwise.
bool ReadSmallFile(const std::string &path, size_t cap, std::string &text, std::string &error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    char buffer[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // A signal interrupted the read before any data came; it is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is built before close, which could change errno. Leaving by break rather
            // than return lets every path after the open reach that close.
            error = "cannot read " + path + ": " + strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        // Bounds the memory for a huge or endless file: text holds at most one buffer more than
        // cap, and the function still returns true.
        if (text.size() > cap) {
            break;  // the check names the size
        }
    }
    close(fd);
    return ok;
}

// Common end of all the commands here: maps the host code to output and exit status. A malformed
// --if-match counts as a usage error, so it gives status 2 and prints nothing on stdout. The
// revision is printed only after a success, and only if there is one.
int Finish(int hostCode, const std::string &message, const std::string &answer,
           const std::string &revision, bool printRevision)
{
    if (hostCode == kHostBadIfMatch) {
        return Usage("--if-match: " + message);
    }
    if (hostCode != 0) {
        printf("%s\n", HostErrorText(hostCode, message).c_str());
        fprintf(stderr, "qarn-webapi: %s\n", message.c_str());
        return hostCode == kHostChanged ? kExitChanged : kExitApiError;
    }
    printf("%s\n", answer.c_str());
    if (printRevision && !revision.empty()) {
        printf("%s\n", revision.c_str());
    }
    return kExitSuccess;
}

}  // namespace

int RunCertificateCommand(int argc, char **argv)
{
    CLI::App app{"qarn-webapi: the device certificate and the TLS policy"};
    app.name("qarn-webapi");
    app.require_subcommand(1);
    CertificateCommands commands;
    AddCertificateCommands(app, commands);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 throws for --help as well, with exit code 0. Its exit prints the help or the
        // error; its other codes all become 2.
        int status = app.exit(e);
        return status == 0 ? kExitSuccess : kExitUsage;
    }
    std::string ifMatch = IfMatchValue(commands.ifMatch);
    // Tests the option as typed, since IfMatchValue turns an empty one into a pair of quotes. Null
    // means no condition; otherwise the pointer refers to ifMatch, which lives until the function
    // returns.
    const std::string *condition = commands.ifMatch.empty() ? nullptr : &ifMatch;
    if (commands.tls->parsed()) {
        TlsPolicyResult result;
        if (commands.tlsSet.empty()) {
            result = GetTlsPolicy(condition);
        } else {
            Json::Value params(Json::objectValue);
            int hostCode = 0;
            std::string message;
            if (!ParseParamsObject(commands.tlsSet, params, hostCode, message)) {
                return Usage("--set must be a JSON object, such as '{\"min_version\":\"1.3\"}'");
            }
            result = SetTlsPolicy(params, condition);
        }
        return Finish(result.hostCode, result.message, result.answer, result.revision,
                      commands.printRevision);
    }
    // One subcommand is required and tls has returned above, so this is certificate: import, reset
    // or, with neither, show.
    CertificateResult result;
    if (commands.import->parsed()) {
        std::string chain;
        std::string key;
        std::string error;
        // Read a little past the cap, so that the check can say how large.
        if (!ReadSmallFile(commands.certFile, kCertificateInputCap + 1, chain, error) ||
            !ReadSmallFile(commands.keyFile, kCertificateInputCap + 1, key, error)) {
            return Usage(error);
        }
        result = ImportCertificate(chain, key, condition);
    } else if (commands.reset->parsed()) {
        result = ResetCertificate(condition);
    } else {
        result = GetCertificate(condition);
    }
    return Finish(result.hostCode, result.message, result.answer, result.revision,
                  commands.printRevision);
}
