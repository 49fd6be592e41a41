// The forms of an export of the logs: which form a request gets (its format
// parameter, else its Accept field), CSV cells that a spreadsheet neither
// splits wrongly nor runs as a formula, and rows that lose no key.
#include <gtest/gtest.h>
#include <json/value.h>
#include <string>

#include "host/log_pages_export.h"
#include "tests/support/device.h"

namespace {

TEST(LogExportForm, TheParameterWinsOverAccept)
{
    struct Case {
        const char *format;  // null: no format parameter
        const char *accept;  // null: no Accept field
        bool ok;
        LogForm form;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, LogForm::kPage},
        {nullptr, "*/*", true, LogForm::kPage},
        {nullptr, "text/csv", true, LogForm::kCsv},
        {nullptr, "Application/JSONL", true, LogForm::kJsonLines},
        {nullptr, "application/x-ndjson", true, LogForm::kJsonLines},
        {nullptr, "text/html,application/xhtml+xml,*/*;q=0.8", true, LogForm::kPage},
        {nullptr, "application/json;q=0.5, text/csv", true, LogForm::kCsv},
        {nullptr, "text/csv;q=0.2, application/json", true, LogForm::kPage},
        {nullptr, "text/csv;q=0, */*", true, LogForm::kPage},
        {nullptr, "text/csv, application/jsonl", true, LogForm::kCsv},  // the first of equals
        {nullptr, "image/png", true, LogForm::kPage},
        {"csv", nullptr, true, LogForm::kCsv},
        {"jsonl", "text/csv", true, LogForm::kJsonLines},
        {"json", "text/csv", true, LogForm::kPage},
        {"CSV", nullptr, false, LogForm::kPage},
        {"xml", "text/csv", false, LogForm::kPage},
        {"", nullptr, false, LogForm::kPage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.format ? c.format : "(none)") + " / " +
                     (c.accept ? c.accept : "(none)"));
        Json::Value params(Json::objectValue);
        params["login"] = "alice";
        if (c.format) {
            params["format"] = c.format;
        }
        std::string accept = c.accept ? c.accept : "";
        LogForm form = LogForm::kPage;
        int code = 0;
        std::string message;
        ASSERT_EQ(TakeLogForm(params, c.accept ? &accept : nullptr, form, code, message), c.ok);
        if (c.ok) {
            EXPECT_EQ(form, c.form);
            // The filters go on to the query without the format.
            EXPECT_FALSE(params.isMember("format"));
            EXPECT_EQ(params["login"].asString(), "alice");
        } else {
            EXPECT_EQ(code, kHostBadFormat);
            EXPECT_NE(message.find("csv"), std::string::npos);
        }
    }
}

TEST(LogExportCsv, CellsAreQuotedAndFormulaSafe)
{
    const std::pair<const char *, const char *> cases[] = {
        {"alice", "alice"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+1", "'+1+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd"},
        {"\r=1", "\"'\r=1\""},
        {"a=1", "a=1"},  // only a first character starts a formula
        {"'quoted", "'quoted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(CsvCell(c.first), c.second);
    }
}

TEST(LogExportCsv, RowsKeepEveryKeyInTheirColumns)
{
    EXPECT_EQ(CsvRow(LogKind::kActivity, Json::Value()),
              "time,protocol,login,address,port,action,path,to,bytes,result,reason,method,"
              "session,other\r\n");
    Json::Value record = ParseJson(
        R"({"time":"2026-12-26T02:03:04.567Z","protocol":"sftp","login":"-bob","address":"::1",)"
        R"("port":40000,"action":"rename","path":"/a","to":"/b,c","bytes":0,"result":"ok",)"
        R"("session":"77","zone":"x","depth":[1,2]})");
    EXPECT_EQ(CsvRow(LogKind::kActivity, record),
              "2026-12-26T02:03:04.567Z,sftp,'-bob,::1,40000,rename,/a,\"/b,c\",0,ok,,,77,"
              "\"{\"\"depth\"\":[1,2],\"\"zone\"\":\"\"x\"\"}\"\r\n");
    Json::Value change = ParseJson(
        R"({"time":"2026-12-26T02:03:04.567Z","via":"http","address":"127.0.0.1",)"
        R"("user_agent":"curl/8","api":"QARN.Core.VizoVuvo.FTP","version":3,"method":"set",)"
        R"("result":"ok","changes":[{"field":"portnum","before":21,"after":2121}],)"
        R"("before_known":false})");
    EXPECT_EQ(CsvRow(LogKind::kChanges, change),
              "2026-12-26T02:03:04.567Z,http,127.0.0.1,curl/8,,QARN.Core.VizoVuvo.FTP,3,set,,ok,"
              "\"[{\"\"after\"\":2121,\"\"before\"\":21,\"\"field\"\":\"\"portnum\"\"}]\",,,"
              "\"{\"\"before_known\"\":false}\"\r\n");
}

}  // namespace
