// The options of `qarn-webapi serve`, defined once: the server program
// parses them, and the command-line host lists them in its --help and its
// bash completion without loading anything of the server.
#pragma once

#include <CLI/CLI.hpp>

#include "host/serve.h"

// Adds serve's options to `app`, filling `serve` and `live` when parsed.
void AddServeOptions(CLI::App &app, ServeOptions &serve, bool &live);
