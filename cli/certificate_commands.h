// The command line's certificate and TLS policy commands:
//   qarn-webapi certificate [--if-match REV] [--print-revision]   show
//   qarn-webapi certificate import --cert FILE --key FILE [--if-match REV]
//   qarn-webapi certificate reset [--if-match REV]
//   qarn-webapi tls [--set JSON] [--if-match REV] [--print-revision]
// They need OpenSSL, which qarn-webapi itself never loads: qarn-webapi runs
// the server program (which holds it) with these words, and that program
// parses and runs them (RunCertificateCommand).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

struct CertificateCommands {
    CLI::App *certificate = nullptr;
    CLI::App *import = nullptr;
    CLI::App *reset = nullptr;
    CLI::App *tls = nullptr;
    std::string certFile;
    std::string keyFile;
    std::string ifMatch;
    bool printRevision = false;
    std::string tlsSet;
};

// Adds the commands to `app` (for the parse, --help and the completion).
void AddCertificateCommands(CLI::App &app, CertificateCommands &commands);

// Whether argv's command word is one of these.
bool IsCertificateCommand(int argc, char **argv);

// In the server program: parses argv (after the program, the command) and
// runs it. Exit codes as exec's: 0, 1 API error, 2 usage, 4 changed.
int RunCertificateCommand(int argc, char **argv);
