/*
 * Declares the certificate and tls commands on a CLI11 app and recognises their words in a raw
 * argument list. Parsing fills the CertificateCommands structure, whose subcommand pointers later
 * tell which command was given and whose strings hold its values. That structure must therefore
 * outlive the app's parse. Nothing here runs a command or touches a certificate.
 */
#include "cli/certificate_commands.h"

#include <cstring>

void AddCertificateCommands(CLI::App &app, CertificateCommands &commands)
{
    commands.certificate = app.add_subcommand(
        "certificate", "Print the device certificate of FTPS and HTTPS, import one, or reset");
    // The certificate command and its two subcommands each take --if-match and store it in the
    // same field, so the revision may stand before or after the word import or reset. The tls
    // command uses that field too, with a help text of its own.
    auto addRevision = [&](CLI::App *command) {
        command
            ->add_option("--if-match", commands.ifMatch,
                         "change only when the certificate is still at revision REV; exit 4 "
                         "otherwise")
            ->type_name("REV");
    };
    addRevision(commands.certificate);
    commands.certificate->add_flag("--print-revision", commands.printRevision,
                                   "print the certificate's revision on a second line");
    commands.import = commands.certificate->add_subcommand(
        "import", "Store a certificate chain and its key (PEM) for FTPS and HTTPS");
    // Both files are required only when import itself is given; a plain certificate or a reset
    // parses without them.
    commands.import->add_option("--cert", commands.certFile,
                                "the certificate chain, the server's certificate first")
        ->required()
        ->type_name("FILE");
    commands.import->add_option("--key", commands.keyFile, "its private key, without passphrase")
        ->required()
        ->type_name("FILE");
    addRevision(commands.import);
    commands.reset = commands.certificate->add_subcommand(
        "reset", "Remove the device certificate: back to the self-signed ones");
    addRevision(commands.reset);

    commands.tls = app.add_subcommand(
        "tls", "Print the TLS policy of FTPS and HTTPS (lowest version, cipher profile), or "
               "change it");
    commands.tls
        ->add_option("--set", commands.tlsSet,
                     "the settings to change as one JSON object, such as "
                     "'{\"min_version\":\"1.3\",\"profile\":\"modern\"}'")
        ->type_name("JSON");
    commands.tls
        ->add_option("--if-match", commands.ifMatch,
                     "change only when the policy is still at revision REV; exit 4 otherwise")
        ->type_name("REV");
    commands.tls->add_flag("--print-revision", commands.printRevision,
                           "print the policy's revision on a second line");
}

// Looks at the first argument alone, before any parse, so the word must come directly after the
// program name. The count is tested first because argv[1] may be null without arguments.
bool IsCertificateCommand(int argc, char **argv)
{
    return argc >= 2 && (strcmp(argv[1], "certificate") == 0 || strcmp(argv[1], "tls") == 0);
}
