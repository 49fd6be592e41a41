// The defence routes of the HTTP host, which the router calls:
//   GET /api/defence, POST /api/defence   the policy (ETag, If-Match)
//   GET /api/bans                         the bans in force
//   DELETE /api/bans/ADDRESS              lifts one ban
#pragma once

#include <string>

#include "serve/route_types.h"

// Whether `path` is one of these routes, the methods each takes, and those
// as an Allow field value.
bool IsDefencePath(const std::string &path);
bool DefenceMethodAllowed(const std::string &path, const std::string &method);
std::string DefenceAllowedMethods(const std::string &path);

// The answer to a whole request on one of these routes (`path` decoded),
// whose method DefenceMethodAllowed let through.
HttpAnswer AnswerDefenceRoute(const HttpRequest &request, const std::string &path);
