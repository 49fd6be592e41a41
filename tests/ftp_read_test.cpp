// "get" of the FTP settings API in its three versions, and the version that
// each of the six FTP entry functions gives its handler.
#include <string>
#include <vector>

#include "tests/ftp_fixture.h"

namespace {

// Changes the simulated store, calls "get" and compares the JSON answer, the log or the journal of
// platform calls. Parameterised suites cover what depends on a combination: the UTF-8 key by
// version, the passive range by its stored ends, and the failure answer by the call that fails.
// Store changes must come before Get, since the answer is built from what the store holds at that
// moment. The order of these keys matters: version v owns entry v - 1, so version 3 owns
// "utf8_mode".
const char *const kUtf8Keys[] = {"enable_utf8", "use_utf8", "utf8_mode"};

// The UTF-8 key that a version reads and answers.
std::string OwnUtf8Key(int version) { return kUtf8Keys[version - 1]; }

using FtpReadTest = FtpTest;

}  // namespace

// Each entry function of rows 1-6 of the table builds its handler with its
// own version: "get" answers that version's UTF-8 key alone, and "set" looks
// at that key alone (a bad value of another version's key passes).
class FtpEntryVersionTest : public FtpTest, public ::testing::WithParamInterface<int> {};

TEST_P(FtpEntryVersionTest, GetAnswersOnlyTheVersionsUtf8Key)
{
    int version = GetParam();
    Answer answer = Get(version);
    ASSERT_TRUE(answer.success);
    for (const char *key : kUtf8Keys) {
        // One side is a std::string, so the texts are compared and not the pointers. For version 2
        // the right side is true for "use_utf8" alone, which demands that key and forbids the
        // other two.
        EXPECT_EQ(answer.data.isMember(key), key == OwnUtf8Key(version)) << key;
    }
}

TEST_P(FtpEntryVersionTest, SetLooksOnlyAtTheVersionsUtf8Key)
{
    int version = GetParam();
    for (const char *key : kUtf8Keys) {
        // For "use_utf8" this gives {"enable_ftp":true,"enable_ftps":false,"use_utf8":"bad"}. A
        // text is the wrong type for all three keys, so one value serves every version.
        std::string params =
            std::string(R"({"enable_ftp":true,"enable_ftps":false,")") + key + R"(":"bad"})";
        Answer answer = Set(version, params);
        if (key == OwnUtf8Key(version)) {
            EXPECT_EQ(answer.code, 1901) << key;
        } else {
            EXPECT_TRUE(answer.success) << key;
        }
    }
}

// A further version needs its own entry in kUtf8Keys first, because OwnUtf8Key indexes the array
// without a bounds check.
INSTANTIATE_TEST_SUITE_P(FtpVersions, FtpEntryVersionTest, ::testing::Values(1, 2, 3));

// Comparing the whole object makes a missing key, an extra key or a changed JSON type fail.
// Without a custom range, "custom_port" shows the default passive range, and utf8_mode 1 means
// supported but not forced.
TEST_F(FtpReadTest, GetVersion3AnswersEverySetting)
{
    Answer answer = Get(3);
    ASSERT_EQ(answer.answers, 1);
    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data, ParseJson(R"({
        "enable_ftp": true, "enable_ftps": false, "timeout": 300, "portnum": 21,
        "custom_port_range": false, "custom_port": "55536:55899", "use_ext_ip": false,
        "ext_ip": "", "utf8_mode": 1, "enable_fxp": false, "enable_ascii": false,
        "enable_fips": false, "enable_flow_ctrl": false, "maxuploadrate": 0,
        "maxdownloadrate": 0, "max_conn_per_ip": 10})"));
}

// The journal keeps the order of calls, so its first line proves that the record is read first,
// and the count proves that it is not read again.
TEST_F(FtpReadTest, GetReadsTheRecordOnceBeforeAnythingElse)
{
    ASSERT_TRUE(Get(3).success);
    std::vector<std::string> journal = Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front(), "QARNFTPConfGet");
    EXPECT_EQ(JournalOf("QARNFTPConfGet").size(), 1u);
}

TEST_F(FtpReadTest, GetTakesTheSwitchesFromTheServiceControl)
{
    // The record says plain FTP; the run keys say FTPS only.
    SetService("ftpd.runkey", "2");
    // Run key "1" means on and "2" means off, so the answer must be the reverse of the seeded
    // switches.
    SetService("ftpd-ssl.runkey", "1");
    Answer answer = Get(1);
    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data["enable_ftp"], false);
    EXPECT_EQ(answer.data["enable_ftps"], true);
}

TEST_F(FtpReadTest, GetReportsStoredValuesOfEveryKind)
{
    SetConf("portnum", "2121");
    SetConf("use_ext_ip", "1");
    SetConf("enable_fxp", "1");
    SetConf("enable_flow_ctrl", "1");
    SetConf("maxuploadrate", "300");
    // A negative rate is reported as stored, unlike a negative connection limit, which the next
    // test expects as 0.
    SetConf("maxdownloadrate", "-2");
    SetConf("timeout", "42");
    SetConf("ascii", "1");
    SetConf("fips", "1");
    // The external address is kept in a different file from the other settings, so SetConf cannot
    // set it.
    SetStoreValue("/etc/qarninfo.conf", "ftp_ext_ip", "203.0.113.9");
    Answer answer = Get(1);
    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data["portnum"], 2121);
    EXPECT_EQ(answer.data["use_ext_ip"], true);
    EXPECT_EQ(answer.data["ext_ip"], "203.0.113.9");
    EXPECT_EQ(answer.data["enable_fxp"], true);
    EXPECT_EQ(answer.data["enable_flow_ctrl"], true);
    EXPECT_EQ(answer.data["maxuploadrate"], 300);
    EXPECT_EQ(answer.data["maxdownloadrate"], -2);
    EXPECT_EQ(answer.data["timeout"], 42);
    EXPECT_EQ(answer.data["enable_ascii"], true);
    EXPECT_EQ(answer.data["enable_fips"], true);
}

TEST_F(FtpReadTest, GetReportsANegativeConnectionLimitAsZero)
{
    SetConf("max_conn_per_ip", "-1");
    Answer answer = Get(3);
    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data["max_conn_per_ip"], 0);
}

// The UTF-8 answer of each version from the record's support switch and the
// store's forced switch.
struct Utf8ReadCase {
    int version;
    const char *support;  // record enable_utf8
    const char *forced;   // store use_utf8
    const char *answer;   // the version's key and value, as JSON
};

class FtpUtf8ReadTest : public FtpTest, public ::testing::WithParamInterface<Utf8ReadCase> {};

TEST_P(FtpUtf8ReadTest, AnswersTheVersionsView)
{
    const Utf8ReadCase &c = GetParam();
    SetConf("enable_utf8", c.support);
    SetConf("use_utf8", c.forced);
    Answer answer = Get(c.version);
    ASSERT_TRUE(answer.success);
    Json::Value expected = ParseJson(c.answer);
    // Takes the key from the expected JSON, so each case must hold exactly one key there.
    std::string key = expected.getMemberNames().front();
    EXPECT_EQ(answer.data[key], expected[key]);
}

// Version 1 follows the support switch and version 2 the forced one, each ignoring the other.
// Version 3 combines them: no support gives 0 even when forced is "1", support alone gives 1, and
// both give 2.
INSTANTIATE_TEST_SUITE_P(FtpMatrix, FtpUtf8ReadTest,
                         ::testing::Values(Utf8ReadCase{1, "1", "1", R"({"enable_utf8":true})"},
                                           Utf8ReadCase{1, "0", "1", R"({"enable_utf8":false})"},
                                           Utf8ReadCase{2, "0", "1", R"({"use_utf8":true})"},
                                           Utf8ReadCase{2, "1", "0", R"({"use_utf8":false})"},
                                           Utf8ReadCase{3, "0", "1", R"({"utf8_mode":0})"},
                                           Utf8ReadCase{3, "1", "0", R"({"utf8_mode":1})"},
                                           Utf8ReadCase{3, "1", "1", R"({"utf8_mode":2})"}));

// Version 1 answers from the support switch alone, and version 3 without support answers 0
// whatever the forced switch holds. Neither needs the extra call.
TEST_F(FtpReadTest, GetAsksForTheForcedSwitchOnlyWhereItIsNeeded)
{
    ASSERT_TRUE(Get(1).success);
    EXPECT_TRUE(JournalOf("QARNFTPUseUTF8Get").empty());
    SetConf("enable_utf8", "0");
    qarnsim::ClearJournal();
    ASSERT_TRUE(Get(3).success);
    EXPECT_TRUE(JournalOf("QARNFTPUseUTF8Get").empty());
}

struct PassiveReadCase {
    const char *min;
    const char *max;
    bool custom;
    const char *range;
};

class FtpPassiveReadTest : public FtpTest, public ::testing::WithParamInterface<PassiveReadCase> {};

TEST_P(FtpPassiveReadTest, AnswersTheRangeInForce)
{
    const PassiveReadCase &c = GetParam();
    SetConf("custom_port_min", c.min);
    SetConf("custom_port_max", c.max);
    // Differs from the seeded 55536:55899, so the default range in the answer must have been read
    // from the store.
    SetConf("passive_port_min", "60000");
    SetConf("passive_port_max", "60010");
    Answer answer = Get(3);
    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data["custom_port_range"], c.custom);
    EXPECT_EQ(answer.data["custom_port"], c.range);
}

// A custom range counts only when both ends are non-zero. With 50000 and 0 the answer falls back
// to 60000:60010 and reports no custom range.
INSTANTIATE_TEST_SUITE_P(FtpRanges, FtpPassiveReadTest,
                         ::testing::Values(PassiveReadCase{"50000", "50100", true, "50000:50100"},
                                           PassiveReadCase{"50000", "0", false, "60000:60010"},
                                           PassiveReadCase{"0", "50100", false, "60000:60010"},
                                           PassiveReadCase{"0", "0", false, "60000:60010"}));

// A failing read answers 1902 alone, with the step's line and the request.
struct ReadFailureCase {
    const char *call;
    // Lines in the order they are logged, without the closing request line, which the test
    // appends.
    std::vector<std::string> logs;
};

class FtpReadFailureTest : public FtpTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(FtpReadFailureTest, AnswersOperationFailed)
{
    const ReadFailureCase &c = GetParam();
    qarnsim::FailCall(c.call);
    Answer answer = Get(3);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, 1902);
    // A failure must not hand out the settings collected before it.
    EXPECT_TRUE(answer.data.isNull());
    std::vector<std::string> expected = c.logs;
    expected.push_back("ftp:697 Request: {}\n");
    EXPECT_EQ(Logs(), expected);
}

// The external address case expects two lines: the failing read logs first, then the step that
// called it.
INSTANTIATE_TEST_SUITE_P(
    FtpFailures, FtpReadFailureTest,
    ::testing::Values(ReadFailureCase{"QARNFTPConfGet", {"ftp:71 Failed to get FTP config."}},
                      ReadFailureCase{"VEXLCFileGetKeyValue",
                                      {"ftp:171 Failed to VEXLCFileGetKeyValue.",
                                       "ftp:96 Failed to get FTP external IP setting."}},
                      ReadFailureCase{"QARNFTPFIPSEnabledGet",
                                      {"ftp:122 Failed to get FTP FIPS Enabled setting"}}));
