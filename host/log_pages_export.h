// An export of what a query of the activity log or the change log shows:
// every matching record, newest first, as CSV (RFC 4180, one header row,
// CRLF line ends) or as JSON lines, made a piece at a time so that a log of
// any size goes out in bounded memory.
//
// The form is asked for with the `format` parameter (json, csv, jsonl) or
// with the Accept field (application/json, text/csv, application/jsonl);
// the parameter wins, since a link can set it where it cannot set Accept.
// The page (JSON) stays the answer when neither names an export.
//
// CSV cells that a spreadsheet would take for a formula (a text starting
// with = + - @, a tab or a carriage return) start with a ' added, so that
// opening an export never runs what a client wrote into a login or a path.
#pragma once

#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

#include "host/log_pages.h"

enum LogExportCode {
    kHostBadFormat = 4060,  // a format that the log routes do not give
};

enum class LogForm { kPage, kCsv, kJsonLines };
enum class LogKind { kActivity, kChanges };

// The form a request asks for: its `format` parameter (taken out of
// `params`) or else its Accept field (null when it has none). False with the
// host code and message for a format of no known form.
bool TakeLogForm(Json::Value &params, const std::string *accept, LogForm &form, int &hostCode,
                 std::string &message);

// The media type of an export, and the name a download is saved under.
std::string LogFormMediaType(LogForm form);
std::string LogExportFileName(LogKind kind, LogForm form);

// One CSV cell: made safe from formulas, then quoted when it holds a comma,
// a quote, CR or LF (its quotes doubled).
std::string CsvCell(const std::string &text);
// The columns of a log's CSV, the last one ("other") holding the record's
// other keys as a JSON object, so that no key is lost.
const std::vector<std::string> &CsvColumns(LogKind kind);
// One record's CSV row (with its CRLF); the header row when `record` is null.
std::string CsvRow(LogKind kind, const Json::Value &record);

class LogScan;

class LogExport {
public:
    LogExport(LogKind kind, LogForm form);
    ~LogExport();
    LogExport(const LogExport &) = delete;
    LogExport &operator=(const LogExport &) = delete;

    // Reads the query (the filters and offset of a page; limit is optional
    // and not capped) and opens the log. False with the host code, the
    // message and the parameter refused (empty when the log failed).
    bool Open(const Json::Value &params, int &hostCode, std::string &message,
              std::string *field = nullptr);

    // Appends whole rows to `out` until it holds `budget` bytes or more, or
    // the rows end (`done` then). False when the log could not be read on:
    // what was made so far is not the whole export.
    bool Next(std::string &out, size_t budget, bool &done);

private:
    LogKind kind_;
    LogForm form_;
    std::unique_ptr<LogScan> scan_;
    long long left_ = 0;
    bool headed_ = false;
};
