// The FTP security API's "get" and "set": what is reported, what is
// refused, what is stored, which services restart and which events follow.
#include <map>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/security_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// These four are whole journal lines, compared for equality, so a changed service name or last
// argument fails the tests as much as a changed order.
const char kStopFtp[] = "VEXLServiceStop ftpd 0";
const char kStopFtpes[] = "VEXLServiceStop ftpd-ssl 0";
const char kStartFtp[] = "VEXLServiceStart ftpd 0";
const char kStartFtpes[] = "VEXLServiceStart ftpd-ssl 0";

// Calls that only a "set" that changed something makes.
const Lines kApplyCalls = {"QARNFTPConfSet", "QARNFTPUmaskEnabledSet", "VEXLServiceStop",
                           "VEXLServiceStart", "QARNLogSet1"};

// ---------------------------------------------------------------- get

TEST_F(SecurityTest, SecurityGetReportsTheStoredOptions)
{
    Store("user_chroot", "1");
    Store("anonymous", "0");
    // 7 here and 3 for umask below are read as true: a stored number other than 0 and 1 still
    // counts as switched on.
    Store("anonymous_chroot", "7");
    Store("anonymous_chroot_share", "photo");
    Store("umask", "3");

    Answer answer = Get();

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data, ParseJson(R"({"user_chroot":true,"anonymous":false,
        "anonymous_chroot":true,"anonymous_chroot_share":"photo","enable_umask":true})"));
}

TEST_F(SecurityTest, SecurityGetOfTheSampleDevice)
{
    // Nothing is stored first, so these are the values the device starts with. Later tests build
    // on them: anonymous chroot is off and its share is empty, which is reported as "" and not as
    // null.
    Answer answer = Get();

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data, ParseJson(R"({"user_chroot":false,"anonymous":false,
        "anonymous_chroot":false,"anonymous_chroot_share":"","enable_umask":false})"));
}

TEST_F(SecurityTest, SecurityGetFailsWhenTheStoreCannotBeRead)
{
    qarnsim::FailCall("QARNFTPConfGet");

    Answer answer = Get();

    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, 1902);
    EXPECT_EQ(answer.answers, 1);
    // The handler's own line comes first and the line with the request last; a "get" without
    // parameters is logged as {}.
    EXPECT_EQ(Logs(), (Lines{"security:27 Failed to get FTP config.", "security:279 Request: {}\n"}));
    // The umask has a call of its own, which is not made once reading the record has failed.
    EXPECT_TRUE(JournalOf("QARNFTPUmaskEnabledGet").empty());
}

// ---------------------------------------------------------------- type check

class SecurityCheck : public SecurityTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SecurityCheck, WrongTypeIsRefusedBeforeAnythingIsRead)
{
    Answer answer = Set(GetParam());

    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, 1901);
    // The size is asserted because both entries are indexed below.
    ASSERT_EQ(Logs().size(), 2u);
    EXPECT_EQ(Logs()[0], "security:61 Invalid type of input.");
    // rfind with position 0 can match only at the start, so this is a prefix test; the request
    // text behind it differs from case to case.
    EXPECT_EQ(Logs()[1].rfind("security:294 Request: ", 0), 0u);
    // An empty journal is stricter than "nothing stored": not even a read was made.
    EXPECT_TRUE(Journal().empty());
}

// Numbers are not taken for booleans, not even 0 and 1, and neither are texts such as "true". A
// null is not among these cases because it counts as an absent key, which the SecurityUnchanged
// cases show.
INSTANTIATE_TEST_SUITE_P(
    SecurityKeys, SecurityCheck,
    ::testing::Values(R"({"anonymous":1})", R"({"user_chroot":"true"})",
                      R"({"anonymous_chroot":0})", R"({"anonymous_chroot_share":5})",
                      R"({"anonymous_chroot_share":true})",
                      R"({"anonymous_chroot_share":["public"]})", R"({"enable_umask":1})",
                      R"({"enable_umask":{}})",
                      // A later wrong key fails although the earlier ones are fine.
                      R"({"user_chroot":true,"anonymous":true,"enable_umask":"on"})"));

// ---------------------------------------------------------------- nothing changed

class SecurityUnchanged : public SecurityTest,
                          public ::testing::WithParamInterface<const char *> {};

TEST_P(SecurityUnchanged, SucceedsWithoutStoringRestartingOrLogging)
{
    // These values differ from those of the sample device, so the request that repeats them proves
    // a comparison with the stored record and not with defaults.
    Store("user_chroot", "1");
    Store("anonymous_chroot_share", "photo");
    std::string before = ReadDeviceFile(kFtpConf);
    // Leaves only the calls of the request below in the journal.
    qarnsim::ClearJournal();

    Answer answer = Set(GetParam());

    ASSERT_TRUE(answer.success);
    EXPECT_TRUE(answer.data.isNull());
    EXPECT_TRUE(JournalOfAny(kApplyCalls).empty());
    EXPECT_TRUE(qarnsim::EventLog().empty());
    EXPECT_EQ(ReadDeviceFile(kFtpConf), before);
    EXPECT_TRUE(Logs().empty());
}

// The full request repeats exactly what the test stored: user_chroot on and the share photo, the
// rest off. Nulls and unknown keys change nothing either, and are not refused.
INSTANTIATE_TEST_SUITE_P(
    SecurityRequests, SecurityUnchanged,
    ::testing::Values("{}",
                      R"({"user_chroot":true,"anonymous":false,"anonymous_chroot":false,
                          "anonymous_chroot_share":"photo","enable_umask":false})",
                      R"({"user_chroot":null,"anonymous":null,"anonymous_chroot":null,
                          "anonymous_chroot_share":null,"enable_umask":null})",
                      R"({"unknown":1})",
                      // A parameter value that is not an object has no keys.
                      "[1, 2]"));

// ---------------------------------------------------------------- changes

TEST_F(SecurityTest, SecuritySetUmaskAloneStoresTheSameRecordAndRestarts)
{
    std::string recordBefore = ReadDeviceFile(kFtpConf);

    Answer answer = Set(R"({"enable_umask":true})");

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(Stored("umask"), "1");
    // The record is written although only the umask changed, and with its old values; the umask
    // itself goes through QARNFTPUmaskEnabledSet.
    EXPECT_EQ(JournalOf("QARNFTPConfSet"), (Lines{"QARNFTPConfSet 21 \"\" 1"}));
    // Both services are stopped, but only ftpd comes back, as in the restart case for
    // enabled_services 1.
    EXPECT_EQ(ServiceCalls(), (Lines{kStopFtp, kStopFtpes, kStartFtp}));
    // The umask is the one option that is changed without an event.
    EXPECT_TRUE(qarnsim::EventLog().empty());
    EXPECT_TRUE(Get().data["enable_umask"].asBool());

    // Back off again: the switch follows the request.
    ASSERT_TRUE(Set(R"({"enable_umask":false})").success);
    // The whole file is compared, so switching on and off again must leave no extra key behind.
    EXPECT_EQ(ReadDeviceFile(kFtpConf), recordBefore);
}

TEST_F(SecurityTest, SecuritySetLogsEachChangedOptionInOrder)
{
    Answer on = Set(R"({"user_chroot":true,"anonymous":true,"anonymous_chroot":true,
                        "anonymous_chroot_share":"public"})");

    ASSERT_TRUE(on.success);
    // The third event carries the share's name although the request names the share last: the
    // order of the events is the handler's own and does not follow the request.
    EXPECT_EQ(qarnsim::EventLog(), (Lines{"0x11B00010 \"\" \"\" \"\" \"\"",
                                          "0x11B00026 \"started\" \"\" \"\" \"\"",
                                          "0x11B00028 \"public\" \"\" \"\" \"\"",
                                          "0x11B00027 \"enable\" \"\" \"\" \"\""}));
    // The journal line has two more arguments, 2 and 1, in front of the event number; the event
    // log leaves them out.
    EXPECT_EQ(JournalOf("QARNLogSet1").front(), "QARNLogSet1 2 1 0x11B00010 \"\" \"\" \"\" \"\"");
    EXPECT_EQ(Stored("user_chroot"), "1");
    EXPECT_EQ(Stored("anonymous"), "1");
    EXPECT_EQ(Stored("anonymous_chroot"), "1");
    EXPECT_EQ(Stored("anonymous_chroot_share"), "public");

    // The share is left out, so it must keep its value and cause no event.
    Answer off = Set(R"({"user_chroot":false,"anonymous":false,"anonymous_chroot":false})");

    ASSERT_TRUE(off.success);
    // The event log keeps growing: the four entries from switching on are still there, followed by
    // three new ones.
    EXPECT_EQ(qarnsim::EventLog(), (Lines{"0x11B00010 \"\" \"\" \"\" \"\"",
                                          "0x11B00026 \"started\" \"\" \"\" \"\"",
                                          "0x11B00028 \"public\" \"\" \"\" \"\"",
                                          "0x11B00027 \"enable\" \"\" \"\" \"\"",
                                          "0x11B00011 \"\" \"\" \"\" \"\"",
                                          "0x11B00026 \"stopped\" \"\" \"\" \"\"",
                                          "0x11B00027 \"disable\" \"\" \"\" \"\""}));
    EXPECT_EQ(Stored("anonymous_chroot_share"), "public");
}

TEST_F(SecurityTest, SecuritySetLeavesTheFtpSettingsAlone)
{
    // Starts from the whole store and changes just the four requested keys, so a setting that is
    // lost, added or altered when the record is written back shows up as a difference.
    std::map<std::string, std::string> expected = StoreEntries();
    expected["user_chroot"] = "1";
    expected["anonymous"] = "1";
    expected["anonymous_chroot"] = "1";
    expected["anonymous_chroot_share"] = "public";

    ASSERT_TRUE(Set(R"({"user_chroot":true,"anonymous":true,"anonymous_chroot":true,
                        "anonymous_chroot_share":"public"})")
                    .success);

    EXPECT_EQ(StoreEntries(), expected);
}

TEST_F(SecurityTest, SecuritySetShareDifferingInCaseIsStoredWithoutEvent)
{
    Store("anonymous_chroot_share", "public");

    // Two comparisons are at work: the exact one sees a change, so the share is stored and the
    // services restart, while the one for the event ignores letter case. This passes only because
    // anonymous chroot is off; when it is on, the lookup refuses "PUBLIC" with 1905.
    Answer answer = Set(R"({"anonymous_chroot_share":"PUBLIC"})");

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(Stored("anonymous_chroot_share"), "PUBLIC");
    EXPECT_EQ(ServiceCalls(), (Lines{kStopFtp, kStopFtpes, kStartFtp}));
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

TEST_F(SecurityTest, SecuritySetShareIsStoredUncheckedWhileAnonymousChrootIsOff)
{
    // With anonymous chroot on, this same share is refused with 1905.
    Answer answer = Set(R"({"anonymous_chroot_share":"private"})");

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(Stored("anonymous_chroot_share"), "private");
    // No lookup at all, rather than a lookup whose result is ignored.
    EXPECT_TRUE(JournalOf("QARNShareGet").empty());
    EXPECT_EQ(qarnsim::EventLog(), (Lines{"0x11B00028 \"private\" \"\" \"\" \"\""}));
}

TEST_F(SecurityTest, SecuritySetLongShareIsCutTo491Characters)
{
    // Both sides of the limit: 491 characters are stored whole, while 600 are cut to 491 without
    // an error. The second text uses another letter so that the first one, left in place, could
    // not pass for it.
    const std::string fits(491, 'a');
    ASSERT_TRUE(Set("{\"anonymous_chroot_share\":\"" + fits + "\"}").success);
    EXPECT_EQ(Stored("anonymous_chroot_share"), fits);

    ASSERT_TRUE(Set("{\"anonymous_chroot_share\":\"" + std::string(600, 'b') + "\"}").success);
    EXPECT_EQ(Stored("anonymous_chroot_share"), std::string(491, 'b'));
    EXPECT_EQ(Get().data["anonymous_chroot_share"].asString(), std::string(491, 'b'));
}

// ---------------------------------------------------------------- refusals

struct Refusal {
    const char *name;
    // The two stored values are the state before the request. The share check works on the outcome
    // of both, so a request can be refused for a value it does not mention.
    const char *storedChroot;
    const char *storedShare;
    // Written without spaces between the tokens and with its keys in alphabetical order, because
    // the test expects the log to repeat this very text.
    const char *request;
    int code;
    Lines logs;  // the handler's own lines, before the request line
};

class SecurityRefusal : public SecurityTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SecurityRefusal, RefusesAndChangesNothing)
{
    const Refusal &refusal = GetParam();
    Store("anonymous_chroot", refusal.storedChroot);
    Store("anonymous_chroot_share", refusal.storedShare);
    // Taken after the two Store calls, so that the test's own preparation does not count as a
    // change.
    std::string before = ReadDeviceFile(kFtpConf);
    qarnsim::ClearJournal();

    Answer answer = Set(refusal.request);

    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, refusal.code);
    Lines logs = Logs();
    // One more than the handler's own lines, for the request line that closes the log. The
    // assertion also keeps the index below in range.
    ASSERT_EQ(logs.size(), refusal.logs.size() + 1);
    for (size_t i = 0; i < refusal.logs.size(); ++i) {
        // A prefix is enough, since the lookup lines go on with details after the error code.
        EXPECT_EQ(logs[i].rfind(refusal.logs[i], 0), 0u) << logs[i];
    }
    EXPECT_EQ(logs.back(), "security:294 Request: " + std::string(refusal.request) + "\n");
    EXPECT_EQ(ReadDeviceFile(kFtpConf), before);
    // The umask setter is among these calls: a request that also switches the umask must be
    // refused before that takes effect.
    EXPECT_TRUE(JournalOfAny(kApplyCalls).empty());
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

const char kEmptyShare[] =
    "security:117 Anonymous chroot share setting cannot be empty when anonymous chroot is "
    "enabled.";
const char kNotReachable[] = "security:124 This anonymous chroot share is not accessible by ftp.";

// The codes differ by reason: 1902 for an empty share while anonymous chroot is on, 1905 for a
// share that FTP can't reach. A share that isn't found gives 1905 with two lines, first the failed
// lookup and then the general refusal.
INSTANTIATE_TEST_SUITE_P(
    SecurityCases, SecurityRefusal,
    ::testing::Values(
        Refusal{"ChrootOnWithoutShare", "0", "", R"({"anonymous_chroot":true,"enable_umask":true})",
                1902, {kEmptyShare}},
        Refusal{"ShareEmptiedWhileChrootOn", "1", "public", R"({"anonymous_chroot_share":""})",
                1902, {kEmptyShare}},
        Refusal{"ShareWithoutFtpAccess", "0", "",
                R"({"anonymous_chroot":true,"anonymous_chroot_share":"private","enable_umask":true})",
                1905, {kNotReachable}},
        Refusal{"ShareThatDoesNotExist", "0", "",
                R"({"anonymous_chroot":true,"anonymous_chroot_share":"nosuch"})", 1905,
                {"security:230 Fail to QARNShareGet().[0x0E00 ", kNotReachable}},
        // The share is checked on every "set" while anonymous chroot is on.
        Refusal{"StoredShareLostItsAccess", "1", "private", R"({"user_chroot":true})", 1905,
                {kNotReachable}},
        // Lookups are exact: a share differs from one only in letter case.
        Refusal{"ShareInOtherCase", "1", "public", R"({"anonymous_chroot_share":"PUBLIC"})",
                1905, {"security:230 Fail to QARNShareGet().[0x0E00 ", kNotReachable}}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- restarts

struct Restart {
    // Bit 1 stands for ftpd and bit 2 for ftpd-ssl, so 3 starts both.
    int services;  // the record's enabled_services
    Lines calls;
    const char *ftpdRunning;
    const char *ftpesRunning;
};

class SecurityRestart : public SecurityTest, public ::testing::WithParamInterface<Restart> {};

TEST_P(SecurityRestart, StopsBothThenStartsThoseSwitchedOn)
{
    const Restart &restart = GetParam();
    Store("enabled_services", std::to_string(restart.services));

    // The option itself doesn't matter; it only has to differ from the stored value, because an
    // unchanged request restarts nothing.
    ASSERT_TRUE(Set(R"({"user_chroot":true})").success);

    EXPECT_EQ(ServiceCalls(), restart.calls);
    EXPECT_EQ(StoreValue("/etc/services.conf", "ftpd.running"), restart.ftpdRunning);
    EXPECT_EQ(StoreValue("/etc/services.conf", "ftpd-ssl.running"), restart.ftpesRunning);
    // A third service with a similar name must keep running through the restart.
    EXPECT_EQ(StoreValue("/etc/services.conf", "ftpd-pure.running"), "1");
    // The stops are temporary and must not clear the bits, or the next "set" would start nothing.
    EXPECT_EQ(Stored("enabled_services"), std::to_string(restart.services));
}

// For 2 the journal holds both stops and then only ftpd-ssl's start: a stop is made whether or not
// the service is switched on.
INSTANTIATE_TEST_SUITE_P(
    SecurityServiceBits, SecurityRestart,
    ::testing::Values(Restart{0, {kStopFtp, kStopFtpes}, "0", "0"},
                      Restart{1, {kStopFtp, kStopFtpes, kStartFtp}, "1", "0"},
                      Restart{2, {kStopFtp, kStopFtpes, kStartFtpes}, "0", "1"},
                      Restart{3, {kStopFtp, kStopFtpes, kStartFtp, kStartFtpes}, "1", "1"},
                      // Bits other than 1 and 2 start nothing and are kept.
                      Restart{4, {kStopFtp, kStopFtpes}, "0", "0"}));

// ---------------------------------------------------------------- failures

struct Fault {
    const char *name;
    const char *call;
    // Counted from 1 and per function: the second VEXLServiceStop is the one for ftpd-ssl.
    int nth;
    int services;
    int code;
    Lines logs;  // prefixes of the handler's own lines, before the request line
    Lines serviceCalls;
    // Kept apart from umask because the two are stored in separate steps, and a fault can fall
    // between them.
    bool recordStored;
    const char *umask;
};

class SecurityFault : public SecurityTest, public ::testing::WithParamInterface<Fault> {};

// Changes the share, the umask and the record in one request, so that the steps from the first
// read to the last start are reached.
const char kFaultRequest[] = R"({"anonymous_chroot":true,"anonymous_chroot_share":"public",)"
                             R"("enable_umask":true,"user_chroot":true})";

TEST_P(SecurityFault, FailsAndLeavesWhatWasDoneBefore)
{
    const Fault &fault = GetParam();
    Store("enabled_services", std::to_string(fault.services));
    qarnsim::ClearJournal();
    qarnsim::FailCall(fault.call, fault.nth);

    Answer answer = Set(kFaultRequest);

    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, fault.code);
    Lines logs = Logs();
    ASSERT_EQ(logs.size(), fault.logs.size() + 1);
    for (size_t i = 0; i < fault.logs.size(); ++i) {
        EXPECT_EQ(logs[i].rfind(fault.logs[i], 0), 0u) << logs[i];
    }
    EXPECT_EQ(logs.back().rfind("security:294 Request: ", 0), 0u);
    // The call that fails is journaled too, so it is the last entry of the expected list.
    EXPECT_EQ(ServiceCalls(), fault.serviceCalls);
    // Two keys stand for the record: "0" and "" are the values of the sample device, "1" and
    // "public" those of the request.
    EXPECT_EQ(Stored("user_chroot"), fault.recordStored ? "1" : "0");
    EXPECT_EQ(Stored("anonymous_chroot_share"), fault.recordStored ? "public" : "");
    EXPECT_EQ(Stored("umask"), fault.umask);
    // Events are written after the last start, so a failed restart leaves none, even when the new
    // options are already stored.
    EXPECT_TRUE(qarnsim::EventLog().empty());
}

// Read in order, the cases trace a "set": read the record, look up the share, read its privilege,
// set the umask, store the record, stop both services, start those switched on. Nothing is rolled
// back. In StoreRecord the umask is already "1" while the record is still old. A failed first stop
// skips the second stop and both starts.
INSTANTIATE_TEST_SUITE_P(
    SecurityCalls, SecurityFault,
    ::testing::Values(
        Fault{"ReadRecord", "QARNFTPConfGet", 1, 1, 1902,
              {"security:80 Failed to get FTP config."}, {}, false, "0"},
        Fault{"LookUpShare", "QARNShareGet", 1, 1, 1905,
              {"security:230 Fail to QARNShareGet().[0x1F00 ", kNotReachable}, {}, false, "0"},
        Fault{"ReadPrivilege", "QARNShareUserPrivGet", 1, 1, 1905,
              {"security:236 Fail to QARNShareUserPrivGet().[0x1F00 ", kNotReachable}, {},
              false, "0"},
        Fault{"SetUmask", "QARNFTPUmaskEnabledSet", 1, 1, 1902,
              {"security:137 Failed to set FTP umask."}, {}, false, "0"},
        Fault{"StoreRecord", "QARNFTPConfSet", 1, 1, 1902,
              {"security:146 Failed to set FTP config."}, {}, false, "1"},
        Fault{"StopFtp", "VEXLServiceStop", 1, 3, 1902, {"security:153 Failed to disable FTP."},
              {kStopFtp}, true, "1"},
        Fault{"StopFtpes", "VEXLServiceStop", 2, 3, 1902, {"security:153 Failed to disable FTP."},
              {kStopFtp, kStopFtpes}, true, "1"},
        Fault{"StartFtp", "VEXLServiceStart", 1, 3, 1902, {"security:161 Failed to enable FTP."},
              {kStopFtp, kStopFtpes, kStartFtp}, true, "1"},
        Fault{"StartFtpesAfterFtp", "VEXLServiceStart", 2, 3, 1902,
              {"security:168 Failed to enable FTPES."},
              {kStopFtp, kStopFtpes, kStartFtp, kStartFtpes}, true, "1"},
        Fault{"StartFtpesAlone", "VEXLServiceStart", 1, 2, 1902,
              {"security:168 Failed to enable FTPES."}, {kStopFtp, kStopFtpes, kStartFtpes},
              true, "1"}),
    [](const ::testing::TestParamInfo<Fault> &info) { return std::string(info.param.name); });

TEST_F(SecurityTest, SecuritySetStoppedServiceStaysStoppedAfterAFailedStart)
{
    Store("enabled_services", "3");
    // With enabled_services 3 the second start is the one for ftpd-ssl.
    qarnsim::FailCall("VEXLServiceStart", 2);

    EXPECT_EQ(Set(R"({"user_chroot":true})").code, 1902);

    // The error doesn't undo the start that worked: ftpd is running again, and only ftpd-ssl stays
    // down from the stop before.
    EXPECT_EQ(StoreValue("/etc/services.conf", "ftpd.running"), "1");
    EXPECT_EQ(StoreValue("/etc/services.conf", "ftpd-ssl.running"), "0");
}

TEST_F(SecurityTest, SecuritySetIgnoresAFailedEventLogEntry)
{
    // Hits only the first of the two calls: both are journaled below, but just the second leaves
    // an entry in the event log. The failure neither stops the remaining events nor changes the
    // answer.
    qarnsim::FailCall("QARNLogSet1");

    Answer answer = Set(R"({"anonymous":true,"user_chroot":true})");

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(JournalOf("QARNLogSet1").size(), 2u);
    EXPECT_EQ(qarnsim::EventLog(), (Lines{"0x11B00027 \"enable\" \"\" \"\" \"\""}));
}

}  // namespace
