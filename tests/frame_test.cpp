// The module frame: the API table, the first-wins error, the single answer
// of every request, the fallback error and the failure log.
#include <syslog.h>

#include "module/handler.h"
#include "module/table.h"
#include "sim/sim.h"
#include "tests/support/device.h"

namespace {

// One expected table entry. The rows are written out here instead of being read from gTable, so a
// changed name, version, order or handler in the table shows up as a mismatch.
struct Row {
    const char *api;
    int version;
    const char *method;
    APIHandlerFunc handler;
};

// Order matters, because the table test compares index by index. The same rows also tell
// FrameOddInput which API, version and method to call.
const Row kRows[] = {
    {"QARN.Core.VizoVuvo.FTP", 1, "get", FTPGet},
    {"QARN.Core.VizoVuvo.FTP", 1, "set", FTPSet},
    {"QARN.Core.VizoVuvo.FTP", 2, "get", FTPGetV2},
    {"QARN.Core.VizoVuvo.FTP", 2, "set", FTPSetV2},
    {"QARN.Core.VizoVuvo.FTP", 3, "get", FTPGetV3},
    {"QARN.Core.VizoVuvo.FTP", 3, "set", FTPSetV3},
    {"QARN.Core.VizoVuvo.FTP.Security", 1, "get", FTPSecurityGet},
    {"QARN.Core.VizoVuvo.FTP.Security", 1, "set", FTPSecuritySet},
    {"QARN.Core.VizoVuvo.FTP.Security", 1, "list_ftp_share", FTPSecurityShareGet},
    {"QARN.Core.VizoVuvo.FTP.ChrootUser", 2, "load", FTPChrootUserLoad},
    {"QARN.Core.VizoVuvo.FTP.ChrootUser", 2, "save", FTPChrootUserSave},
    {"QARN.Core.VizoVuvo.FTP.SFTP", 1, "get", SFTPGet},
    {"QARN.Core.VizoVuvo.FTP.SFTP", 1, "set", SFTPSet},
};
// Derived from the array, which gives 13 now. It serves as the index of the terminator and as the
// end of the range of row numbers in AllRows, so a row added above is covered by both.
const int kRowCount = sizeof(kRows) / sizeof(kRows[0]);

TEST(FrameTable, HoldsTheThirteenRowsInOrderThenTheTerminator)
{
    const APITableEntry *table = GetAPITable();
    ASSERT_EQ(table, gTable);
    // A second call has to return the same pointer, so callers share one table and get no copy of
    // their own.
    EXPECT_EQ(GetAPITable(), table);
    for (int i = 0; i < kRowCount; ++i) {
        SCOPED_TRACE(i + 1);
        // A fatal check, since a null name marks the end of the table. Going on past an early
        // terminator could read beyond the array.
        ASSERT_NE(table[i].api, nullptr);
        EXPECT_STREQ(table[i].api, kRows[i].api);
        EXPECT_EQ(table[i].version, kRows[i].version);
        EXPECT_STREQ(table[i].method, kRows[i].method);
        EXPECT_EQ(table[i].handler, kRows[i].handler);
    }
    // The entry at index 13 must be empty in all four members, so a scan that stops at a null api
    // ends right after the last row.
    EXPECT_EQ(table[kRowCount].api, nullptr);
    EXPECT_EQ(table[kRowCount].version, 0);
    EXPECT_EQ(table[kRowCount].method, nullptr);
    EXPECT_EQ(table[kRowCount].handler, nullptr);
}

// A handler whose steps are told what to do, to drive the flows directly.
class ScriptedHandler : public ServiceHandler {
public:
    using ServiceHandler::ServiceHandler;

    // Writes to the result before it can fail, which lets the tests see whether a partly filled
    // result leaks into the answer. The return value comes from pass alone, so a failure without a
    // code and a success are both easy to script.
    bool Fill(Json::Value &result)
    {
        result["partial"] = true;
        for (int code : codes) {
            SetError(code);
        }
        return pass;
    }
    // Runs the same script as Fill, with scratch in place of a result, so codes and pass steer the
    // read and the write flow alike.
    bool Check(const Json::Value &) { return Fill(scratch); }
    // Succeeds whenever it is reached; the flag tells a test whether the write flow got past
    // Check.
    bool Apply(const Json::Value &)
    {
        applied = true;
        return true;
    }
    // The name and number passed here come back as the prefix of the failure log, as in "test:11
    // Request: ...".
    void Read() { RunRead(&ScriptedHandler::Fill, "test", 11); }
    void Write()
    {
        RunWrite(&ScriptedHandler::Check, &ScriptedHandler::Apply, "test", 22);
    }

    std::vector<int> codes;
    // False by default, so a handler that is not scripted further fails without setting a code.
    bool pass = false;
    bool applied = false;
    Json::Value scratch;
};

class FrameFlow : public ::testing::Test {
protected:
    // The tests compare the whole log with an exact list, so lines left by an earlier test would
    // break them.
    void SetUp() override { ClearLogs(); }
    QARN::APIRequest request{ParseJson(R"({"a":[1,2],"b":"x"})")};
    QARN::APIResponse response;
};

TEST_F(FrameFlow, ConstructorsSetVersionAndNoPendingError)
{
    ScriptedHandler plain(&request, &response);
    ScriptedHandler third(&request, &response, 3);
    // Leaving out the third constructor argument gives version 1.
    EXPECT_EQ(plain.Version(), 1);
    EXPECT_EQ(third.Version(), 3);
    EXPECT_EQ(plain.PendingError(), 0);
}

TEST_F(FrameFlow, TheFirstErrorSetIsReported)
{
    ScriptedHandler handler(&request, &response);
    // Set in this order by Fill. 1903 comes first and has to survive 1902 and 1901.
    handler.codes = {1903, 1902, 1901};
    handler.Read();
    EXPECT_EQ(response.AnswerCount(), 1);
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(response.ErrorCode(), 1903);
    // The partly filled result is not sent.
    EXPECT_TRUE(response.Data().isNull());
}

TEST_F(FrameFlow, AFailureWithoutCodeFallsBackTo1902)
{
    ScriptedHandler handler(&request, &response);
    // With no codes and pass false, the step fails while the pending error is still 0. The
    // fallback line is logged first and the request line second, both at LOG_ERR.
    handler.Read();
    EXPECT_EQ(response.ErrorCode(), 1902);
    EXPECT_EQ(Logs(), (std::vector<std::string>{"handler:37 There is no error setup",
                                                "test:11 Request: {\"a\":[1,2],\"b\":\"x\"}\n"}));
    EXPECT_EQ(LogPriorities(), (std::vector<int>{LOG_ERR, LOG_ERR}));
}

TEST_F(FrameFlow, ReportErrorWithDataFallsBackFromItsOwnLine)
{
    ScriptedHandler handler(&request, &response);
    Json::Value data("detail");
    // Called outside RunRead and RunWrite, so the log holds the fallback line alone, without a
    // request line. The data goes out along with the fallback code.
    handler.ReportError(data);
    EXPECT_EQ(response.ErrorCode(), 1902);
    EXPECT_EQ(response.Data(), data);
    EXPECT_EQ(Logs(), std::vector<std::string>{"handler:47 There is no error setup"});
}

TEST_F(FrameFlow, ASuccessfulReadSendsTheResultAndLogsNothing)
{
    ScriptedHandler handler(&request, &response);
    handler.pass = true;
    handler.Read();
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_EQ(response.Data(), ParseJson(R"({"partial":true})"));
    EXPECT_TRUE(Logs().empty());
}

TEST_F(FrameFlow, AWriteStopsAtTheFirstFailingStep)
{
    ScriptedHandler handler(&request, &response);
    handler.codes = {1901};
    // Check sets 1901 and returns false, so Apply must not run. The logged number is the 22 that
    // Write passes.
    handler.Write();
    EXPECT_FALSE(handler.applied);
    EXPECT_EQ(response.AnswerCount(), 1);
    EXPECT_EQ(response.ErrorCode(), 1901);
    EXPECT_EQ(Logs(), std::vector<std::string>{"test:22 Request: {\"a\":[1,2],\"b\":\"x\"}\n"});
}

TEST_F(FrameFlow, ASuccessfulWriteAnswersNullNotAnEmptyObject)
{
    ScriptedHandler handler(&request, &response);
    handler.pass = true;
    // Check has put "partial" into scratch by now, but a write sends no result, so the answer's
    // data stays null.
    handler.Write();
    EXPECT_TRUE(handler.applied);
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_EQ(response.Data().type(), Json::nullValue);
}

// Every row answers every parameter value exactly once, with one of the
// module's codes when it fails, and nothing crashes or leaks on the way.
class FrameOddInput : public DeviceTest,
                      public ::testing::WithParamInterface<std::tuple<int, const char *>> {};

TEST_P(FrameOddInput, EveryRowAnswersExactlyOnce)
{
    // The first parameter is an index into kRows and the second the request text. 13 rows with 10
    // texts give 130 cases.
    const Row &row = kRows[std::get<0>(GetParam())];
    Answer answer = Call(row.api, row.version, row.method, std::get<1>(GetParam()));
    EXPECT_EQ(answer.answers, 1);
    // Odd input may still succeed, for instance when a handler does not use the parameters. Just
    // the failures are held to the list of codes and to null data.
    if (!answer.success) {
        EXPECT_TRUE(answer.code == 1901 || answer.code == 1902 || answer.code == 1903 ||
                    answer.code == 1904 || answer.code == 1905 || answer.code == 1951)
            << answer.code;
        EXPECT_TRUE(answer.data.isNull());
    }
}

// The texts go from values that are empty or no object, through known keys with null or the wrong
// type, to numbers out of range. For example, 4294967296 is 2 to the power of 32 and would become
// 0 if cut to 32 bits, and -2147483649 is one below the smallest 32-bit integer.
const char *const kOddParams[] = {
    "{}",
    "null",
    "[]",
    "[{\"enable\":true}]",
    "\"text\"",
    "-7",
    R"({"enable":null,"enable_ftp":null,"enable_ftps":null,"rules":null})",
    R"({"enable":"yes","enable_ftp":1,"enable_ftps":"no","portnum":"21","rules":"x",
        "anonymous":1,"user_chroot":"true","anonymous_chroot_share":7})",
    R"({"enable":true,"enable_ftp":true,"enable_ftps":true,"portnum":99999999999,
        "timeout":1e300,"maxuploadrate":-2147483649,"utf8_mode":4294967296,"use_utf8":[],
        "enable_utf8":{},"custom_port_range":true,"custom_port":":::","ext_ip":{"a":1},
        "rules":[1,null,[],{"name":5,"type":[],"path":{}}]})",
    R"({"enable":false,"enable_ftp":false,"enable_ftps":false,"portnum":-1,
        "custom_port_range":true,"custom_port":"99999999999:-99999999999",
        "anonymous_chroot":true,"anonymous_chroot_share":"",
        "rules":[{"name":"","type":"","path":""}]})",
};

INSTANTIATE_TEST_SUITE_P(AllRows, FrameOddInput,
                         ::testing::Combine(::testing::Range(0, kRowCount),
                                            ::testing::ValuesIn(kOddParams)));

class FrameFailureLog : public DeviceTest {};

TEST_F(FrameFailureLog, AFailedWriteLogsTheRequestAfterTheStepLine)
{
    qarnsim::FailCall("QARNSFTPConfigSet");
    // The keys are sent with portnum first but logged with enable first, because a JsonCpp object
    // keeps its members sorted by name.
    Answer answer = Call(kSftpApi, 1, "set", R"({"portnum":2222,"enable":true})");
    EXPECT_EQ(answer.code, 1902);
    EXPECT_EQ(Logs(), (std::vector<std::string>{
                          "sftp:120 Failed to set SFTP config.",
                          "sftp:205 Request: {\"enable\":true,\"portnum\":2222}\n"}));
}

TEST_F(FrameFailureLog, AFailedReadLogsTheParametersItNeverUsed)
{
    qarnsim::FailCall("QARNSFTPConfigGet");
    // The read has no use for this member, yet it has to appear in the request line, which prints
    // the parameters as they were received.
    Answer answer = Call(kSftpApi, 1, "get", R"({"unused":[true]})");
    EXPECT_EQ(answer.code, 1902);
    EXPECT_TRUE(answer.data.isNull());
    EXPECT_EQ(Logs(), (std::vector<std::string>{"sftp:29 Failed to get SFTP config.",
                                                "sftp:190 Request: {\"unused\":[true]}\n"}));
}

}  // namespace
