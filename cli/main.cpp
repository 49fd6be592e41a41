// qarn-webapi: the stand-in web server.
//
//   qarn-webapi exec --api NAME --version N --method M [--params JSON|@FILE|-]
//                    [--param KEY=VALUE]... [--if-match REV] [--print-revision]
//                    [--module PATH]
//   qarn-webapi list [--module PATH]
//   qarn-webapi serve [OPTIONS]      (runs the program qarn-webapi-serve)
//   qarn-webapi completion
//   qarn-webapi defence [--set JSON] [--if-match REV]   (the defence policy)
//   qarn-webapi bans                 (the bans in force)
//   qarn-webapi ban ADDRESS [SECONDS] (bans one address; the policy's ban_time)
//   qarn-webapi unban ADDRESS        (lifts one ban)
//
// exec prints the answer as one line of JSON and exits 0 on success, 1 on
// an API error, 2 on a usage error, 3 when the module broke the one-answer
// rule and 4 when --if-match names none of the current revision (nothing
// is written then). --print-revision prints the answer's revision on a
// second line. serve answers the same requests over HTTP (host/serve.h);
// it is a program of its own, so that exec and list never load the HTTP and
// TLS libraries. The module's log lines also go to standard error.
// completion prints the bash completion made from the options below
// (host/completion.h).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "cli/activity_commands.h"
#include "cli/keys_commands.h"
#include "cli/completion.h"
#include "host/defence.h"
#include "host/device_lock.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "cli/certificate_commands.h"
#include "host/serve_options.h"
#include "live/live.h"

namespace {

const int kExitSuccess = 0;
const int kExitApiError = 1;
const int kExitUsage = 2;
const int kExitModuleFault = 3;
const int kExitChanged = 4;

int Usage(const std::string &message)
{
    fprintf(stderr, "qarn-webapi: %s\n", message.c_str());
    return kExitUsage;
}

struct ExecOptions {
    std::string api;
    int version = 0;
    std::string method;
    std::string params;
    std::vector<std::string> assignments;
    std::string ifMatch;  // empty: none
    bool printRevision = false;
};

// An If-Match value as the header takes it; a bare tag is quoted, so that
// a revision can be passed without the shell's quoting of its quotes.
std::string IfMatchValue(const std::string &option)
{
    if (option.find('"') == std::string::npos && option.find('*') == std::string::npos &&
        option.find(',') == std::string::npos) {
        return "\"" + option + "\"";
    }
    return option;
}

// The text of --params: itself, the content of FILE for "@FILE", or
// standard input for "-".
bool ParamsText(const std::string &option, std::string &text, std::string &error)
{
    if (option == "-") {
        std::ostringstream content;
        content << std::cin.rdbuf();
        text = content.str();
        return true;
    }
    if (option.empty() || option[0] != '@') {
        text = option;
        return true;
    }
    std::string path = option.substr(1);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        error = "--params: cannot open the file " + path;
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        error = "--params: cannot read the file " + path;
        return false;
    }
    text = content.str();
    return true;
}

int Exec(const ExecOptions &options, const std::string &modulePath)
{
    Json::Value params(Json::objectValue);
    int hostCode = 0;
    std::string message;
    if (!options.params.empty()) {
        std::string text;
        if (!ParamsText(options.params, text, message)) {
            return Usage(message);
        }
        if (!ParseParamsObject(text, params, hostCode, message)) {
            if (hostCode == kHostTooDeep) {
                return Usage("--params: " + message);
            }
            return Usage("--params must be a JSON object, such as '{\"enable\":true}'");
        }
    }
    for (const std::string &assignment : options.assignments) {
        size_t equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0) {
            return Usage("--param takes KEY=VALUE, not \"" + assignment + "\"");
        }
        if (!AddParamAssignment(assignment.substr(0, equals), assignment.substr(equals + 1), params,
                                hostCode, message)) {
            return Usage("--param: " + message);
        }
    }

    LoadedModule module;
    std::string error;
    if (!module.Open(modulePath, error)) {
        return Usage(error);
    }
    DeviceLock lock;
    if (!lock.Open(error)) {
        return Usage(error);
    }
    Dispatcher dispatcher(module, lock);
    std::string ifMatch = IfMatchValue(options.ifMatch);
    // A write's revision costs a whole read after it: only when asked for.
    CallResult result = dispatcher.Call(
        options.api, options.version, options.method, params,
        options.ifMatch.empty() ? nullptr : &ifMatch,
        options.printRevision ? Dispatcher::Revision::Read : Dispatcher::Revision::Skip);
    if (result.hostCode == kHostModuleFault) {
        fprintf(stderr, "qarn-webapi: %s\n", result.message.c_str());
        return kExitModuleFault;
    }
    if (result.hostCode == kHostChanged) {
        printf("%s\n", result.answer.c_str());
        fprintf(stderr, "qarn-webapi: %s\n", result.message.c_str());
        return kExitChanged;
    }
    if (result.hostCode == kHostChangeLogFailed) {
        // The write was made: an error of the device, not of the command.
        printf("%s\n", result.answer.c_str());
        fprintf(stderr, "qarn-webapi: %s\n", result.message.c_str());
        return kExitApiError;
    }
    if (result.hostCode != 0) {
        return Usage(result.hostCode == kHostBadIfMatch ? "--if-match: " + result.message
                                                        : result.message);
    }
    printf("%s\n", result.answer.c_str());
    if (options.printRevision && !result.revision.empty()) {
        printf("%s\n", result.revision.c_str());
    }
    return result.success ? kExitSuccess : kExitApiError;
}

int List(const std::string &modulePath)
{
    LoadedModule module;
    std::string error;
    if (!module.Open(modulePath, error)) {
        return Usage(error);
    }
    for (const HostTableRow *row = module.Table(); row->api; ++row) {
        printf("%s\t%d\t%s\t%s\n", row->api, row->version, row->method,
               FunctionName(reinterpret_cast<const void *>(row->handler)).c_str());
    }
    return kExitSuccess;
}

// bans, ban and unban print the answer as exec does: exit 0 on success, 1
// on an error of the device (no such ban, an address on the allow list, a
// list or firewall that cannot be changed), 2 for an address or a time
// that does not parse.
// `usageCodes` are the refusals that are a usage error of this command:
// what its own arguments gave.
int Defence(const DefenceResult &result, std::initializer_list<int> usageCodes = {kHostBadAddress})
{
    for (int code : usageCodes) {
        if (result.hostCode == code) {
            return Usage(result.message);
        }
    }
    if (result.hostCode != 0) {
        printf("%s\n", HostErrorText(result.hostCode, result.message, result.field).c_str());
        fprintf(stderr, "qarn-webapi: %s\n", result.message.c_str());
        return kExitApiError;
    }
    printf("%s\n", result.answer.c_str());
    return kExitSuccess;
}

int DefenceCommand(const std::string &set, const std::string &ifMatchOption, bool printRevision)
{
    std::string ifMatch = IfMatchValue(ifMatchOption);
    const std::string *condition = ifMatchOption.empty() ? nullptr : &ifMatch;
    DefenceResult result;
    if (set.empty()) {
        result = GetDefencePolicy(condition);
    } else {
        Json::Value params(Json::objectValue);
        int hostCode = 0;
        std::string message;
        if (!ParseParamsObject(set, params, hostCode, message)) {
            return Usage("--set must be a JSON object, such as '{\"max_failures\":3}'");
        }
        result = SetDefencePolicy(params, condition);
    }
    if (result.hostCode == kHostChanged) {
        printf("%s\n", HostErrorText(result.hostCode, result.message).c_str());
        fprintf(stderr, "qarn-webapi: %s\n", result.message.c_str());
        return kExitChanged;
    }
    if (result.hostCode == kHostBadIfMatch) {
        return Usage("--if-match: " + result.message);
    }
    int status = Defence(result);
    if (status == kExitSuccess && printRevision && !result.revision.empty()) {
        printf("%s\n", result.revision.c_str());
    }
    return status;
}

// The server program: beside this one in a build tree, in the module's
// directory in an installed one.
std::string ServeProgram()
{
    const char kName[] = "qarn-webapi-serve";
    std::string dir = HostProgramDir();
    std::string beside = dir + kName;
    if (access(beside.c_str(), X_OK) == 0) {
        return beside;
    }
    return dir + QARN_SERVE_FROM_BINDIR;
}

// Replaces this process with the server program, with the same arguments
// after "serve" (the process, and so its pid, stays the same), or from
// argument `from` on.
int ExecServe(int argc, char **argv, int from = 2)
{
    std::string program = ServeProgram();
    std::vector<char *> words = {&program[0]};
    for (int i = from; i < argc; ++i) {
        words.push_back(argv[i]);
    }
    words.push_back(nullptr);
    execv(program.c_str(), words.data());
    return Usage("cannot run the server program " + program + ": " + strerror(errno));
}

int Run(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "serve") == 0) {
        return ExecServe(argc, argv);
    }
    if (IsCertificateCommand(argc, argv)) {
        // Run by the server program, which holds OpenSSL.
        return ExecServe(argc, argv, 1);
    }
    // exec alone sets up only its own options: the other commands' options
    // cost more than the request itself (help and completion see them all).
    const bool execOnly = argc >= 2 && strcmp(argv[1], "exec") == 0;
    CLI::App app{"Stand-in web server for the FTP settings web-API module"};
    app.require_subcommand(1);
    std::string modulePath = DefaultModulePath();

    ExecOptions exec;
    CLI::App *execCommand = app.add_subcommand("exec", "Send one request and print the answer");
    execCommand->add_option("--api", exec.api, "API name")->required()->type_name("API");
    execCommand->add_option("--version", exec.version, "API version")
        ->required()
        ->type_name("VERSION");
    execCommand->add_option("--method", exec.method, "method name")
        ->required()
        ->type_name("METHOD");
    execCommand
        ->add_option("--params", exec.params,
                     "parameters as one JSON object, @FILE to read it from FILE, "
                     "- to read it from standard input")
        ->type_name("JSON|@FILE|-");
    execCommand
        ->add_option("--param", exec.assignments,
                     "one parameter as KEY=VALUE (VALUE as JSON where it parses)")
        ->type_name("KEY=VALUE");
    execCommand
        ->add_option("--if-match", exec.ifMatch,
                     "write only when the settings are still at revision REV (or one of a "
                     "comma-separated list; * for any); exit 4 otherwise")
        ->type_name("REV");
    execCommand->add_flag("--print-revision", exec.printRevision,
                          "print the answer's revision on a second line");
    execCommand->add_option("--module", modulePath, "the module to load")->type_name("FILE");
    if (execOnly) {
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError &e) {
            int status = app.exit(e);
            return status == 0 ? kExitSuccess : kExitUsage;
        }
        openlog("qarn-webapi", LOG_PERROR, LOG_USER);
        int status = Exec(exec, modulePath);
        closelog();
        return status;
    }

    CLI::App *listCommand = app.add_subcommand("list", "Print the module's API table");
    listCommand->add_option("--module", modulePath, "the module to load")->type_name("FILE");

    // For --help and the completion only: "serve" runs the server program
    // before parsing, and the server program parses these same options.
    CLI::App *serveCommand = app.add_subcommand("serve", "Answer the API over HTTP");
    ServeOptions serveForHelp;
    bool liveForHelp = false;
    AddServeOptions(*serveCommand, serveForHelp, liveForHelp);

    ActivityCommands activityCommands;
    AddActivityCommands(app, activityCommands);
    KeysCommands keysCommands;
    AddKeysCommands(app, keysCommands);
    std::string defenceSet;
    std::string defenceIfMatch;
    bool defencePrintRevision = false;
    CLI::App *defenceCommand = app.add_subcommand(
        "defence", "Print the defence policy against failed logins, or change it");
    defenceCommand
        ->add_option("--set", defenceSet,
                     "the settings to change as one JSON object, such as '{\"max_failures\":3}'")
        ->type_name("JSON");
    defenceCommand
        ->add_option("--if-match", defenceIfMatch,
                     "change only when the policy is still at revision REV; exit 4 otherwise")
        ->type_name("REV");
    defenceCommand->add_flag("--print-revision", defencePrintRevision,
                             "print the policy's revision on a second line");

    CLI::App *bansCommand =
        app.add_subcommand("bans", "Print the addresses banned for failed logins");
    std::string unbanAddress;
    CLI::App *unbanCommand = app.add_subcommand("unban", "Lift the ban of one address");
    unbanCommand->add_option("ADDRESS", unbanAddress, "the banned IPv4 or IPv6 address")
        ->required()
        ->type_name("ADDRESS");

    // For --help and the completion only, as "serve" above.
    CertificateCommands certificateForHelp;
    AddCertificateCommands(app, certificateForHelp);
    std::string banAddress;
    std::string banSeconds;
    CLI::App *banCommand =
        app.add_subcommand("ban", "Ban one address from the FTP, FTPS and SFTP ports");
    banCommand->add_option("ADDRESS", banAddress, "the IPv4 or IPv6 address to ban")
        ->required()
        ->type_name("ADDRESS");
    banCommand
        ->add_option("SECONDS", banSeconds,
                     "how long, 1 to 2592000 seconds (default: the policy's ban_time)")
        ->type_name("SECONDS");

    CLI::App *completionCommand =
        app.add_subcommand("completion", "Print the bash completion of this program");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
        return status == 0 ? kExitSuccess : kExitUsage;
    }

    if (completionCommand->parsed()) {
        fputs(BashCompletion(app).c_str(), stdout);
        return kExitSuccess;
    }

    int viewed = RunActivityCommands(activityCommands);
    if (viewed >= 0) {
        return viewed;
    }
    int keyed = RunKeysCommands(keysCommands);
    if (keyed >= 0) {
        return keyed;
    }
    openlog("qarn-webapi", LOG_PERROR, LOG_USER);
    int status;
    if (execCommand->parsed()) {
        status = Exec(exec, modulePath);
    } else if (defenceCommand->parsed()) {
        status = DefenceCommand(defenceSet, defenceIfMatch, defencePrintRevision);
    } else if (bansCommand->parsed()) {
        status = Defence(ListBans());
    } else if (banCommand->parsed()) {
        Json::Value params(Json::objectValue);
        params["address"] = banAddress;
        if (!banSeconds.empty()) {
            // Whole decimal seconds only; anything else is refused as a bad time.
            bool digits = banSeconds.size() <= 12 &&
                          banSeconds.find_first_not_of("0123456789") == std::string::npos;
            params["seconds"] = digits ? Json::Value(static_cast<Json::Int64>(
                                             std::stoll(banSeconds)))
                                       : Json::Value(-1);
        }
        status = Defence(BanOneAddress(params), {kHostBadAddress, kHostBadBanTime});
    } else if (unbanCommand->parsed()) {
        status = Defence(LiftOneBan(unbanAddress));
    } else {
        status = List(modulePath);
    }
    closelog();
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // The daemons behind the services, when live mode is on.
    qarnsim::InstallLiveMode();
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "qarn-webapi: %s\n", e.what());
        return kExitUsage;
    }
}
