// The SFTP API: its read, its validation, the call sequences of its apply
// step, and what each failing platform call leaves behind.
#include <algorithm>

#include "platform/core.h"
#include "sim/sim.h"
#include "tests/support/device.h"

namespace {

// The calls the apply step may make, used with JournalOfAny() to filter the journal so that port
// checks and error getters stay out of the comparison. The config read is on the list too, so an
// empty result proves a request was refused before it even read the store, and a set that changes
// nothing leaves exactly one entry.
const std::vector<std::string> kApplyCalls = {
    "QARNSFTPConfigGet", "VEXLServicePause", "VEXLServiceResume", "VEXLServiceStart",
    "VEXLServiceStop",   "QARNSFTPConfigSet", "QARNFwRuleHup",   "QARNLogSet1"};

class SftpTest : public DeviceTest {
protected:
    // Puts the stored switch (and the service with it) on or off, and the port.
    void Store(bool on, int port)
    {
        // Off is "2" for the stored switch but "0" for the running flag. The two are separate keys
        // because get reports the running flag while set compares against the stored switch, and
        // some tests make them disagree.
        SetStoreValue("/etc/services.conf", "sftp.runkey", on ? "1" : "2");
        SetStoreValue("/etc/services.conf", "sftp.running", on ? "1" : "0");
        SetStoreValue("/etc/sftp.conf", "portnum", std::to_string(port));
    }
    Json::Value Get()
    {
        Answer answer = Call(kSftpApi, 1, "get");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // cannot be used in a function that returns one.
        EXPECT_TRUE(answer.success);
        return answer.data;
    }
    Answer Set(const std::string &params)
    {
        // Cleared before the call, so that the journal and logs hold this request alone and can be
        // compared whole, even when a test calls Set() several times.
        qarnsim::ClearJournal();
        ClearLogs();
        return Call(kSftpApi, 1, "set", params);
    }
};

TEST_F(SftpTest, GetReportsTheLiveServiceAndTheStoredPort)
{
    EXPECT_EQ(JsonText(Get()), R"({"enable":false,"portnum":22})");
    Store(true, 2222);
    EXPECT_EQ(JsonText(Get()), R"({"enable":true,"portnum":2222})");
    // Switched on in the store but not running: the live state counts.
    SetStoreValue("/etc/services.conf", "sftp.running", "0");
    EXPECT_EQ(Get()["enable"], false);
    // The text comparisons above cannot tell a signed from an unsigned number, so the type is
    // pinned separately.
    EXPECT_EQ(Get()["portnum"].type(), Json::uintValue);
}

struct CheckCase {
    const char *params;
    int code;            // 0: passes the check
    const char *logLine;
};

class SftpCheck : public SftpTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(SftpCheck, RefusesBadParametersBeforeTouchingTheStore)
{
    const CheckCase &c = GetParam();
    Answer answer = Set(c.params);
    // A passing case may go on to store a new port, such as 1 or 65535, so the checks below for an
    // untouched store do not apply to it.
    if (c.code == 0) {
        EXPECT_TRUE(answer.success) << answer.code;
        return;
    }
    EXPECT_EQ(answer.code, c.code);
    ASSERT_FALSE(Logs().empty());
    EXPECT_EQ(Logs()[0], c.logLine);
    // Must come before the Get() below, whose own config read is journalled and would make this
    // list non-empty.
    EXPECT_TRUE(JournalOfAny(kApplyCalls).empty());
    EXPECT_EQ(JsonText(Get()), R"({"enable":false,"portnum":22})");
}

// The rows follow the order of the checks: switch, port type, port range, conflict. 4294967318 is
// 2^32 + 22, which would pass as port 22 if cut to 32 bits, so it must fail as a type error. -22
// is a whole number and gets as far as the range check. 0 and 65536 lie just outside the range, 1
// and 65535 just inside. 5000 and 445 are in range but taken, hence the different code.
INSTANTIATE_TEST_SUITE_P(
    Cases, SftpCheck,
    ::testing::Values(
        CheckCase{"{}", 1901, "sftp:47 bool variable 'enable' is missing."},
        CheckCase{R"({"enable":null})", 1901, "sftp:47 bool variable 'enable' is missing."},
        CheckCase{R"({"enable":1})", 1901, "sftp:47 bool variable 'enable' is missing."},
        CheckCase{R"({"enable":"true"})", 1901, "sftp:47 bool variable 'enable' is missing."},
        CheckCase{R"({"enable":false,"portnum":"22"})", 1901, "sftp:54 Invalid type of input."},
        CheckCase{R"({"enable":false,"portnum":22.5})", 1901, "sftp:54 Invalid type of input."},
        CheckCase{R"({"enable":false,"portnum":4294967318})", 1901,
                  "sftp:54 Invalid type of input."},
        CheckCase{R"({"enable":false,"portnum":true})", 1901, "sftp:54 Invalid type of input."},
        CheckCase{R"({"enable":false,"portnum":0})", 1901,
                  "sftp:60 Invalid port value of input."},
        CheckCase{R"({"enable":false,"portnum":-22})", 1901,
                  "sftp:60 Invalid port value of input."},
        CheckCase{R"({"enable":false,"portnum":65536})", 1901,
                  "sftp:60 Invalid port value of input."},
        CheckCase{R"({"enable":false,"portnum":5000})", 1951, "sftp:66 Port conflict."},
        CheckCase{R"({"enable":false,"portnum":445})", 1951, "sftp:66 Port conflict."},
        CheckCase{R"({"enable":false,"portnum":1})", 0, ""},
        CheckCase{R"({"enable":false,"portnum":65535})", 0, ""},
        // The port that "ssh" holds is SFTP's own.
        CheckCase{R"({"enable":false,"portnum":22})", 0, ""}));

TEST_F(SftpTest, ThePortCheckRunsAlsoForTheCurrentPort)
{
    Answer answer = Set(R"({"enable":false,"portnum":22})");
    EXPECT_TRUE(answer.success);
    // Exactly one check is expected, although the requested port equals the stored one. It is
    // looked up by name because kApplyCalls does not include it.
    EXPECT_EQ(JournalOf("WebUtils::IsPortConflict"),
              std::vector<std::string>{"WebUtils::IsPortConflict ssh 22 22"});
}

struct ApplyCase {
    const char *name;
    bool storedOn;
    const char *params;
    std::vector<std::string> calls;   // apply-step calls, in order
    std::vector<std::string> events;  // event-log lines written
    // Compared with what get reports, so this is the running state and not the stored switch.
    bool aliveAfter;
    int portAfter;
};

class SftpApply : public SftpTest, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(SftpApply, MakesTheCallsInOrderAndLogsTheChange)
{
    const ApplyCase &c = GetParam();
    // Each case starts from port 22, so a portAfter of 22 means the port was kept.
    Store(c.storedOn, 22);
    Answer answer = Set(c.params);
    ASSERT_TRUE(answer.success) << answer.code;
    EXPECT_TRUE(answer.data.isNull());
    // Compared before the Get() calls below, which add config reads of their own to the journal.
    EXPECT_EQ(JournalOfAny(kApplyCalls), c.calls);
    EXPECT_EQ(qarnsim::EventLog(), c.events);
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(Get()["enable"], c.aliveAfter);
    EXPECT_EQ(Get()["portnum"].asInt(), c.portAfter);
}

// The config is written in each case, even when the port stays 22, but the firewall is reloaded
// only when the port changes. A service stored as on is paused before the write, then resumed or
// stopped after it; one stored as off is started or stopped without a pause. Events come last and
// only if the service ends up on: 0x11B00035 for a changed port, 0x11B00036 for a switch from off
// to on, both in that order when both apply.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SftpApply,
    ::testing::Values(
        ApplyCase{"OnWithNewPort", false, R"({"enable":true,"portnum":2222})",
                  {"QARNSFTPConfigGet 1", "QARNSFTPConfigSet 2222", "QARNFwRuleHup",
                   "VEXLServiceStart sftp 0",
                   "QARNLogSet1 2 1 0x11B00035 22 2222 \"\" \"\"",
                   "QARNLogSet1 2 1 0x11B00036 \"\" \"\" \"\" \"\""},
                  {"0x11B00035 \"22\" \"2222\" \"\" \"\"", "0x11B00036 \"\" \"\" \"\" \"\""},
                  true,
                  2222},
        ApplyCase{"OnKeepingThePort", false, R"({"enable":true})",
                  {"QARNSFTPConfigGet 1", "QARNSFTPConfigSet 22", "VEXLServiceStart sftp 0",
                   "QARNLogSet1 2 1 0x11B00036 \"\" \"\" \"\" \"\""},
                  {"0x11B00036 \"\" \"\" \"\" \"\""},
                  true,
                  22},
        ApplyCase{"OffWhileOn", true, R"({"enable":false})",
                  {"QARNSFTPConfigGet 1", "VEXLServicePause sftp", "QARNSFTPConfigSet 22",
                   "VEXLServiceStop sftp 0"},
                  {},
                  false,
                  22},
        ApplyCase{"OffWithNewPort", true, R"({"enable":false,"portnum":2200})",
                  {"QARNSFTPConfigGet 1", "VEXLServicePause sftp", "QARNSFTPConfigSet 2200",
                   "QARNFwRuleHup", "VEXLServiceStop sftp 0"},
                  {},
                  false,
                  2200},
        ApplyCase{"PortOnlyWhileOn", true, R"({"enable":true,"portnum":2222})",
                  {"QARNSFTPConfigGet 1", "VEXLServicePause sftp", "QARNSFTPConfigSet 2222",
                   "QARNFwRuleHup", "VEXLServiceResume sftp",
                   "QARNLogSet1 2 1 0x11B00035 22 2222 \"\" \"\""},
                  {"0x11B00035 \"22\" \"2222\" \"\" \"\""},
                  true,
                  2222},
        ApplyCase{"PortOnlyWhileOff", false, R"({"enable":false,"portnum":2222})",
                  {"QARNSFTPConfigGet 1", "QARNSFTPConfigSet 2222", "QARNFwRuleHup",
                   "VEXLServiceStop sftp 0"},
                  {},
                  false,
                  2222}),
    [](const ::testing::TestParamInfo<ApplyCase> &info) { return info.param.name; });

TEST_F(SftpTest, ASetThatChangesNothingMakesNoCallAfterTheRead)
{
    // A missing port means the stored one is kept, so both requests equal the stored state of off
    // and 22.
    const char *unchanged[] = {R"({"enable":false})", R"({"enable":false,"portnum":22})"};
    for (const char *params : unchanged) {
        SCOPED_TRACE(params);
        Answer answer = Set(params);
        EXPECT_TRUE(answer.success);
        EXPECT_EQ(JournalOfAny(kApplyCalls), std::vector<std::string>{"QARNSFTPConfigGet 1"});
    }
    // Stored on while the service is down: the stored switch decides.
    Store(true, 22);
    SetStoreValue("/etc/services.conf", "sftp.running", "0");
    // Get would report the service as off here, yet asking for on starts nothing, because the
    // stored switch already says on.
    EXPECT_TRUE(Set(R"({"enable":true,"portnum":22})").success);
    EXPECT_EQ(JournalOfAny(kApplyCalls), std::vector<std::string>{"QARNSFTPConfigGet 1"});
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

struct FailureCase {
    // Serves three purposes: the name given to FailCall(), the prefix searched for in the journal,
    // and part of the expected message when message is empty.
    const char *call;
    bool storedOn;
    const char *params;
    int line;
    const char *message;  // empty: the line carries the pending error
    int portAfter;
    bool pausedAfter;
};

class SftpFailure : public SftpTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SftpFailure, ReportsTheCodeLogsTheLineAndLeavesTheState)
{
    const FailureCase &c = GetParam();
    Store(c.storedOn, 22);
    qarnsim::FailCall(c.call);
    Answer answer = Set(c.params);
    EXPECT_EQ(answer.code, 1902);
    // One line for the failure and one for the request; the exact size also guards the indexing
    // below.
    ASSERT_EQ(Logs().size(), 2u);
    std::string expected = "sftp:" + std::to_string(c.line) + " " + c.message;
    if (std::string(c.message).empty()) {
        // The pending error is read right after the failing call, in order.
        std::vector<std::string> journal = Journal();
        auto failed = std::find_if(journal.begin(), journal.end(), [&](const std::string &line) {
            return line.rfind(c.call, 0) == 0;
        });
        // The distance counts the failing call itself plus the three getters after it. It is 0
        // when the call was not found, so this also keeps the range below inside the vector.
        ASSERT_GE(journal.end() - failed, 4);
        EXPECT_EQ(std::vector<std::string>(failed + 1, failed + 4),
                  (std::vector<std::string>{"VEXLCErrGet", "VEXLCErrorGetFile",
                                            "VEXLCErrorGetLine"}));
        char detail[128];
        snprintf(detail, sizeof(detail), "[0x%04X %s:%d]", VEXLCErrGet(), VEXLCErrorGetFile(),
                 VEXLCErrorGetLine());
        expected = "sftp:" + std::to_string(c.line) + " Failed to " +
                   std::string(c.call) + "(sftp)." + detail;
        // Reading the pending error does not clear it: the module has already read it, and it is
        // still set here.
        EXPECT_EQ(VEXLCErrGet(), 0x1F00);
    }
    EXPECT_EQ(Logs()[0], expected);
    EXPECT_EQ(Logs()[1].rfind("sftp:205 Request: ", 0), 0u);
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), std::to_string(c.portAfter));
    // The flag shows how far the request got. A failed pause leaves "0", while a failure after a
    // successful pause leaves "1", since nothing resumes the service on the way out.
    EXPECT_EQ(StoreValue("/etc/services.conf", "sftp.paused"), c.pausedAfter ? "1" : "0");
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

// portAfter tells on which side of the config write each call lies: failures up to and including
// the write keep 22, later ones leave 2222 stored. The firewall reload has no row because its
// failure does not fail the request.
INSTANTIATE_TEST_SUITE_P(
    Rows, SftpFailure,
    ::testing::Values(
        FailureCase{"QARNSFTPConfigGet", true, R"({"enable":false})", 85,
                    "Failed to get SFTP config.", 22, false},
        FailureCase{"VEXLServicePause", true, R"({"enable":true,"portnum":2222})", 113, "", 22,
                    false},
        FailureCase{"QARNSFTPConfigSet", true, R"({"enable":true,"portnum":2222})", 120,
                    "Failed to set SFTP config.", 22, true},
        FailureCase{"VEXLServiceStart", false, R"({"enable":true,"portnum":2222})", 131, "",
                    2222, false},
        FailureCase{"VEXLServiceResume", true, R"({"enable":true,"portnum":2222})", 137, "",
                    2222, true},
        FailureCase{"VEXLServiceStop", true, R"({"enable":false,"portnum":2222})", 143, "",
                    2222, true}));

TEST_F(SftpTest, AFailingFirewallReloadIsOnlyLogged)
{
    qarnsim::FailCall("QARNFwRuleHup");
    Answer answer = Set(R"({"enable":true,"portnum":2222})");
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(Logs(), std::vector<std::string>{"sftp:126 Failed to reload firewall rules."});
    // Both events, for the port and for the switch, are still written, so the steps after the
    // reload ran as usual.
    EXPECT_EQ(qarnsim::EventLog().size(), 2u);
    EXPECT_EQ(JsonText(Get()), R"({"enable":true,"portnum":2222})");
}

TEST_F(SftpTest, AStoredPortTakesTheSshEntryOfThePortRegistry)
{
    ASSERT_TRUE(Set(R"({"enable":true,"portnum":2222})").success);
    EXPECT_EQ(StoreValue("/etc/ports.conf", "ssh"), "2222");
    // The FTP API now sees 2222 as held by another service.
    EXPECT_EQ(Set(R"({"enable":true,"portnum":21})").code, 1951);
}

TEST_F(SftpTest, AnUnreadableStoreFailsTheRead)
{
    // The line is well formed but its value is not a number, so the read has to fail instead of
    // falling back to some port.
    WriteDeviceFile("/etc/sftp.conf", "portnum=\"twenty-two\"\n");
    // Called directly because the Get() helper expects success.
    Answer answer = Call(kSftpApi, 1, "get");
    EXPECT_EQ(answer.code, 1902);
    EXPECT_EQ(Logs()[0], "sftp:29 Failed to get SFTP config.");
}

}  // namespace
