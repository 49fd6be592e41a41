// Exports of the log pages' records (see log_pages_export.h).
#include "host/log_pages_export.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "activity/activity_log.h"
#include "host/changes.h"
#include "host/loader.h"
#include "host/log_pages_scan.h"

namespace {

// The largest limit an export takes: the most a query's number may say.
const long long kExportLimit = 999999999999LL;

struct FormName {
    const char *name;
    LogForm form;
};
// Compared as written, so "CSV" is refused as a format, unlike the media types, where case does
// not matter.
const FormName kFormats[] = {
    {"json", LogForm::kPage}, {"csv", LogForm::kCsv}, {"jsonl", LogForm::kJsonLines}};
// These names must stay in lower case, as FormOfAccept lowers the type before comparing.
const FormName kMediaTypes[] = {{"application/json", LogForm::kPage},
                                {"text/csv", LogForm::kCsv},
                                {"application/jsonl", LogForm::kJsonLines},
                                {"application/x-ndjson", LogForm::kJsonLines}};

std::string Trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t");
    // Text of blanks alone has no first character to cut from.
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string Lowered(std::string text)
{
    for (char &c : text) {
        // tolower is undefined for a negative char, hence the cast to unsigned first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The weight of one media range ("text/csv;q=0.5"), 1 without a q.
double Weight(const std::string &range)
{
    double weight = 1;
    size_t at = range.find(';');
    while (at != std::string::npos) {
        // With no further semicolon, next is npos and the length below becomes huge; substr then
        // stops at the end of the text.
        size_t next = range.find(';', at + 1);
        std::string parameter = Lowered(Trimmed(range.substr(at + 1, next - at - 1)));
        if (parameter.compare(0, 2, "q=") == 0) {
            char *end = nullptr;
            weight = strtod(parameter.c_str() + 2, &end);
            // end has not moved when no number was read, as in "q=abc".
            if (end == parameter.c_str() + 2 || weight < 0 || weight > 1) {
                weight = 1;  // a weight that cannot be read counts as none given
            }
        }
        at = next;
    }
    return weight;
}

// The form that the Accept field prefers: the most weighted of the ranges
// it names, the first of equal weights; a wildcard stands for the page.
LogForm FormOfAccept(const std::string &accept)
{
    LogForm best = LogForm::kPage;
    double bestWeight = 0;
    size_t start = 0;
    while (start <= accept.size()) {
        size_t comma = accept.find(',', start);
        std::string range = accept.substr(start, comma == std::string::npos ? std::string::npos
                                                                            : comma - start);
        // One past the end stops the loop after the last range. An empty field still makes one
        // pass, with an empty type that matches nothing, and gives the page.
        start = comma == std::string::npos ? accept.size() + 1 : comma + 1;
        std::string type = Lowered(Trimmed(range.substr(0, range.find(';'))));
        double weight = Weight(range);
        LogForm form = LogForm::kPage;
        bool known = type == "*/*" || type == "application/*";
        for (const FormName &media : kMediaTypes) {
            if (type == media.name) {
                form = media.form;
                known = true;
            }
        }
        // Strictly greater keeps the first of equal weights, and a weight of 0 can never win.
        // "text/csv;q=0.5, application/jsonl" takes CSV at 0.5, then JSON lines at 1.
        if (known && weight > bestWeight) {
            best = form;
            bestWeight = weight;
        }
    }
    return best;
}

// A value as a CSV cell's text: texts as they are, numbers in decimal,
// objects and arrays as compact JSON, nothing for a key that is missing.
std::string CellText(const Json::Value &value)
{
    if (value.isNull()) {
        return "";
    }
    if (value.isString()) {
        return value.asString();
    }
    if (value.isBool()) {
        return value.asBool() ? "true" : "false";
    }
    // A real number without a fraction counts as integral, so 3.0 is written as 3; other reals are
    // left to CompactJson.
    if (value.isIntegral()) {
        return std::to_string(value.asLargestInt());
    }
    return CompactJson(value);
}

}  // namespace

// The format parameter outranks the Accept field. This has to run before ParseLogQuery, which
// would refuse "format" as an unknown filter; hence its removal from params.
bool TakeLogForm(Json::Value &params, const std::string *accept, LogForm &form, int &hostCode,
                 std::string &message)
{
    form = accept != nullptr ? FormOfAccept(*accept) : LogForm::kPage;
    if (!params.isMember("format")) {
        return true;
    }
    Json::Value value = params["format"];
    params.removeMember("format");
    // A format that is not a string becomes empty text and matches no form.
    std::string text = value.isString() ? value.asString() : "";
    for (const FormName &format : kFormats) {
        if (text == format.name) {
            form = format.form;
            return true;
        }
    }
    hostCode = kHostBadFormat;
    message = "format must be json (a page), csv or jsonl (JSON lines)";
    return false;
}

std::string LogFormMediaType(LogForm form)
{
    switch (form) {
    case LogForm::kCsv:
        // header=present holds because LogExport::Next begins with a row of column names.
        return "text/csv; charset=utf-8; header=present";
    case LogForm::kJsonLines:
        return "application/jsonl";
    case LogForm::kPage:
        break;
    }
    return "application/json";
}

std::string LogExportFileName(LogKind kind, LogForm form)
{
    std::string name = kind == LogKind::kActivity ? "activity" : "changes";
    return name + (form == LogForm::kCsv ? ".csv" : ".jsonl");
}

std::string CsvCell(const std::string &text)
{
    std::string cell = text;
    // A spreadsheet may run a cell that starts like this as a formula; the apostrophe makes it
    // text, so -5 becomes '-5. It is added before the quoting, so that it ends up inside the
    // quotes.
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                          cell[0] == '\t' || cell[0] == '\r')) {
        cell.insert(cell.begin(), '\'');
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        return cell;
    }
    std::string quoted = "\"";
    // Quotes inside the cell are doubled: a "b" is written as "a ""b""".
    for (char c : cell) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

const std::vector<std::string> &CsvColumns(LogKind kind)
{
    // "other" must stay the last column in both lists: CsvRow treats the last one as the place for
    // keys without a column.
    static const std::vector<std::string> activity = {
        "time", "protocol", "login",  "address", "port",    "action", "path",
        "to",   "bytes",    "result", "reason",  "method",  "session", "other"};
    static const std::vector<std::string> changes = {
        "time",   "via",    "address", "user_agent", "kind",           "api",            "version",
        "method", "object", "result",  "changes",    "revision_before", "revision_after", "other"};
    return kind == LogKind::kActivity ? activity : changes;
}

// A null record yields the header row. Keys with no column of their own are gathered into the last
// cell as JSON, so a new field in the log still reaches the export without shifting the columns.
std::string CsvRow(LogKind kind, const Json::Value &record)
{
    const std::vector<std::string> &columns = CsvColumns(kind);
    std::string row;
    Json::Value other(Json::objectValue);
    if (record.isObject()) {
        for (const std::string &key : record.getMemberNames()) {
            // The search leaves out the last column, so a record's own key named "other" is
            // gathered as well.
            if (std::find(columns.begin(), columns.end() - 1, key) == columns.end() - 1) {
                other[key] = record[key];
            }
        }
    }
    for (size_t n = 0; n < columns.size(); ++n) {
        if (n > 0) {
            row += ',';
        }
        if (record.isNull()) {
            row += columns[n];
        } else if (n + 1 == columns.size()) {
            row += other.empty() ? "" : CsvCell(CompactJson(other));
        } else {
            row += CsvCell(CellText(record[columns[n]]));
        }
    }
    return row + "\r\n";
}

LogExport::LogExport(LogKind kind, LogForm form) : kind_(kind), form_(form) {}

LogExport::~LogExport() = default;

bool LogExport::Open(const Json::Value &params, int &hostCode, std::string &message,
                     std::string *field)
{
    LogQuery query;
    // Set before parsing, so that an export without a limit runs on past the page default of 100.
    query.limit = kExportLimit;
    const std::vector<std::string> &filters =
        kind_ == LogKind::kActivity ? ActivityFilters() : ChangesFilters();
    if (!ParseLogQuery(params, filters, query, hostCode, message, field, kExportLimit)) {
        return false;
    }
    std::string path =
        kind_ == LogKind::kActivity ? qarnsim::live::ActivityLogPath() : ChangeLogPath();
    scan_.reset(new LogScan(path, query));
    if (!scan_->Open(hostCode, message)) {
        return false;
    }
    // Skipping here lets an error met on the way be reported with its host code; Next can only
    // return false.
    scan_->Skip(query.offset);
    if (scan_->Failed(hostCode, message)) {
        return false;
    }
    left_ = query.limit;
    return true;
}

// Needs a successful Open first, as the scan is made there. Each call appends to out and goes on
// where the last stopped, until done is set. The budget is tested before each row, so the last row
// may run past it. The caller must empty out between calls: if it is already full, no record is
// read and done stays false.
bool LogExport::Next(std::string &out, size_t budget, bool &done)
{
    done = false;
    // Written even when no record matches; headed_ keeps later calls from repeating it.
    if (form_ == LogForm::kCsv && !headed_) {
        out += CsvRow(kind_, Json::Value());
        headed_ = true;
    }
    Json::Value record;
    while (out.size() < budget) {
        // The remaining limit is tested first, so no record is read beyond it.
        if (left_ == 0 || !scan_->Next(record)) {
            int code = 0;
            std::string message;
            if (scan_->Failed(code, message)) {
                return false;
            }
            done = true;
            return true;
        }
        --left_;
        out += form_ == LogForm::kCsv ? CsvRow(kind_, record) : CompactJson(record) + "\n";
    }
    // The budget is used up. Even if that was the last record, only the next call finds the end
    // and sets done.
    return true;
}
