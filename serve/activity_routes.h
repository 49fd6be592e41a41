// The routes of the live activity: GET /api/activity, /api/changes and
// /api/sessions, and POST /api/sessions/{id}/close.
#pragma once

#include <string>

#include "serve/route_types.h"

// Whether `path` is one of these routes (or names a session under
// /api/sessions/), so that it is never taken for an API call.
bool IsActivityPath(const std::string &path);

// True with `answer` set when `path` is one of these routes.
bool AnswerActivityRoute(const HttpRequest &request, const std::string &path,
                         const std::string &query, HttpAnswer &answer);
