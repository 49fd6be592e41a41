// Reading the activity and change logs newest first, a page at a time,
// with filters; and the sessions of the live daemons. Both hosts answer
// GET /api/activity, /api/changes, /api/sessions and the command-line
// activity, changes and sessions from here.
#pragma once

#include <json/value.h>
#include <string>
#include <vector>

#include "activity/sessions.h"

// Host error codes of these routes (HostCode in dispatch.h keeps the others).
enum LogPageCode {
    kHostBadFilter = 4220,     // a filter value that is not allowed
    kHostBadPaging = 4221,     // offset or limit not a number in range
    kHostBadSessionId = 4222,  // a session id that is not a number
    kHostNoSuchSession = 4041, // no open session of this root has that id
    kHostLogUnreadable = 5004, // the log exists but cannot be read
    kHostCloseFailed = 5005,   // the session's process could not be signalled
};

// One query of a log: the filters that the record's text fields must match
// exactly, an inclusive time range ("2026-12-26T02:03:04.567Z" or a prefix
// of it), and the page.
struct LogQuery {
    std::vector<std::pair<std::string, std::string>> equals;
    // FIELD_contains filters: the field holds the text, ASCII letters in
    // either case (path_contains also looks at a rename's "to").
    std::vector<std::pair<std::string, std::string>> contains;
    std::string since;
    std::string until;
    long long offset = 0;
    long long limit = 100;
    // Whether the page counts every record that matches ("total"), which
    // reads the log to its end rather than to the page's end.
    bool total = false;
};

const int kMaxPageLimit = 1000;

// Reads the query from request parameters (every value a string or a
// number); `allowed` names the fields that may be filtered on. False with
// the host code and message set, and with `field` the parameter refused.
// An export takes any `maxLimit`.
bool ParseLogQuery(const Json::Value &params, const std::vector<std::string> &allowed,
                   LogQuery &query, int &hostCode, std::string &message,
                   std::string *field = nullptr, long long maxLimit = kMaxPageLimit);

// The fields each log may be filtered on.
const std::vector<std::string> &ActivityFilters();
const std::vector<std::string> &ChangesFilters();

// The page of records of the log at `path` (and its rotated files
// path.1, path.2, ...) that match, newest first:
//   {"items":[...],"offset":N,"limit":N,"more":true|false}
// and "total":N when the query asks for it.
bool ReadLogPage(const std::string &path, const LogQuery &query, Json::Value &page,
                 int &hostCode, std::string &message);

// The answers' data of the routes; a refused query names its parameter in
// `field` (empty when the log, not the query, failed).
bool ActivityPage(const Json::Value &params, Json::Value &data, int &hostCode,
                  std::string &message, std::string *field = nullptr);
bool ChangesPage(const Json::Value &params, Json::Value &data, int &hostCode,
                 std::string &message, std::string *field = nullptr);
// {"sessions":[...],"counts":{"ftp":N,"ftps":N,"sftp":N}}
Json::Value SessionsData();
// One session's entry at `nowMs`: idle_seconds counts from its last
// recorded action (0 during a transfer). A transfer shows its bytes, the
// file's size, percent and seconds left where the size is known, and
// `bytesPerSecond` as its rate (null when negative: not yet known).
Json::Value SessionEntry(const qarnsim::live::LiveSession &session, long long nowMs,
                         double bytesPerSecond = -1);
// Ends the session `id` (its text as given); false with the host code.
bool CloseSession(const std::string &id, int &hostCode, std::string &message);
