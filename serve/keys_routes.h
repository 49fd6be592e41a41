// The key login routes of the HTTP host, which the router calls:
//   GET /api/accounts                             the accounts and their login methods
//   GET, POST /api/accounts/LOGIN/keys            an account's keys; adds one
//   DELETE /api/accounts/LOGIN/keys/FINGERPRINT   removes one
//   POST /api/accounts/LOGIN/login                password_login on or off
//   GET, POST /api/sftp/authorities, /api/sftp/revoked; DELETE .../FINGERPRINT
#pragma once

#include <string>

#include "serve/route_types.h"

// Whether `path` is one of these routes, the methods each takes, and those
// as an Allow field value.
bool IsKeysPath(const std::string &path);
bool KeysMethodAllowed(const std::string &path, const std::string &method);
std::string KeysAllowedMethods(const std::string &path);

// The answer to a whole request on one of these routes (`path` decoded),
// whose method KeysMethodAllowed let through.
HttpAnswer AnswerKeysRoute(const HttpRequest &request, const std::string &path);
