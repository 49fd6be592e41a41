// The command-line views of the live activity (see activity_commands.h).
#include "cli/activity_commands.h"

#include <cstdio>

#include "host/dispatch.h"
#include "host/loader.h"
#include "host/log_pages.h"

namespace {

// Exit statuses of these commands: 0 once the data is printed, 1 for any failure that goes through
// Fail.
const int kExitSuccess = 0;
const int kExitApiError = 1;

// Shared by activity and changes. Both bind the same fields of c, which must outlive the parse,
// since CLI11 writes the values there. Offset and limit stay text, so a value such as "abc" passes
// the parse and is left to the page functions.
void AddPaging(CLI::App &command, ActivityCommands &c)
{
    command.add_option("--since", c.since, "records from this UTC time on (2026-12-26T02:00Z)")
        ->type_name("TIME");
    command.add_option("--until", c.until, "records up to this UTC time")->type_name("TIME");
    command.add_option("--offset", c.offset, "skip this many matching records, newest first")
        ->type_name("N");
    command.add_option("--limit", c.limit, "at most this many records (1 to 1000, 100)")
        ->type_name("N");
    command.add_flag("--json", c.json, "print the answer's data as JSON");
}

// Turns the parsed options into the parameter object of ActivityPage and ChangesPage. An empty
// field is left out rather than sent as "", so "not given" reads as no filter. Options that only
// the other subcommand has are still empty here and drop out the same way, which lets one table
// serve both.
Json::Value ParamsOf(const ActivityCommands &c)
{
    Json::Value params(Json::objectValue);
    const std::pair<const char *, const std::string *> fields[] = {
        {"login", &c.login},   {"protocol", &c.protocol}, {"action", &c.action},
        {"address", &c.address}, {"result", &c.result},   {"api", &c.api},
        {"via", &c.via},       {"method", &c.method},     {"kind", &c.kind},
        {"since", &c.since},       {"until", &c.until},
        {"offset", &c.offset}, {"limit", &c.limit}};
    for (const auto &field : fields) {
        if (!field.second->empty()) {
            params[field.first] = *field.second;
        }
    }
    return params;
}

// Reports an error twice: a readable line on stderr and the host's error text on stdout, so a
// caller that parses stdout gets an answer on failure too. The result is the exit status, not the
// host code.
int Fail(int code, const std::string &message, const std::string &field = "")
{
    fprintf(stderr, "qarn-webapi: %s (host code %d)\n", message.c_str(), code);
    printf("%s\n", HostErrorText(code, message, field).c_str());
    return kExitApiError;
}

// A text for a table cell: control characters shown as \xNN, so that no
// name can draw a line of its own.
std::string Cell(const Json::Value &value)
{
    // Strings are taken as they are, without JSON quotes; numbers and other values in their JSON
    // form.
    std::string text = value.isString() ? value.asString() : CompactJson(value);
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters:
    // UTF-8 names come through unchanged. A tab in a name becomes \x09 and cannot shift the
    // columns.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One line per record, its cells in the order of keys, separated by tabs. The item is const, so
// looking up a key it lacks gives a null value and adds nothing to it.
void PrintRow(const Json::Value &item, const std::vector<const char *> &keys)
{
    std::string line;
    for (const char *key : keys) {
        line += (line.empty() ? "" : "\t") + Cell(item[key]);
    }
    printf("%s\n", line.c_str());
}

}  // namespace

// Must run before RunActivityCommands, which asks the subcommand pointers set here whether they
// were parsed. The filters --address and --result share one field between activity and changes.
void AddActivityCommands(CLI::App &app, ActivityCommands &c)
{
    c.activity = app.add_subcommand("activity", "Print the live daemons' activity log, newest first");
    c.activity->add_option("--login", c.login, "only this login")->type_name("LOGIN");
    c.activity->add_option("--protocol", c.protocol, "only ftp, ftps or sftp")
        ->type_name("PROTOCOL");
    c.activity->add_option("--action", c.action,
                           "only login, logout, upload, download, delete, rename, mkdir or rmdir")
        ->type_name("ACTION");
    c.activity->add_option("--address", c.address, "only this client address")
        ->type_name("ADDRESS");
    c.activity->add_option("--result", c.result, "only ok, refused, aborted or failed")
        ->type_name("RESULT");
    AddPaging(*c.activity, c);

    c.changes = app.add_subcommand("changes", "Print the change log of the settings and the administrator's actions, newest first");
    c.changes->add_option("--api", c.api, "only this API")->type_name("API");
    c.changes->add_option("--via", c.via, "only exec or http")->type_name("VIA");
    c.changes->add_option("--address", c.address, "only this client address")
        ->type_name("ADDRESS");
    c.changes->add_option("--result", c.result, "only ok or refused")->type_name("RESULT");
    c.changes->add_option("--method", c.method, "only this method")->type_name("METHOD");
    c.changes->add_option("--kind", c.kind,
                          "only settings, defence, ban, unban, session or password")
        ->type_name("KIND");
    AddPaging(*c.changes, c);

    c.sessions = app.add_subcommand("sessions", "Print the open FTP, FTPS and SFTP sessions");
    c.sessions->add_option("--close", c.close, "end the session with this id")->type_name("ID");
    c.sessions->add_flag("--json", c.json, "print the answer's data as JSON");
}

int RunActivityCommands(ActivityCommands &c)
{
    int code = 0;
    std::string message;
    Json::Value data;
    // Both logs take the same path: they differ in the page function called and in the columns
    // printed. If both were parsed, activity is the one shown.
    if (c.activity->parsed() || c.changes->parsed()) {
        bool activity = c.activity->parsed();
        std::string field;
        if (!(activity ? ActivityPage : ChangesPage)(ParamsOf(c), data, code, message, &field)) {
            return Fail(code, message, field);
        }
        if (c.json) {
            printf("%s\n", CompactJson(data).c_str());
            return kExitSuccess;
        }
        for (const Json::Value &item : data["items"]) {
            if (activity) {
                PrintRow(item, {"time", "protocol", "login", "address", "port", "action", "path",
                                "bytes", "result"});
            } else {
                PrintRow(item, {"time", "via", "address", "api", "version", "method", "result",
                                "changes"});
            }
        }
        // The hint goes to stderr to keep stdout to rows alone. The next offset is this page's
        // offset plus the rows it held: offset 200 with 100 items suggests --offset 300. With
        // --json no hint is printed, as the data carries "more" itself.
        if (data["more"].asBool()) {
            fprintf(stderr, "(more: --offset %lld)\n",
                    static_cast<long long>(data["offset"].asInt64() + data["items"].size()));
        }
        return kExitSuccess;
    }
    if (c.sessions->parsed()) {
        // With an id the command only closes that session and returns; the listing below is not
        // printed.
        if (!c.close.empty()) {
            if (!CloseSession(c.close, code, message)) {
                return Fail(code, message);
            }
            printf("%s\n", c.json ? "{\"closed\":true}" : "closed");
            return kExitSuccess;
        }
        data = SessionsData();
        if (c.json) {
            printf("%s\n", CompactJson(data).c_str());
            return kExitSuccess;
        }
        for (const Json::Value &item : data["sessions"]) {
            PrintRow(item, {"id", "protocol", "login", "address", "port", "start", "idle_seconds",
                            "transfer"});
        }
        return kExitSuccess;
    }
    return -1;
}
