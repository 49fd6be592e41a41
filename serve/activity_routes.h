// The routes of the live activity: GET /api/activity, /api/changes and
// /api/sessions, and POST /api/sessions/{id}/close.
#pragma once

#include <string>

#include "serve/routes.h"

// True with `answer` set when `path` is one of these routes.
bool AnswerActivityRoute(const HttpRequest &request, const std::string &path,
                         const std::string &query, HttpAnswer &answer);
