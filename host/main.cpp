// qarn-webapi: the stand-in web server on the command line.
//
//   qarn-webapi exec --api NAME --version N --method M [--params JSON]
//                    [--param KEY=VALUE]... [--module PATH]
//   qarn-webapi list [--module PATH]
//
// exec prints the answer as one line of JSON and exits 0 on success, 1 on
// an API error, 2 on a usage error and 3 when the module broke the
// one-answer rule. The module's log lines also go to standard error.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <json/reader.h>
#include <memory>
#include <syslog.h>

#include "host/loader.h"

namespace {

const int kExitSuccess = 0;
const int kExitApiError = 1;
// Also returned when the module cannot be opened or holds no row for the requested API, version
// and method.
const int kExitUsage = 2;
const int kExitModuleFault = 3;

// Parses a whole text as one JSON value; false when it is not JSON.
bool ParseJson(const std::string &text, Json::Value &value, std::string &error)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Strict mode would take only an object or array at the root. Turning this off lets a bare
    // value such as true, 5 or "x" parse, which --param values need; Exec checks for an object
    // itself where it needs one.
    builder["strictRoot"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, &error);
}

// Prints the message and hands back the exit status, so a caller can end with one return
// statement.
int Usage(const std::string &message)
{
    fprintf(stderr, "qarn-webapi: %s\n", message.c_str());
    return kExitUsage;
}

// CLI11 writes into these fields through references taken in main, so the object must outlive the
// parse.
struct ExecOptions {
    std::string api;
    int version = 0;
    std::string method;
    std::string params;
    std::vector<std::string> assignments;
};

int Exec(const ExecOptions &options, const std::string &modulePath)
{
    Json::Value params(Json::objectValue);
    if (!options.params.empty()) {
        std::string error;
        if (!ParseJson(options.params, params, error) || !params.isObject()) {
            return Usage("--params must be a JSON object, such as '{\"enable\":true}'");
        }
    }
    // Assignments are applied after --params and in the order given, so they replace members of
    // the same name, and the last of two equal keys wins.
    for (const std::string &assignment : options.assignments) {
        // Only the first equals sign splits: "a=b=c" gives key "a" and text "b=c". An empty key is
        // refused.
        size_t equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0) {
            return Usage("--param takes KEY=VALUE, not \"" + assignment + "\"");
        }
        std::string key = assignment.substr(0, equals);
        std::string text = assignment.substr(equals + 1);
        Json::Value value;
        std::string error;
        if (!ParseJson(text, value, error)) {
            // Text that is not JSON is kept as a plain string: enable=true stores a boolean and
            // port=21 a number, but name=bob stores the string "bob". To pass the string "21", the
            // JSON quotes must be part of the value.
            value = Json::Value(text);
        }
        params[key] = value;
    }

    LoadedModule module;
    std::string error;
    if (!module.Open(modulePath, error)) {
        return Usage(error);
    }
    const HostTableRow *row = module.Find(options.api, options.version, options.method, error);
    if (!row) {
        return Usage(error);
    }

    QARN::APIRequest request(params);
    QARN::APIResponse response;
    row->handler(&request, &response);
    // Checked before anything is printed, so a module that answers twice or not at all leaves
    // standard output empty.
    if (response.AnswerCount() != 1) {
        fprintf(stderr, "qarn-webapi: the module answered %d times instead of once\n",
                response.AnswerCount());
        return kExitModuleFault;
    }
    printf("%s\n", AnswerText(response).c_str());
    // An API error is still printed as a normal answer; only the exit status tells it apart.
    return response.IsSuccess() ? kExitSuccess : kExitApiError;
}

int List(const std::string &modulePath)
{
    LoadedModule module;
    std::string error;
    if (!module.Open(modulePath, error)) {
        return Usage(error);
    }
    // The table has no count; a row whose api is null ends it.
    for (const HostTableRow *row = module.Table(); row->api; ++row) {
        printf("%s\t%d\t%s\t%s\n", row->api, row->version, row->method,
               FunctionName(reinterpret_cast<const void *>(row->handler)).c_str());
    }
    return kExitSuccess;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Stand-in web server for the FTP settings web-API module"};
    // Exactly one subcommand must be given, which is why the code after parsing can take "not
    // exec" to mean list.
    app.require_subcommand(1);
    // Both subcommands bind --module to this one variable, so the default stays in place when the
    // option is absent.
    std::string modulePath = DefaultModulePath();

    ExecOptions exec;
    CLI::App *execCommand = app.add_subcommand("exec", "Send one request and print the answer");
    execCommand->add_option("--api", exec.api, "API name")->required();
    execCommand->add_option("--version", exec.version, "API version")->required();
    execCommand->add_option("--method", exec.method, "method name")->required();
    execCommand->add_option("--params", exec.params, "parameters as one JSON object");
    execCommand->add_option("--param", exec.assignments,
                            "one parameter as KEY=VALUE (VALUE as JSON where it parses)");
    execCommand->add_option("--module", modulePath, "the module to load");

    CLI::App *listCommand = app.add_subcommand("list", "Print the module's API table");
    listCommand->add_option("--module", modulePath, "the module to load");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports a help request through the same exception, with status 0. Its other codes
        // are folded into the usage status.
        int status = app.exit(e);
        return status == 0 ? kExitSuccess : kExitUsage;
    }

    // Opened before any module code runs; LOG_PERROR is what copies the log lines to standard
    // error.
    openlog("qarn-webapi", LOG_PERROR, LOG_USER);
    int status = execCommand->parsed() ? Exec(exec, modulePath) : List(modulePath);
    closelog();
    return status;
}
