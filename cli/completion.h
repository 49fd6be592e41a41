// The bash completion of qarn-webapi, made from the command line's own
// definitions, so that a new subcommand or option completes without a
// second list to keep in step.
//
// An option's value completes by its type name: FILE a file, DIR a folder,
// API, VERSION and METHOD the rows of `qarn-webapi list`, JSON|@FILE a file
// after "@"; any other value has no completion.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

std::string BashCompletion(const CLI::App &app);
