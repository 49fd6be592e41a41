// Validators of the lists that the admin page keeps up to date while it
// shows them (GET /api/sessions, /api/bans, /api/activity): each answer of
// 200 carries an ETag, the hash of its body made as the settings' revisions
// are, and a GET whose If-None-Match names that tag gets 304 Not Modified
// without a body. The page asks every few seconds; an unchanged list then
// costs a small answer and no redraw in the browser.
#pragma once

#include <string>

#include "serve/route_types.h"

// Whether `path` is one of the lists above.
bool IsPolledList(const std::string &path);

// `answer` as the client gets it: with its ETag, or 304 when the request's
// If-None-Match names that tag. Answers other than a GET's 200 of a polled
// list pass unchanged.
HttpAnswer AnswerConditionally(const HttpRequest &request, const std::string &path,
                               HttpAnswer answer);

// Whether an If-None-Match field value ("*" or a list of tags, weak or
// strong) names `tag`.
bool NoneMatchNames(const std::string &field, const std::string &tag);
