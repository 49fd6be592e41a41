// qarn-webapi keys, authorities and revoked: the SFTP key logins, made as
// the HTTP host's key routes make them (host/keys.h). Each prints the
// answer's envelope as JSON; a host error exits 1 with the envelope on
// standard output and its message on standard error.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

struct KeysCommands {
    CLI::App *keys = nullptr;
    CLI::App *keysAdd = nullptr;
    CLI::App *keysRemove = nullptr;
    CLI::App *keysPassword = nullptr;
    CLI::App *lists[2] = {nullptr, nullptr};  // authorities, revoked
    CLI::App *listAdd[2] = {nullptr, nullptr};
    CLI::App *listRemove[2] = {nullptr, nullptr};
    CLI::App *revokedKrl = nullptr;  // revoked krl FILE|-
    std::string login, file, fingerprint, onOff;
};

void AddKeysCommands(CLI::App &app, KeysCommands &commands);
// Runs the one that was parsed; the exit status, or -1 when none was.
int RunKeysCommands(KeysCommands &commands);
