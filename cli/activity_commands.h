// qarn-webapi activity, changes and sessions: the live activity log, the
// change log and the open sessions, read as the HTTP host's routes read
// them (host/log_pages.h).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

struct ActivityCommands {
    CLI::App *activity = nullptr;
    CLI::App *changes = nullptr;
    CLI::App *sessions = nullptr;
    // Filters and paging as NAME=VALUE, gathered from the options.
    std::vector<std::pair<std::string, std::string>> filters;
    std::string login, protocol, action, address, result, api, via, method, kind, since, until;
    std::string offset, limit;
    std::string close;
    bool json = false;
};

// Adds the three subcommands to `app`.
void AddActivityCommands(CLI::App &app, ActivityCommands &commands);
// Runs the one that was parsed; the exit status, or -1 when none was.
int RunActivityCommands(ActivityCommands &commands);
