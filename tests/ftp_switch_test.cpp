// Switching the FTP services over after an effective "set": the calls in
// their order, the state they leave, and what a failing call stops.
#include <string>
#include <vector>

#include "tests/ftp_fixture.h"

namespace {

// Makes a "set" that changes something and compares the service calls, the run keys and the
// running states it leaves. The sequence is fixed: stop the three services, set both run keys to
// 2, send two stop events, then start what is on, and for each enabled service set its run key to
// 1 and send its start event. The suites check this for each pair of switches, then with one call
// made to fail, and then with an event that cannot be sent. The first two kinds of call end the
// sequence when they fail, but events do not.
const std::vector<std::string> kStopPhase = {
    Stop("ftpd-pure"), Stop("ftpd-ssl"), Stop("ftpd"), RunKey("ftpd", 2), RunKey("ftpd-ssl", 2),
};
// Kept apart from the stop phase because they follow only once every stop and run key call has
// succeeded. Both are sent whatever the new switches are.
const std::vector<std::string> kStopEvents = {Emit("ftpd", "stop"), Emit("ftpd-ssl", "stop")};

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The state of one service in services.conf: run key and running.
struct ServiceState {
    // "1" for on and "2" for off, while running uses "1" and "0".
    const char *runKey;
    const char *running;
};

struct CombinationCase {
    const char *name;
    bool ftp;
    bool ftps;
    // The calls expected after the stop events; empty when both switches are off.
    std::vector<std::string> startPhase;
    ServiceState ftpd;
    ServiceState ftpdSsl;
    const char *pureRunning;
};

// Without the limit, FTP on with FTPS off would equal the seeded settings. The seeded limit is 0,
// so 77 always differs.
std::string SetParams(bool ftp, bool ftps)
{
    // The upload limit makes every combination an effective change.
    return std::string(R"({"enable_ftp":)") + (ftp ? "true" : "false") +
           R"(,"enable_ftps":)" + (ftps ? "true" : "false") + R"(,"maxuploadrate":77})";
}

}  // namespace

class FtpSwitchCombinationTest : public FtpTest,
                                 public ::testing::WithParamInterface<CombinationCase> {};

TEST_P(FtpSwitchCombinationTest, StopsAllThenStartsWhatIsOn)
{
    const CombinationCase &c = GetParam();
    ASSERT_TRUE(Set(3, SetParams(c.ftp, c.ftps)).success);
    // Compares the complete list, so an extra, missing or reordered call fails.
    EXPECT_EQ(SwitchCalls(), Joined(Joined(kStopPhase, kStopEvents), c.startPhase));
    EXPECT_EQ(Service("ftpd.runkey"), c.ftpd.runKey);
    EXPECT_EQ(Service("ftpd.running"), c.ftpd.running);
    EXPECT_EQ(Service("ftpd-ssl.runkey"), c.ftpdSsl.runKey);
    EXPECT_EQ(Service("ftpd-ssl.running"), c.ftpdSsl.running);
    EXPECT_EQ(Service("ftpd-pure.running"), c.pureRunning);
    // A following "get" reports the switches as the set left them.
    Answer answer = Get(3);
    EXPECT_EQ(answer.data["enable_ftp"], c.ftp);
    EXPECT_EQ(answer.data["enable_ftps"], c.ftps);
}

// "ftpd" starts when either switch is on, "ftpd-pure" only with FTP and "ftpd-ssl" only with FTPS.
// So FtpsOnly leaves "ftpd" running with run key 2 and sends no start event for it, and a "get"
// then still reports FTP as off.
INSTANTIATE_TEST_SUITE_P(
    FtpCombinations, FtpSwitchCombinationTest,
    ::testing::Values(
        CombinationCase{"Both", true, true,
                        {Start("ftpd-pure"), Start("ftpd-ssl"), Start("ftpd"), RunKey("ftpd", 1),
                         Emit("ftpd", "start"), RunKey("ftpd-ssl", 1), Emit("ftpd-ssl", "start")},
                        {"1", "1"}, {"1", "1"}, "1"},
        CombinationCase{"FtpOnly", true, false,
                        {Start("ftpd-pure"), Start("ftpd"), RunKey("ftpd", 1), Emit("ftpd", "start")},
                        {"1", "1"}, {"2", "0"}, "1"},
        CombinationCase{"FtpsOnly", false, true,
                        {Start("ftpd-ssl"), Start("ftpd"), RunKey("ftpd-ssl", 1),
                         Emit("ftpd-ssl", "start")},
                        {"2", "1"}, {"1", "1"}, "0"},
        CombinationCase{"Neither", false, false, {}, {"2", "0"}, {"2", "0"}, "0"}),
    [](const ::testing::TestParamInfo<CombinationCase> &info) { return std::string(info.param.name); });

// A failing call of the stop or start phase ends the switching there, with
// the record already written and no change logged.
struct SwitchFailureCase {
    const char *name;
    const char *call;
    // Counted from 1 among the calls of this name alone, over both phases.
    int nth;
    size_t callsMade;  // switching calls up to and including the failing one
    const char *log;
};

class FtpSwitchFailureTest : public FtpTest,
                             public ::testing::WithParamInterface<SwitchFailureCase> {};

TEST_P(FtpSwitchFailureTest, StopsAtTheFailingCall)
{
    const SwitchFailureCase &c = GetParam();
    qarnsim::FailCall(c.call, c.nth);
    Answer answer = Set(3, SetParams(true, true));
    EXPECT_EQ(answer.code, 1902);
    EXPECT_TRUE(Logged(c.log));
    std::vector<std::string> all = Joined(
        Joined(kStopPhase, kStopEvents),
        {Start("ftpd-pure"), Start("ftpd-ssl"), Start("ftpd"), RunKey("ftpd", 1),
         Emit("ftpd", "start"), RunKey("ftpd-ssl", 1), Emit("ftpd-ssl", "start")});
    // The failing call is journalled too, so the expected list is a prefix that includes it.
    // callsMade must not exceed the 14 calls of the full sequence.
    EXPECT_EQ(SwitchCalls(), std::vector<std::string>(all.begin(), all.begin() + c.callsMade));
    // The value for both switches on, which shows that the record was written before the switching
    // began.
    EXPECT_EQ(Conf("enabled_services"), "3");
    EXPECT_EQ(Conf("maxuploadrate"), "77");
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

// The stop phase with its events takes calls 1 to 7, so the first start is call 8. RunKeyFtpdOn is
// the third run key call, after the two of the stop phase, and call 11 overall. RunKeySslOn is
// call 13, because the start event of "ftpd" comes between them.
INSTANTIATE_TEST_SUITE_P(
    FtpFailures, FtpSwitchFailureTest,
    ::testing::Values(
        SwitchFailureCase{"StopPure", "VEXLServicectlStop", 1, 1, "ftp:568 Failed to stop FTP/FTPS."},
        SwitchFailureCase{"StopSsl", "VEXLServicectlStop", 2, 2, "ftp:568 Failed to stop FTP/FTPS."},
        SwitchFailureCase{"StopFtpd", "VEXLServicectlStop", 3, 3, "ftp:568 Failed to stop FTP/FTPS."},
        SwitchFailureCase{"RunKeyFtpdOff", "VEXLServicecfgRunKeySet", 1, 4,
                          "ftp:568 Failed to stop FTP/FTPS."},
        SwitchFailureCase{"RunKeySslOff", "VEXLServicecfgRunKeySet", 2, 5,
                          "ftp:568 Failed to stop FTP/FTPS."},
        SwitchFailureCase{"StartPure", "VEXLServicectlStart", 1, 8,
                          "ftp:575 Failed to enable FTP/FTPS."},
        SwitchFailureCase{"StartSsl", "VEXLServicectlStart", 2, 9,
                          "ftp:575 Failed to enable FTP/FTPS."},
        SwitchFailureCase{"StartFtpd", "VEXLServicectlStart", 3, 10,
                          "ftp:575 Failed to enable FTP/FTPS."},
        SwitchFailureCase{"RunKeyFtpdOn", "VEXLServicecfgRunKeySet", 3, 11,
                          "ftp:575 Failed to enable FTP/FTPS."},
        SwitchFailureCase{"RunKeySslOn", "VEXLServicecfgRunKeySet", 4, 13,
                          "ftp:575 Failed to enable FTP/FTPS."}),
    [](const ::testing::TestParamInfo<SwitchFailureCase> &info) {
        // Becomes part of the test's name, so GoogleTest needs it to be unique within the suite.
        return std::string(info.param.name);
    });

using FtpSwitchTest = FtpTest;

// The second stop is the one for "ftpd-ssl". "ftpd-pure" is already down by then, while "ftpd" has
// not been reached and keeps running with its run key of 1.
TEST_F(FtpSwitchTest, AFailedStopOfFtpdSslLeavesTheRestAsItWas)
{
    qarnsim::FailCall("VEXLServicectlStop", 2);
    ASSERT_EQ(Set(3, SetParams(true, true)).code, 1902);
    EXPECT_EQ(Service("ftpd-pure.running"), "0");
    EXPECT_EQ(Service("ftpd.running"), "1");
    EXPECT_EQ(Service("ftpd.runkey"), "1");
    EXPECT_EQ(Service("ftpd-ssl.runkey"), "2");
    EXPECT_TRUE(qarnsim::ServiceActionLog().empty());
}

TEST_F(FtpSwitchTest, AFailedStartLeavesWhatStartedBeforeRunning)
{
    qarnsim::FailCall("VEXLServicectlStart", 3);  // "ftpd"
    ASSERT_EQ(Set(3, SetParams(true, true)).code, 1902);
    EXPECT_EQ(Service("ftpd-pure.running"), "1");
    EXPECT_EQ(Service("ftpd-ssl.running"), "1");
    EXPECT_EQ(Service("ftpd.running"), "0");
    // Both run keys still hold the 2 of the stop phase, because they are set to 1 only after the
    // last start.
    EXPECT_EQ(Service("ftpd.runkey"), "2");
    EXPECT_EQ(Service("ftpd-ssl.runkey"), "2");
    EXPECT_EQ(qarnsim::ServiceActionLog().size(), 2u);  // the two stop events
}

// An event that cannot be sent is logged; the switching goes on as if it
// had been sent, and every hash is released, also one that was never
// allocated.
struct EventFailureCase {
    const char *name;
    const char *call;
    int nth;
    const char *log;
    // The events that still go out, of the three that an FTP-only set sends: two stops and the
    // start of "ftpd".
    size_t eventsSent;
};

class FtpEventFailureTest : public FtpTest,
                            public ::testing::WithParamInterface<EventFailureCase> {};

TEST_P(FtpEventFailureTest, ChangesNothingInTheSequence)
{
    const EventFailureCase &c = GetParam();
    qarnsim::FailCall(c.call, c.nth);
    ASSERT_TRUE(Set(3, SetParams(true, false)).success);
    EXPECT_TRUE(Logged(c.log));
    // Leaves the event calls out, so the same list holds for every case, whether or not an event
    // was emitted.
    EXPECT_EQ(JournalOfAny({"VEXLServicectlStop", "VEXLServicectlStart", "VEXLServicecfgRunKeySet"}),
              (std::vector<std::string>{Stop("ftpd-pure"), Stop("ftpd-ssl"), Stop("ftpd"),
                                        RunKey("ftpd", 2), RunKey("ftpd-ssl", 2), Start("ftpd-pure"),
                                        Start("ftpd"), RunKey("ftpd", 1)}));
    EXPECT_EQ(qarnsim::ServiceActionLog().size(), c.eventsSent);
    EXPECT_EQ(JournalOf("VEXLCSzHashAlloc").size(), 3u);
    EXPECT_EQ(JournalOf("VEXLCSzHashFree").size(), 3u);
    // The change is logged with its old and new limit, so a lost event does not count as a failed
    // set.
    EXPECT_EQ(qarnsim::EventLog(),
              std::vector<std::string>{R"(0x11B00008 "0 KB/s" "77 KB/s" "" "")"});
}

// Each event makes two set calls, name then action, so call 4 is the action of the second event.
// The third emit is the start of "ftpd", which is why its message names that service.
INSTANTIATE_TEST_SUITE_P(
    FtpFailures, FtpEventFailureTest,
    ::testing::Values(
        EventFailureCase{"Allocation", "VEXLCSzHashAlloc", 1, "ftp:45 Failed to allocate hash", 2},
        EventFailureCase{"ServiceName", "VEXLCSzHashSetValue", 1, "ftp:51 Failed to set parameters",
                         2},
        EventFailureCase{"ServiceAction", "VEXLCSzHashSetValue", 4,
                         "ftp:51 Failed to set parameters", 2},
        EventFailureCase{"Emit", "VEXLServicectlEventEmit", 3,
                         "ftp:56 Failed to emit service action event for [ftpd]", 2}),
    [](const ::testing::TestParamInfo<EventFailureCase> &info) { return std::string(info.param.name); });

TEST_F(FtpSwitchTest, AFailedNameEntrySkipsTheActionEntry)
{
    qarnsim::FailCall("VEXLCSzHashSetValue", 1);
    ASSERT_TRUE(Set(3, SetParams(true, false)).success);
    std::vector<std::string> entries = JournalOf("VEXLCSzHashSetValue");
    ASSERT_FALSE(entries.empty());
    // The failed call appears in the journal as well, so it is the first entry. The count is
    // therefore 1 + 2 + 2 = 5, where an undisturbed run makes 6.
    EXPECT_EQ(entries.front(), "VEXLCSzHashSetValue SERVICE_NAME ftpd");
    // The first event sets one entry, the other two set both.
    EXPECT_EQ(entries.size(), 5u);
}
