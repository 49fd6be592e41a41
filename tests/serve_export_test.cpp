// Exports of the activity and change logs over HTTP: the rows of an export
// are the rows of the pages of the same filters, the form follows the
// format parameter and the Accept field, a bad format is refused before any
// row, and a large export streams in chunks without the server holding it.
#include <fstream>
#include <httplib.h>
#include <unistd.h>

#include "activity/activity_log.h"
#include "host/changes.h"
#include "tests/support/serve.h"

namespace {

const long long kStart = 1798250584000LL;  // 2026-12-26T02:03:04.000Z

// Logins and paths that a CSV must quote or disarm.
const char *const kLogins[] = {"alice", "bob", "=cmd|' /C calc'!A0", "a,\"b\"", "-carol"};

std::string ActivityLine(int n)
{
    qarnsim::live::ActivityRecord record;
    record.timeMs = kStart + n * 1000LL;
    record.protocol = n % 2 ? "sftp" : "ftp";
    record.login = kLogins[n % 5];
    record.address = n % 3 ? "127.0.0.2" : "::1";
    record.port = 40000 + n % 20000;
    record.action = n % 4 ? "upload" : "rename";
    record.path = n % 6 ? "/public/f" + std::to_string(n) : "/in,\"two\"\nlines" + std::to_string(n);
    if (record.action == "rename") {
        record.extra.push_back({"to", "/public/g" + std::to_string(n)});
    }
    record.bytes = n;
    record.result = n % 7 ? "ok" : "refused";
    return qarnsim::live::FormatActivityRecord(record);
}

// The fields of a CSV text (RFC 4180: quoted fields may hold commas, quotes
// doubled and line ends), row by row.
std::vector<std::vector<std::string>> ReadCsv(const std::string &text)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
            ++i;
        } else {
            field += c;
        }
    }
    EXPECT_TRUE(row.empty() && field.empty() && !quoted) << "the CSV does not end with CRLF";
    return rows;
}

// What a spreadsheet shows of a disarmed cell: the text without the ' added.
std::string Shown(const std::string &cell)
{
    return cell.size() > 1 && cell[0] == '\'' && strchr("=+-@\t\r", cell[1]) ? cell.substr(1)
                                                                             : cell;
}

class ServeExport : public ServeTest {
protected:
    // The activity log of `count` records, split over the current file and
    // two rotated ones.
    void WriteActivity(int count)
    {
        std::string path = qarnsim::live::ActivityLogPath();
        for (int part = 0; part < 3; ++part) {
            std::string text;
            for (int n = part * count / 3; n < (part + 1) * count / 3; ++n) {
                text += ActivityLine(n);
            }
            std::ofstream(part == 2 ? path : path + "." + std::to_string(2 - part)) << text;
        }
    }

    // Every record the filters match, page by page.
    Json::Value AllPages(const std::string &route,
                         std::vector<std::pair<std::string, std::string>> query)
    {
        Json::Value items(Json::arrayValue);
        query.push_back({"limit", "1000"});
        query.push_back({"total", "true"});
        long long total = -1;
        for (int page = 0; page < 100; ++page) {
            auto paged = query;
            paged.push_back({"offset", std::to_string(items.size())});
            HttpReply reply = Get(route, paged);
            EXPECT_EQ(reply.status, 200) << reply.body;
            Json::Value data = ParseJson(reply.body)["data"];
            total = data["total"].asInt64();
            for (const Json::Value &item : data["items"]) {
                items.append(item);
            }
            if (!data["more"].asBool()) {
                break;
            }
        }
        EXPECT_EQ(static_cast<long long>(items.size()), total);
        return items;
    }

    HttpReply Export(const std::string &route,
                     const std::vector<std::pair<std::string, std::string>> &query,
                     const std::string &accept = "")
    {
        std::string target = route;
        for (size_t n = 0; n < query.size(); ++n) {
            target += (n ? "&" : "?") + query[n].first + "=" +
                      httplib::detail::encode_query_param(query[n].second);
        }
        std::vector<std::pair<std::string, std::string>> headers;
        if (!accept.empty()) {
            headers.push_back({"Accept", accept});
        }
        return Send("GET", target, "", headers);
    }
};

TEST_F(ServeExport, RowsAreThoseOfThePages)
{
    WriteActivity(2400);
    StartServer();
    const std::vector<std::vector<std::pair<std::string, std::string>>> queries = {
        {},
        {{"login", "=cmd|' /C calc'!A0"}},
        {{"path_contains", "TWO"}, {"protocol", "ftp"}},
        {{"since", "2026-12-26T02:20"}, {"until", "2026-12-26T02:30"}, {"result", "ok"}},
        {{"login", "nobody"}},
    };
    for (const auto &query : queries) {
        SCOPED_TRACE(query.empty() ? "all" : query[0].first + "=" + query[0].second);
        Json::Value pages = AllPages("/api/activity", query);

        auto lines = query;
        lines.push_back({"format", "jsonl"});
        HttpReply jsonl = Export("/api/activity", lines);
        ASSERT_EQ(jsonl.status, 200) << jsonl.body.substr(0, 300);
        EXPECT_EQ(jsonl.Header("content-type"), "application/jsonl");
        EXPECT_EQ(jsonl.Header("transfer-encoding"), "chunked");
        std::vector<Json::Value> records;
        size_t start = 0;
        for (size_t end; (end = jsonl.body.find('\n', start)) != std::string::npos;
             start = end + 1) {
            records.push_back(ParseJson(jsonl.body.substr(start, end - start)));
        }
        EXPECT_EQ(start, jsonl.body.size()) << "the last line has no newline";
        ASSERT_EQ(records.size(), pages.size());
        for (size_t n = 0; n < records.size(); ++n) {
            ASSERT_EQ(records[n], pages[static_cast<Json::ArrayIndex>(n)]) << n;
        }

        HttpReply csv = Export("/api/activity", query, "text/csv");
        ASSERT_EQ(csv.status, 200) << csv.body.substr(0, 300);
        EXPECT_EQ(csv.Header("content-disposition"), "attachment; filename=\"activity.csv\"");
        std::vector<std::vector<std::string>> rows = ReadCsv(csv.body);
        ASSERT_EQ(rows.size(), pages.size() + 1);
        ASSERT_EQ(rows[0].size(), 14u);
        EXPECT_EQ(rows[0][2], "login");
        for (size_t n = 1; n < rows.size(); ++n) {
            const Json::Value &item = pages[static_cast<Json::ArrayIndex>(n - 1)];
            ASSERT_EQ(rows[n].size(), 14u) << n;
            EXPECT_EQ(rows[n][0], item["time"].asString());
            EXPECT_EQ(Shown(rows[n][2]), item["login"].asString());
            EXPECT_NE(rows[n][2][0], '=');
            EXPECT_EQ(rows[n][6], item["path"].asString());
            EXPECT_EQ(rows[n][7], item["to"].asString());
            EXPECT_EQ(rows[n][8], std::to_string(item["bytes"].asInt64()));
        }
    }
}

TEST_F(ServeExport, TheChangeLogExportsItsFilteredRows)
{
    std::string text;
    for (int n = 0; n < 30; ++n) {
        ChangeOrigin origin{n % 2 ? "http" : "exec", n % 2 ? "127.0.0.1" : "", "curl/8"};
        Json::Value changes(Json::arrayValue);
        Json::Value change(Json::objectValue);
        change["field"] = "portnum";
        change["before"] = 21 + n;
        change["after"] = 22 + n;
        changes.append(change);
        text += ChangeRecordLine(kStart + n * 1000LL, origin, "QARN.Core.VizoVuvo.FTP", 3, "set",
                                 n % 5 == 0, "\"a\"", "\"b\"", changes);
    }
    std::ofstream(ChangeLogPath()) << text;
    StartServer();
    Json::Value pages = AllPages("/api/changes", {{"via", "http"}, {"result", "ok"}});
    ASSERT_GT(pages.size(), 5u);
    HttpReply csv = Export("/api/changes", {{"via", "http"}, {"result", "ok"}, {"format", "csv"}});
    ASSERT_EQ(csv.status, 200) << csv.body;
    std::vector<std::vector<std::string>> rows = ReadCsv(csv.body);
    ASSERT_EQ(rows.size(), pages.size() + 1);
    for (size_t n = 1; n < rows.size(); ++n) {
        const Json::Value &item = pages[static_cast<Json::ArrayIndex>(n - 1)];
        EXPECT_EQ(rows[n][0], item["time"].asString());
        EXPECT_EQ(rows[n][1], "http");
        EXPECT_EQ(ParseJson(rows[n][10]), item["changes"]);
    }
}

TEST_F(ServeExport, FormatAndAcceptChooseTheForm)
{
    WriteActivity(30);
    StartServer();
    struct Case {
        const char *format;  // "" for none
        const char *accept;
        int status;
        const char *type;  // the media type's start
    };
    const Case cases[] = {
        {"", "", 200, "application/json"},
        {"", "text/csv", 200, "text/csv"},
        {"", "application/jsonl", 200, "application/jsonl"},
        {"", "text/html,*/*;q=0.8", 200, "application/json"},
        {"csv", "application/jsonl", 200, "text/csv"},
        {"json", "text/csv", 200, "application/json"},
        {"xml", "", 406, "application/json"},
        {"xml", "text/csv", 406, "application/json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " / " + c.accept);
        std::vector<std::pair<std::string, std::string>> query = {{"login", "alice"}};
        if (*c.format) {
            query.push_back({"format", c.format});
        }
        HttpReply reply = Export("/api/activity", query, c.accept);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
        EXPECT_EQ(reply.Header("content-type").rfind(c.type, 0), 0u) << reply.Header("content-type");
        EXPECT_EQ(reply.Header("vary"), "Accept");
        if (c.status == 406) {
            Json::Value error = ParseJson(reply.body)["error"];
            EXPECT_EQ(error["code"].asInt(), 4060);
            EXPECT_EQ(error["field"].asString(), "format");
        }
    }
    // A refused filter of an export is answered before any row, at its field.
    HttpReply refused = Export("/api/activity", {{"since", "2026-13-01"}, {"format", "csv"}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(ParseJson(refused.body)["error"]["field"].asString(), "since");
}

// The server's peak resident memory (VmHWM), in bytes.
long long PeakMemory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return atoll(line.c_str() + 6) * 1024;
        }
    }
    ADD_FAILURE() << "no VmHWM for " << pid;
    return 0;
}

TEST_F(ServeExport, ALargeExportStreamsInBoundedMemory)
{
    // Large enough that the allocator's own working set (jemalloc keeps
    // several megabytes of freed pages per arena until they decay) is small
    // beside the export: a body held whole would add its 55 MB.
    const int kRecords = 300000;
    WriteActivity(kRecords);
    StartServer();
    // A page first, so that the peak before counts what any request costs.
    ASSERT_EQ(Get("/api/activity", {{"limit", "1000"}}).status, 200);
    long long before = PeakMemory(server.pid);

    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(300, 0);
    httplib::Headers headers = {{"Authorization", "Bearer " + server.token}};
    size_t bytes = 0;
    size_t lines = 0;
    std::string encoding;
    httplib::Result result = client.Get(
        "/api/activity?format=jsonl", headers,
        [&](const httplib::Response &response) {
            encoding = response.get_header_value("Transfer-Encoding");
            return true;
        },
        [&](const char *data, size_t length) {
            bytes += length;
            lines += static_cast<size_t>(std::count(data, data + length, '\n'));
            return true;
        });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(encoding, "chunked");
    EXPECT_EQ(lines, static_cast<size_t>(kRecords));
    long long after = PeakMemory(server.pid);
    ASSERT_GT(bytes, 10u * 1024 * 1024);
    RecordProperty("export_bytes", std::to_string(bytes));
    RecordProperty("peak_growth_bytes", std::to_string(after - before));
    printf("export of %zu bytes; the server's peak memory grew by %lld bytes (%lld to %lld)\n",
           bytes, after - before, before, after);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory in its quarantine and
    // caches and adds its shadow, so the peak tells of it rather than of the
    // server; the normal build holds the bound.
    (void)after;
    (void)before;
#else
    EXPECT_LT(after - before, static_cast<long long>(bytes / 4));
#endif
}

// A log that cannot be read to its end after the answer's head went out
// (a rotated file cut short under the read): the connection is reset, so
// the client never takes what it got for the whole export.
TEST_F(ServeExport, AnExportCutShortIsNeverTakenForAWholeOne)
{
    // The current file is larger than what the loopback's socket buffers
    // can hold, so the read is still in it when the rotated file is cut.
    std::string path = qarnsim::live::ActivityLogPath();
    std::string older;
    for (int n = 0; n < 1000; ++n) {
        older += ActivityLine(n);
    }
    std::ofstream(path + ".1") << older;
    std::string current;
    for (int n = 1000; n < 120000; ++n) {
        current += ActivityLine(n);
    }
    std::ofstream(path) << current;
    StartServer();

    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(60, 0);
    httplib::Headers headers = {{"Authorization", "Bearer " + server.token}};
    size_t lines = 0;
    bool cut = false;
    httplib::Result result = client.Get(
        "/api/activity?format=jsonl", headers,
        [&](const char *data, size_t length) {
            if (!cut) {
                EXPECT_EQ(truncate((path + ".1").c_str(), 0), 0);
                cut = true;
            }
            lines += static_cast<size_t>(std::count(data, data + length, '\n'));
            return true;
        });
    EXPECT_TRUE(cut);
    EXPECT_FALSE(result) << "a cut export was answered as whole: " << lines << " lines";
    EXPECT_LT(lines, 120000u);
    EXPECT_NE(server.Stderr().find("the streamed answer ended before its end"), std::string::npos)
        << server.Stderr();
}

}  // namespace
