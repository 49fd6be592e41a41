// Applying an FTP "set": what is written, when, and what a failure part-way
// leaves behind.
#include <string>
#include <vector>

#include "handlers/ftp.h"
#include "tests/ftp_fixture.h"

namespace {

// Every key of version 3 at the seeded value.
const char kSeededV3[] = R"({"enable_ftp":true,"enable_ftps":false,"timeout":300,"portnum":21,
    "custom_port_range":false,"custom_port":"55536:55899","use_ext_ip":false,"utf8_mode":1,
    "enable_fxp":false,"enable_fips":false,"enable_ascii":false,"enable_flow_ctrl":false,
    "maxuploadrate":0,"maxdownloadrate":0,"max_conn_per_ip":10})";

using FtpApplyTest = FtpTest;

}  // namespace

TEST_F(FtpApplyTest, UnchangedSettingsWriteNothing)
{
    // The file is compared as a whole in addition to the journal, so a rewrite that bypassed the
    // recorded calls would be noticed too.
    std::string before = ReadDeviceFile("/etc/ftp.conf");
    Answer answer = Set(3, kSeededV3);
    EXPECT_TRUE(answer.success);
    EXPECT_TRUE(answer.data.isNull());
    EXPECT_EQ(WriteCalls(), std::vector<std::string>{});
    EXPECT_EQ(ReadDeviceFile("/etc/ftp.conf"), before);
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

TEST_F(FtpApplyTest, AnEqualExtIpStillCountsAsAChange)
{
    // Stores the very address that the request will carry. The information file then needs no
    // write, but the presence of ext_ip is enough to write the record and restart the services. No
    // port changes, so the firewall is left alone, and no event is logged.
    SetStoreValue("/etc/qarninfo.conf", "ftp_ext_ip", "203.0.113.9");
    Json::Value params = ParseJson(kSeededV3);
    params["ext_ip"] = "203.0.113.9";
    ASSERT_TRUE(CallWith(kFtpApi, 3, "set", params).success);
    EXPECT_TRUE(JournalOf("VEXLCINFOSetKeyValue").empty());
    EXPECT_EQ(JournalOf("QARNFTPConfSet").size(), 1u);
    EXPECT_EQ(JournalOf("VEXLServicectlStop").size(), 3u);
    EXPECT_TRUE(JournalOf("QARNFwRuleHup").empty());
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

TEST_F(FtpApplyTest, ANewExtIpIsStoredAndReadBack)
{
    // The external address is kept apart from the FTP record, so it is checked both in its own
    // store and through a later get.
    ASSERT_TRUE(Set(3, R"({"enable_ftp":true,"enable_ftps":false,"ext_ip":"198.51.100.7"})").success);
    EXPECT_EQ(ExtIp(), "198.51.100.7");
    EXPECT_EQ(Get(3).data["ext_ip"], "198.51.100.7");
}

TEST_F(FtpApplyTest, AnExtIpWithALineBreakIsRefusedByTheInformationFile)
{
    // Taken before the set, so that the comparison below proves the refused value left no trace in
    // the file.
    std::string before = ReadDeviceFile("/etc/qarninfo.conf");
    // The raw string holds a backslash and an n, which the JSON parser turns into a real line
    // break. Written as it is, the value would add a line "x=y" to a file of keys and values. The
    // refusal comes before the record is written, hence no QARNFTPConfSet.
    Answer answer =
        Set(3, R"({"enable_ftp":true,"enable_ftps":false,"ext_ip":"1.2.3.4\nx=y"})");
    EXPECT_EQ(answer.code, 1902);
    EXPECT_TRUE(Logged("ftp:441 Failed to set FTP external IP"));
    EXPECT_EQ(ReadDeviceFile("/etc/qarninfo.conf"), before);
    EXPECT_TRUE(JournalOf("QARNFTPConfSet").empty());
}

TEST_F(FtpApplyTest, GetShowsWhatSetStored)
{
    // Each key shared with kSeededV3 gets a value other than the seeded one, so a key that set
    // ignores or get fails to read cannot pass by chance.
    ASSERT_TRUE(Set(3, R"({"enable_ftp":false,"enable_ftps":true,"timeout":600,"portnum":2121,
        "custom_port_range":true,"custom_port":"50000:50100","use_ext_ip":true,
        "ext_ip":"198.51.100.7","utf8_mode":2,"enable_fxp":true,"enable_fips":true,
        "enable_ascii":true,"enable_flow_ctrl":true,"maxuploadrate":300,"maxdownloadrate":200,
        "max_conn_per_ip":0})")
                    .success);
    Answer answer = Get(3);
    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data, ParseJson(R"({"enable_ftp":false,"enable_ftps":true,"timeout":600,
        "portnum":2121,"custom_port_range":true,"custom_port":"50000:50100","use_ext_ip":true,
        "ext_ip":"198.51.100.7","utf8_mode":2,"enable_fxp":true,"enable_fips":true,
        "enable_ascii":true,"enable_flow_ctrl":true,"maxuploadrate":300,"maxdownloadrate":200,
        "max_conn_per_ip":0})"));
}

TEST_F(FtpApplyTest, FieldsOfOthersTravelThroughUnchanged)
{
    // None of the fields set from here to user_chroot is named in the request below. They must
    // come through the read, change and write of the whole record as they were.
    SetConf("welcome_banner", "Hello there");
    SetConf("max_clients", "7");
    SetConf("anonymous", "1");
    SetConf("anonymous_chroot", "1");
    SetConf("anonymous_chroot_share", "public");
    SetConf("user_chroot", "1");
    SetConf("enabled_services", "5");  // a bit the module does not know
    ASSERT_TRUE(Set(3, R"({"enable_ftp":true,"enable_ftps":true,"portnum":2121,"maxuploadrate":9})")
                    .success);
    EXPECT_EQ(Conf("welcome_banner"), "Hello there");
    EXPECT_EQ(Conf("max_clients"), "7");
    EXPECT_EQ(Conf("anonymous"), "1");
    EXPECT_EQ(Conf("anonymous_chroot"), "1");
    EXPECT_EQ(Conf("anonymous_chroot_share"), "public");
    EXPECT_EQ(Conf("user_chroot"), "1");
    // The stored 5 is binary 101. Switching on plain FTP (1) and FTPS (2) sets the two low bits
    // and keeps the 4, which gives 7.
    EXPECT_EQ(Conf("enabled_services"), "7");
    EXPECT_EQ(Conf("portnum"), "2121");
}

// Which changes reload the firewall: only those of a port.
struct ReloadCase {
    // Becomes the suffix of the test's name, so it must be unique within the list and made of
    // letters and digits.
    const char *name;
    const char *params;
    bool reload;
};

class FtpReloadTest : public FtpTest, public ::testing::WithParamInterface<ReloadCase> {};

// The rate case is the counterpart to the two port cases: it restarts the services just as they
// do, but must leave the firewall log empty.
TEST_P(FtpReloadTest, SwitchesServicesAndReloadsOnlyForPorts)
{
    const ReloadCase &c = GetParam();
    ASSERT_TRUE(Set(3, c.params).success);
    EXPECT_EQ(qarnsim::FirewallLog().size(), c.reload ? 1u : 0u);
    EXPECT_EQ(qarnsim::ServiceActionLog().size(), 3u);  // two stops, one start
}

INSTANTIATE_TEST_SUITE_P(
    FtpChanges, FtpReloadTest,
    ::testing::Values(
        ReloadCase{"Rate", R"({"enable_ftp":true,"enable_ftps":false,"maxuploadrate":300})", false},
        ReloadCase{"Port", R"({"enable_ftp":true,"enable_ftps":false,"portnum":2121})", true},
        ReloadCase{"Range", R"({"enable_ftp":true,"enable_ftps":false,"custom_port_range":true,
            "custom_port":"50000:50100"})", true}),
    [](const ::testing::TestParamInfo<ReloadCase> &info) { return std::string(info.param.name); });

TEST_F(FtpApplyTest, ANewControlPortMovesTheRegistryEntry)
{
    // Moves the server from 21 to 2121. The two sets that follow depend on it: one asks for the
    // port the server now holds, the other for the one it gave up.
    ASSERT_TRUE(Set(3, R"({"enable_ftp":true,"enable_ftps":false,"portnum":2121})").success);
    EXPECT_EQ(Conf("portnum"), "2121");
    // Port 21 is free now; 2121 is the FTP server's own.
    EXPECT_TRUE(Set(1, R"({"enable_ftp":true,"enable_ftps":false,"portnum":2121})").success);
    EXPECT_TRUE(Set(1, R"({"enable_ftp":true,"enable_ftps":false,"portnum":21})").success);
}

// The custom passive range over a stored one.
struct RangeCase {
    const char *name;
    // The stored bounds are text because SetConf writes them straight into the configuration. "0"
    // stands for a bound that is not set.
    const char *storedMin;
    const char *storedMax;
    const char *request;  // custom_port_range and custom_port members
    const char *min;
    const char *max;
    // Covers two effects at once: a changed range means one record write and one firewall reload,
    // an unchanged one neither.
    bool changed;
};

class FtpRangeApplyTest : public FtpTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(FtpRangeApplyTest, StoresTheRangeAndReloadsWhenItChanged)
{
    const RangeCase &c = GetParam();
    SetConf("custom_port_min", c.storedMin);
    SetConf("custom_port_max", c.storedMax);
    // The case's members are pasted into the object after two fixed keys that keep the seeded
    // services, so the range is the one thing that can differ.
    ASSERT_TRUE(Set(3, std::string(R"({"enable_ftp":true,"enable_ftps":false,)") + c.request + "}")
                    .success);
    EXPECT_EQ(Conf("custom_port_min"), c.min);
    EXPECT_EQ(Conf("custom_port_max"), c.max);
    EXPECT_EQ(JournalOf("QARNFTPConfSet").size(), c.changed ? 1u : 0u);
    EXPECT_EQ(qarnsim::FirewallLog().size(), c.changed ? 1u : 0u);
}

// Switching the range off clears a full stored range, 50000 and 50100, to 0 and 0. A half-stored
// one, 50000 and 0, already counts as no custom range, so it stays as it is and nothing is
// written.
INSTANTIATE_TEST_SUITE_P(
    FtpRanges, FtpRangeApplyTest,
    ::testing::Values(
        RangeCase{"OffOverStored", "50000", "50100", R"("custom_port_range":false)", "0", "0", true},
        RangeCase{"OffOverHalfStored", "50000", "0", R"("custom_port_range":false)", "50000", "0",
                  false},
        RangeCase{"SameAsStored", "50000", "50100",
                  R"("custom_port_range":true,"custom_port":"50000:50100")", "50000", "50100", false},
        RangeCase{"New", "0", "0", R"("custom_port_range":true,"custom_port":"50000:50100")",
                  "50000", "50100", true},
        RangeCase{"OtherRange", "50000", "50100",
                  R"("custom_port_range":true,"custom_port":"50000:50200")", "50000", "50200",
                  true}),
    [](const ::testing::TestParamInfo<RangeCase> &info) { return std::string(info.param.name); });

// The port check refuses a one-number range on this device (0..50000 holds
// other services' ports), so the step is called on its own here.
TEST_F(FtpApplyTest, ACustomPortWithOneNumberGivesALastPortOfZero)
{
    // The request can stay empty, since the step gets its parameters as an argument.
    QARN::APIRequest request{Json::Value(Json::objectValue)};
    QARN::APIResponse response;
    FTPServiceHandler handler(&request, &response, 3);
    // Both records start from zero. The first port going from 0 to 50000 is therefore a change by
    // itself, even though the last port remains 0.
    QARN_FTP_CONF oldConf = {};
    QARN_FTP_CONF newConf = oldConf;
    // Starts as false, so the true expected below can come from the step alone.
    bool portChanged = false;
    handler.SetCustomPortConf(ParseJson(R"({"custom_port_range":true,"custom_port":"50000"})"),
                              oldConf, newConf, portChanged);
    EXPECT_EQ(newConf.custom_port_min, 50000);
    EXPECT_EQ(newConf.custom_port_max, 0);
    EXPECT_TRUE(portChanged);
}

// The UTF-8 switches of each version: the record's support switch and the
// store's forced switch, before and after.
struct Utf8ApplyCase {
    const char *name;
    int version;
    // The support switch is enable_utf8 in the record and the forced switch is use_utf8. They are
    // stored separately, so a case can start from a state such as forced without support.
    const char *support;
    const char *forced;
    const char *request;  // the version's key and value
    const char *newSupport;
    const char *newForced;
    const char *refusal;  // the refusal's log line, or ""
};

class FtpUtf8ApplyTest : public FtpTest, public ::testing::WithParamInterface<Utf8ApplyCase> {};

TEST_P(FtpUtf8ApplyTest, SetsTheSwitchesOrRefuses)
{
    const Utf8ApplyCase &c = GetParam();
    // Both switches are set before the request, so the outcome depends on the case and not on the
    // seeded UTF-8 state.
    SetConf("enable_utf8", c.support);
    SetConf("use_utf8", c.forced);
    // The added download rate gives each case a change to store, which shows that a refusal skips
    // the UTF-8 step and not the rest of the set.
    Answer answer = Set(c.version, std::string(R"({"enable_ftp":true,"enable_ftps":false,)") +
                                       c.request + R"(,"maxdownloadrate":5})");
    // A refused UTF-8 change is logged but is no error, so the caller still gets a success.
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(Conf("enable_utf8"), c.newSupport);
    EXPECT_EQ(Conf("use_utf8"), c.newForced);
    EXPECT_EQ(Conf("maxdownloadrate"), "5");  // the other keys are applied
    EXPECT_EQ(Logged(c.refusal), *c.refusal != '\0');
    // The forced switch is read once per set, in all three versions and also when the change is
    // refused.
    EXPECT_EQ(JournalOf("QARNFTPUseUTF8Get").size(), 1u);
}

// Version 1 changes the support switch and version 2 the forced one, and each is refused if it
// would leave UTF-8 forced but unsupported. Version 3 sets both from one number: 0 gives 0 and 0,
// 1 gives 1 and 0, 2 gives 1 and 1. That is why V3OffFromForced succeeds where V1OffWhileForced is
// refused.
INSTANTIATE_TEST_SUITE_P(
    FtpUtf8, FtpUtf8ApplyTest,
    ::testing::Values(
        Utf8ApplyCase{"V1Off", 1, "1", "0", R"("enable_utf8":false)", "0", "0", ""},
        Utf8ApplyCase{"V1On", 1, "0", "0", R"("enable_utf8":true)", "1", "0", ""},
        Utf8ApplyCase{"V1OffWhileForced", 1, "1", "1", R"("enable_utf8":false)", "1", "1",
                      "ftp:490 Cannot set ftpsupportutf8='no' when ftp_use_utf8='yes'."},
        Utf8ApplyCase{"V2Force", 2, "1", "0", R"("use_utf8":true)", "1", "1", ""},
        Utf8ApplyCase{"V2ForceWithoutSupport", 2, "0", "0", R"("use_utf8":true)", "0", "0",
                      "ftp:476 Cannot set ftp_use_utf8='yes' when ftpsupportutf8='no'."},
        Utf8ApplyCase{"V2Unforce", 2, "1", "1", R"("use_utf8":false)", "1", "0", ""},
        Utf8ApplyCase{"V2UnforceWithoutSupport", 2, "0", "1", R"("use_utf8":false)", "0", "0", ""},
        Utf8ApplyCase{"V3ForceFromOff", 3, "0", "0", R"("utf8_mode":2)", "1", "1", ""},
        Utf8ApplyCase{"V3OffFromForced", 3, "1", "1", R"("utf8_mode":0)", "0", "0", ""},
        Utf8ApplyCase{"V3OnFromForced", 3, "1", "1", R"("utf8_mode":1)", "1", "0", ""},
        Utf8ApplyCase{"V3OnFromOffForced", 3, "0", "1", R"("utf8_mode":1)", "1", "0", ""}),
    [](const ::testing::TestParamInfo<Utf8ApplyCase> &info) { return std::string(info.param.name); });

TEST_F(FtpApplyTest, ARefusedUtf8ChangeAloneChangesNothing)
{
    // With the forced switch on, switching support off is refused. No other key differs from the
    // stored values, so there is nothing left to write and the set still succeeds.
    SetConf("use_utf8", "1");
    ASSERT_TRUE(Set(1, R"({"enable_ftp":true,"enable_ftps":false,"enable_utf8":false})").success);
    EXPECT_EQ(WriteCalls(), std::vector<std::string>{});
}

TEST_F(FtpApplyTest, SwitchingEverythingOffStopsAllAndLogsOnlyTheSwitchOff)
{
    // 3 means that plain FTP and FTPS are both on, so this set really switches the whole service
    // off.
    SetConf("enabled_services", "3");
    ASSERT_TRUE(Set(3, R"({"enable_ftp":false,"enable_ftps":false,"portnum":2121,
        "maxuploadrate":300})")
                    .success);
    EXPECT_EQ(Conf("enabled_services"), "0");
    // The new port and upload rate are part of the same request, yet they add no entries: the
    // switch-off replaces the list of changes.
    EXPECT_EQ(qarnsim::EventLog(), std::vector<std::string>{R"(0x11B00006 "" "" "" "")"});
    EXPECT_TRUE(JournalOf("VEXLServicectlStart").empty());
    Answer answer = Get(3);
    EXPECT_EQ(answer.data["enable_ftp"], false);
    EXPECT_EQ(answer.data["enable_ftps"], false);
}

TEST_F(FtpApplyTest, AFailingFirewallReloadIsOnlyLogged)
{
    // The reload follows the record write, and its failure does not end the flow: the set succeeds
    // and the port change still reaches the event log.
    qarnsim::FailCall("QARNFwRuleHup");
    ASSERT_TRUE(Set(3, R"({"enable_ftp":true,"enable_ftps":false,"portnum":2121})").success);
    EXPECT_TRUE(Logged("ftp:563 Failed to reload firewall rules."));
    EXPECT_EQ(qarnsim::EventLog(), std::vector<std::string>{R"(0x11B00012 "21" "2121" "" "")"});
}

// A failing platform call part-way: error 1902, the step's line, no event,
// the stored record unchanged, and the single settings written before the
// failure still stored.
struct ApplyFailureCase {
    const char *call;
    int version;
    // The lines of the failing step, innermost first. The request line that ends the log is left
    // out here and checked separately.
    std::vector<std::string> logs;
    // From here to ascii, the values expected in the stores after the failure. They follow the
    // order in which the steps write, so the first value that is still the seeded one shows where
    // the set stopped.
    const char *timeout;
    const char *extIp;
    const char *forced;
    const char *fips;
    const char *ascii;
};

class FtpApplyFailureTest : public FtpTest,
                            public ::testing::WithParamInterface<ApplyFailureCase> {};

TEST_P(FtpApplyFailureTest, LeavesWhatWasWrittenBefore)
{
    const ApplyFailureCase &c = GetParam();
    // Version 2 has no utf8_mode, so each version asks for forced UTF-8 by its own key. The
    // expected forced value then means the same in both.
    std::string utf8 = c.version == 3 ? R"("utf8_mode":2)" : R"("use_utf8":true)";
    std::string params = R"({"enable_ftp":true,"enable_ftps":true,"timeout":600,
        "ext_ip":"198.51.100.7",)" + utf8 + R"(,"enable_fips":true,"enable_ascii":true,
        "maxuploadrate":300})";
    qarnsim::FailCall(c.call);
    Answer answer = Set(c.version, params);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_EQ(answer.code, 1902);
    std::vector<std::string> logs = Logs();
    // One more than the step lines, for the request line. The check is fatal because the loop
    // below indexes logs by the expected count.
    ASSERT_EQ(logs.size(), c.logs.size() + 1);
    for (size_t i = 0; i < c.logs.size(); ++i) {
        EXPECT_EQ(logs[i], c.logs[i]);
    }
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // the prefix. The logged parameters are not compared.
    EXPECT_EQ(logs.back().rfind("ftp:712 Request: {", 0), 0u);
    EXPECT_EQ(Conf("timeout"), c.timeout);
    EXPECT_EQ(ExtIp(), c.extIp);
    EXPECT_EQ(Conf("use_utf8"), c.forced);
    EXPECT_EQ(Conf("fips"), c.fips);
    EXPECT_EQ(Conf("ascii"), c.ascii);
    // The upload rate belongs to the record, which is written as a whole in the last step. It
    // stays 0 although the request asks for 300, and the services word below stays 1 although FTPS
    // was requested.
    EXPECT_EQ(Conf("maxuploadrate"), "0");
    EXPECT_EQ(Conf("enabled_services"), "1");
    // Switching services comes after the record write, so a failure up to and including that write
    // must leave the running services alone.
    EXPECT_TRUE(SwitchCalls().empty());
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

// The rows follow the order of the steps: record read, timeout, external address, UTF-8, FIPS,
// ASCII, record write. A failing address write, for instance, leaves the timeout at 600 but the
// address empty and the later switches at 0. The failing key read has two lines because both the
// reader and its caller log it. In the last row all five single settings are stored and the record
// is not.
INSTANTIATE_TEST_SUITE_P(
    FtpFailures, FtpApplyFailureTest,
    ::testing::Values(
        ApplyFailureCase{"QARNFTPConfGet", 3, {"ftp:380 Failed to get FTP config."}, "300", "",
                         "0", "0", "0"},
        ApplyFailureCase{"QARNFTPTimeOutSet", 3, {"ftp:403 Failed to set FTP timeout."}, "300", "",
                         "0", "0", "0"},
        ApplyFailureCase{"VEXLCFileGetKeyValue",
                         3,
                         {"ftp:171 Failed to VEXLCFileGetKeyValue.",
                          "ftp:434 Failed to get FTP external IP setting."},
                         "600", "", "0", "0", "0"},
        ApplyFailureCase{"VEXLCINFOSetKeyValue", 3, {"ftp:441 Failed to set FTP external IP"},
                         "600", "", "0", "0", "0"},
        ApplyFailureCase{"QARNFTPUseUTF8Set", 3, {"ftp:465 Failed to set FTP use UTF8 config."},
                         "600", "198.51.100.7", "0", "0", "0"},
        ApplyFailureCase{"QARNFTPUseUTF8Set", 2, {"ftp:479 Failed to set FTP use UTF8 config."},
                         "600", "198.51.100.7", "0", "0", "0"},
        ApplyFailureCase{"QARNFTPFIPSEnabledSet", 3, {"ftp:509 Failed to set FTP FIPS mode."},
                         "600", "198.51.100.7", "1", "0", "0"},
        ApplyFailureCase{"QARNFTPASCIIEnabledSet", 3, {"ftp:520 Failed to set FTP ASCII mode."},
                         "600", "198.51.100.7", "1", "1", "0"},
        ApplyFailureCase{"QARNFTPConfSet", 3, {"ftp:557 Failed to set FTP config."}, "600",
                         "198.51.100.7", "1", "1", "1"}));
