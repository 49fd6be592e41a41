// The defence policy store and its API, the reader of refused-login
// records and the failure counter, without any firewall.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include "defence/defence.h"
#include "defence/internal.h"
#include "host/defence.h"
#include "host/dispatch.h"
#include "tests/support/device.h"

namespace {

using qarnsim::live::FailureCounter;
using qarnsim::live::LoginRecord;

// Exercises the defence policy from its stored file up to the calls that answer the API, then the
// ban list, the parser of login records, the failure counter and the guard before firewall
// changes. Tests on this fixture work in the device root that DeviceTest provides: they set a
// policy or write a file there, call the function, and check both the result code and what the
// file holds afterwards. That second check matters because a refused change must leave the store
// as it was. The parser, counter and guard tests need no device and use plain TEST.
class DefencePolicyTest : public DeviceTest {
protected:
    bool PolicyStored() const
    {
        struct stat st;
        return stat((root + "/etc/defence.conf").c_str(), &st) == 0;
    }
    // The code is checked with EXPECT, so a failed call is reported with its message but the test
    // goes on with whatever the answer parses to.
    Json::Value Data(const DefenceResult &result) const
    {
        EXPECT_EQ(result.hostCode, 0) << result.message;
        return ParseJson(result.answer)["data"];
    }
};

TEST_F(DefencePolicyTest, MissingStoreIsTheDefaults)
{
    // Both sides pass through JsonText, so the spacing of the literal does not matter but every
    // key and value does. A setting added to the policy or a changed default has to be entered
    // here too.
    Json::Value policy = Data(GetDefencePolicy(nullptr));
    EXPECT_EQ(JsonText(policy),
              JsonText(ParseJson(R"({"enabled":true,"max_failures":5,"window":600,
                "ban_time":1800,"allow":[],"max_startups":"10:30:100",
                "per_source_max_startups":10,"max_auth_tries":6,"login_grace_time":30,
                "ftp_max_clients":0,"ftp_max_per_address":0})")));
    // Reading must not create the store: the defaults are supplied on each read while the file is
    // absent.
    EXPECT_FALSE(PolicyStored());
}

TEST_F(DefencePolicyTest, SetStoresTheKeysGivenAndKeepsTheOthers)
{
    // Only four keys are given. The ban_time of 1800 checked below is the default, which shows
    // that an omitted key keeps its value.
    Json::Value params = ParseJson(R"({"max_failures":3,"window":60,
        "allow":["192.0.2.0/24","2001:db8::/32","198.51.100.7"],"max_startups":"3:50:9"})");
    DefenceResult set = SetDefencePolicy(params, nullptr);
    ASSERT_EQ(set.hostCode, 0) << set.message;
    Json::Value policy = Data(GetDefencePolicy(nullptr));
    EXPECT_EQ(policy["max_failures"].asInt(), 3);
    EXPECT_EQ(policy["window"].asInt(), 60);
    EXPECT_EQ(policy["ban_time"].asInt(), 1800);
    EXPECT_EQ(policy["allow"].size(), 3u);
    EXPECT_EQ(policy["max_startups"].asString(), "3:50:9");
    // The list is stored as one value, its entries parted by single spaces and in the order given.
    EXPECT_EQ(StoreValue("/etc/defence.conf", "allow"),
              "192.0.2.0/24 2001:db8::/32 198.51.100.7");
    // The revision returned by a write equals that of the next read, so a caller can use it for a
    // further guarded write without reading in between.
    EXPECT_EQ(set.revision, GetDefencePolicy(nullptr).revision);
}

struct BadValue {
    const char *params;
    const char *message;  // a part of the error's text
};

// Joins the device fixture with a BadValue parameter, so every value runs as a test of its own
// with its own fixture object and a failure names the value.
class DefenceBadValueTest : public DefencePolicyTest,
                            public ::testing::WithParamInterface<BadValue> {};

TEST_P(DefenceBadValueTest, IsRefusedAndNothingIsStored)
{
    // A stored policy first, so that "nothing changed" is a visible claim.
    ASSERT_EQ(SetDefencePolicy(ParseJson(R"({"max_failures":7})"), nullptr).hostCode, 0);
    // Compared as raw text at the end, so even a rewrite with the same meaning but another form
    // would be noticed.
    std::string before = ReadDeviceFile("/etc/defence.conf");
    DefenceResult result = SetDefencePolicy(ParseJson(GetParam().params), nullptr);
    EXPECT_EQ(result.hostCode, kHostBadPolicy);
    EXPECT_NE(result.message.find(GetParam().message), std::string::npos) << result.message;
    EXPECT_EQ(ReadDeviceFile("/etc/defence.conf"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DefenceBadValueTest,
    ::testing::Values(
        BadValue{R"({"max_failures":-1})", "max_failures"},
        BadValue{R"({"max_failures":0})", "max_failures"},
        BadValue{R"({"max_failures":2.5})", "whole number"},
        BadValue{R"({"window":0})", "window"},
        BadValue{R"({"ban_time":"60"})", "ban_time"},
        BadValue{R"({"ban_time":99999999999})", "ban_time"},
        BadValue{R"({"enabled":1})", "enabled"},
        BadValue{R"({"allow":["300.1.2.3"]})", "300.1.2.3"},
        BadValue{R"({"allow":["example.com"]})", "example.com"},
        BadValue{R"({"allow":["0.0.0.0/0"]})", "every address"},
        BadValue{R"({"allow":["::/0"]})", "every address"},
        BadValue{R"({"allow":["10.0.0.1/8"]})", "beyond its prefix"},
        BadValue{R"({"allow":["10.0.0.0/33"]})", "prefix"},
        BadValue{R"({"allow":"10.0.0.0/8"})", "list"},
        BadValue{R"({"allow":["10.0.0.0/8",7]})", "texts"},
        BadValue{R"({"max_startups":"10:30"})", "max_startups"},
        BadValue{R"({"max_startups":"20:30:10"})", "max_startups"},
        BadValue{R"({"max_startups":"10:0:100"})", "max_startups"},
        BadValue{R"({"per_source_max_startups":-2})", "per_source_max_startups"},
        BadValue{R"({"max_auth_tries":0})", "max_auth_tries"},
        BadValue{R"({"login_grace_time":0})", "login_grace_time"},
        BadValue{R"({"ftp_max_clients":-1})", "ftp_max_clients"},
        BadValue{R"({"max_failures":3,"colour":"red"})", "unknown setting"}));

TEST_F(DefencePolicyTest, IfMatchGuardsTheWrite)
{
    // There is a revision even before any store exists, so the very first write can be guarded as
    // well.
    std::string first = GetDefencePolicy(nullptr).revision;
    std::string star = "*";
    ASSERT_EQ(SetDefencePolicy(ParseJson(R"({"window":120})"), &first).hostCode, 0);
    // The revision read first is stale now: the second write is refused.
    std::string before = ReadDeviceFile("/etc/defence.conf");
    EXPECT_EQ(SetDefencePolicy(ParseJson(R"({"window":240})"), &first).hostCode, kHostChanged);
    EXPECT_EQ(ReadDeviceFile("/etc/defence.conf"), before);
    // A value that is not in the form of a revision gets its own code, to be told apart from a
    // well-formed one that is merely out of date.
    std::string malformed = "abc";
    EXPECT_EQ(SetDefencePolicy(ParseJson(R"({"window":240})"), &malformed).hostCode,
              kHostBadIfMatch);
    // A star matches whatever revision is current. The read after it shows that the guard applies
    // to reads too: the first revision no longer fits.
    EXPECT_EQ(SetDefencePolicy(ParseJson(R"({"window":240})"), &star).hostCode, 0);
    EXPECT_EQ(GetDefencePolicy(&first).hostCode, kHostChanged);
}

TEST_F(DefencePolicyTest, StoreEditedByHandIntoNonsenseIsAnErrorNotTheDefaults)
{
    // The set below changes only window, yet it must fail as well: it would have to merge with
    // values that cannot be read, and falling back to defaults would silently drop the
    // administrator's settings. The file stays as found, to be repaired by hand.
    WriteDeviceFile("/etc/defence.conf", "max_failures=\"-4\"\n");
    DefenceResult result = GetDefencePolicy(nullptr);
    EXPECT_EQ(result.hostCode, kHostPolicyStore);
    EXPECT_EQ(SetDefencePolicy(ParseJson(R"({"window":60})"), nullptr).hostCode,
              kHostPolicyStore);
    EXPECT_EQ(ReadDeviceFile("/etc/defence.conf"), "max_failures=\"-4\"\n");
}

TEST_F(DefencePolicyTest, AllowListMatchesAddressesAndRangesOfBothFamilies)
{
    ASSERT_EQ(SetDefencePolicy(ParseJson(R"({"allow":["192.0.2.0/24","2001:db8::/32",
        "127.0.0.9"]})"), nullptr).hostCode, 0);
    // Loaded from the store and not built by hand, so the test also covers the way from the stored
    // text back to ranges.
    qarnsim::DefencePolicy policy;
    std::string error;
    ASSERT_TRUE(qarnsim::LoadDefencePolicy(policy, error)) << error;
    const std::pair<const char *, bool> cases[] = {
        {"192.0.2.0", true},        {"192.0.2.255", true},       {"192.0.3.0", false},
        {"127.0.0.9", true},        {"127.0.0.2", false},        {"::ffff:192.0.2.8", true},
        {"2001:db8:ffff::1", true}, {"2001:db9::1", false},      {"::1", false},
        {"not-an-address", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qarnsim::InAllowList(policy, c.first), c.second) << c.first;
    }
}

TEST_F(DefencePolicyTest, LiftOfAnAddressThatIsNotBannedSaysSo)
{
    // A valid address without a ban and a text that is no address get different codes; 300 is
    // above the 255 an IPv4 part can hold. With no engine running the list is still answered,
    // empty and with code 0.
    EXPECT_EQ(LiftOneBan("127.0.0.2").hostCode, kHostNoSuchBan);
    EXPECT_EQ(LiftOneBan("127.0.0.300").hostCode, kHostBadAddress);
    EXPECT_EQ(LiftOneBan("../etc").hostCode, kHostBadAddress);
    Json::Value bans = Data(ListBans());
    EXPECT_EQ(bans["bans"].size(), 0u);
    EXPECT_FALSE(bans["engine"]["running"].asBool());
}

TEST_F(DefencePolicyTest, BansListShowsOnlyBansInForceAndLiftRemovesOne)
{
    long long now = qarnsim::live::NowUnixMs();
    // An existing directory is as good as a new one, hence the look at errno. The parent has to be
    // made first.
    ASSERT_EQ(mkdir((root + "/live").c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir((root + "/live/defence").c_str(), 0700) == 0 || errno == EEXIST, true);
    // The two times are start and end in Unix milliseconds. This ban ended a second ago, so
    // although it is in the written list it must not be shown and cannot be lifted; the other has
    // a minute left.
    qarnsim::Ban ended{"127.0.0.3", now - 20000, now - 1000, 5, "ftp"};
    qarnsim::Ban current{"2001:db8::2", now - 1000, now + 60000, 6, "sftp"};
    ASSERT_TRUE(qarnsim::live::WriteBanList({ended, current}));
    Json::Value bans = Data(ListBans())["bans"];
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0]["address"].asString(), "2001:db8::2");
    EXPECT_EQ(bans[0]["failures"].asInt(), 6);
    EXPECT_EQ(bans[0]["protocol"].asString(), "sftp");
    // 24 is the length of a UTC time with milliseconds, such as 2026-12-26T02:03:04.567Z.
    EXPECT_EQ(bans[0]["until"].asString().size(), 24u);
    EXPECT_EQ(LiftOneBan("127.0.0.3").hostCode, kHostNoSuchBan);
    // Any spelling of the address finds it.
    EXPECT_EQ(LiftOneBan("2001:DB8:0::2").hostCode, 0);
    EXPECT_EQ(Data(ListBans())["bans"].size(), 0u);
    // The lift is also written down in the lifts file, under the short lower-case spelling of the
    // address and not as the caller typed it.
    EXPECT_NE(ReadDeviceFile("/live/defence/lifts").find("2001:db8::2|"), std::string::npos);
}

// The count that /metrics shows reads only each ban's end, and agrees with
// the list wherever the list can be read.
TEST_F(DefencePolicyTest, BansInForceAreCountedAsTheListHoldsThem)
{
    ASSERT_EQ(mkdir((root + "/live").c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir((root + "/live/defence").c_str(), 0700) == 0 || errno == EEXIST, true);
    const std::string now = std::to_string(qarnsim::live::NowUnixMs());
    const std::string later = std::to_string(qarnsim::live::NowUnixMs() + 600000);
    const std::string ended = "127.0.0.3|1|2|5|ftp\n";
    const std::string current = "127.0.0.4|" + now + "|" + later + "|5|sftp\n";
    const struct {
        const char *name;
        bool present;
        std::string text;
        bool readable;
        // A missing list and an empty one both mean no bans, not an error. Lines are counted one
        // by one, so the same ban twice gives 2, and a last line without its newline still counts.
        // One bad line makes the whole list unreadable, and the count is then 0 even when a good
        // line came before it.
        long long inForce;
    } kCases[] = {
        {"no list", false, "", true, 0},
        {"an empty list", true, "", true, 0},
        {"ended and in force", true, ended + current + current, true, 2},
        {"the last line without its end", true, current + current.substr(0, current.size() - 1),
         true, 2},
        {"an end that is no number", true, current + "127.0.0.5|1|soon|5|ftp\n", false, 0},
        {"a line of three fields", true, current + "127.0.0.5|1|2\n", false, 0},
        {"an end with a sign", true, "127.0.0.5|1|-" + later + "|5|ftp\n", false, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string file = root + "/live/defence/bans";
        // Removes the file of the previous case, so that "no list" really has none. The result is
        // ignored because there may be nothing to remove.
        unlink(file.c_str());
        if (c.present) {
            WriteDeviceFile("/live/defence/bans", c.text);
        }
        // Starts at a value no case expects, so the comparison also proves that the function sets
        // the count when it fails.
        long long count = -1;
        std::string error;
        EXPECT_EQ(qarnsim::CountBansInForce(count, error), c.readable) << error;
        EXPECT_EQ(count, c.inForce);
        std::vector<qarnsim::Ban> bans;
        // The comparison runs one way only: whenever the full reader accepts the list, the count
        // must have succeeded and agree with it. The full reader may be stricter, as it also looks
        // at the other fields.
        if (qarnsim::ReadBans(bans, error)) {
            EXPECT_TRUE(c.readable);
            EXPECT_EQ(static_cast<long long>(bans.size()), c.inForce);
        }
    }
}

TEST(LoginRecord, ReadsRefusedLoginsAndNothingElse)
{
    const std::pair<const char *, int> cases[] = {
        // 1: a refused login, 0: a record that is no refused login, -1: not a record.
        {R"({"time":"2026-12-26T02:03:04.567Z","protocol":"ftp","login":"a","address":"127.0.0.2","port":1,"action":"login","path":"","bytes":0,"result":"refused"})", 1},
        {R"({"time":"2026-12-26T02:03:04Z","protocol":"sftp","login":"a","address":"::ffff:127.0.0.2","port":1,"action":"login","path":"","bytes":0,"result":"refused","reason":"password"})", 1},
        {R"({"time":"2026-12-26T02:03:04.567Z","protocol":"ftps","login":"a","address":"127.0.0.2","port":1,"action":"login","path":"","bytes":0,"result":"ok"})", 0},
        {R"({"time":"2026-12-26T02:03:04.567Z","protocol":"ftp","login":"a","address":"127.0.0.2","port":1,"action":"upload","path":"/x","bytes":0,"result":"refused"})", 0},
        {R"({"time":"2026-12-26T02:03:04.567Z","protocol":"http","login":"a","address":"127.0.0.2","port":1,"action":"login","path":"","bytes":0,"result":"refused"})", -1},
        {R"({"time":"yesterday","protocol":"ftp","login":"a","address":"127.0.0.2","port":1,"action":"login","path":"","bytes":0,"result":"refused"})", -1},
        {R"({"time":"2026-12-26T02:03:04.567Z","protocol":"ftp","login":"a","address":"host.example","port":1,"action":"login","path":"","bytes":0,"result":"refused"})", -1},
        {R"({"time":"2026-12-26T02:03:04.567Z","protocol":"ftp","login":"a","address":"127.0.0.2","port":1,"action":"login","path":"","bytes":0,"result":"refused")", -1},
        {R"({"time":"2026-12-26T02:03:04.567Z","address":"127.0.0.2","address":"127.0.0.3","protocol":"ftp","action":"login","result":"refused"})", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        LoginRecord record;
        bool parsed = qarnsim::live::ParseLoginRecord(c.first, record);
        // Folds the two results into one number: a parse failure is -1 whatever the record holds.
        // A refused upload gives 0, because only the action "login" counts. An unknown protocol, a
        // host name as address, a missing closing brace and a repeated key each give -1.
        EXPECT_EQ(parsed ? (record.refused ? 1 : 0) : -1, c.second) << c.first;
    }
    LoginRecord record;
    ASSERT_TRUE(qarnsim::live::ParseLoginRecord(cases[1].first, record));
    // The second case has a mapped IPv4 address and a time without a fraction: the address is
    // reduced to its IPv4 form, so one client is counted under one name, and the milliseconds are
    // 0.
    EXPECT_EQ(record.address, "127.0.0.2");
    EXPECT_EQ(record.timeMs % 1000, 0);
    long long ms = 0;
    ASSERT_TRUE(qarnsim::live::ParseUtcTime("1970-01-01T00:00:01.5Z", ms));
    // The fraction is read as a decimal, not as a count of milliseconds: ".5" is 500 ms, which
    // makes 1500 and not 1005.
    EXPECT_EQ(ms, 1500);
}

// Failures as README says: N within the window ban; a success between
// them changes nothing; failures that left the window count no more.
TEST(FailureCounter, CountsWithinTheWindowOnly)
{
    const long long minute = 60000;
    const long long window = 10 * minute;
    struct Case {
        const char *name;
        std::vector<long long> failures;  // times, ms
        int bannedAt;                     // index of the failure that bans, -1: none
    };
    // Five failures ban, and bannedAt counts from 0, so the fifth is index 4. The window's edge is
    // exact: with the first failure at 0, a fifth at 599999 still bans, while at 600000 the first
    // has dropped out and only four remain. In the last case the two old ones are gone, so the
    // fifth fresh failure, index 6, bans.
    const Case cases[] = {
        {"five at once", {0, 1, 2, 3, 4}, 4},
        {"four", {0, 1, 2, 3}, -1},
        {"four, a success, four more", {0, 1, 2, 3, 5, 6, 7, 8}, 4},
        {"spread just inside the window", {0, 2 * minute, 4 * minute, 6 * minute, window - 1}, 4},
        {"the first left the window", {0, 2 * minute, 4 * minute, 6 * minute, window}, -1},
        {"two old ones, five fresh", {0, 1, window + 10, window + 11, window + 12, window + 13,
                                       window + 14}, 6},
    };
    for (const Case &c : cases) {
        FailureCounter counter;
        int bannedAt = -1;
        // Ends at the first ban, since the case names only the failure that triggers it.
        for (size_t i = 0; i < c.failures.size() && bannedAt < 0; ++i) {
            int counted = 0;
            if (counter.Refused("127.0.0.2", c.failures[i], window, 5, counted)) {
                bannedAt = static_cast<int>(i);
                EXPECT_EQ(counted, 5) << c.name;
            }
            int other = 0;
            // A second address gets the same failures to show that counts are kept apart: were
            // they shared, it would be banned before its own fifth failure. Refused stands to the
            // left of the && so that it runs, and counts, on every pass.
            EXPECT_FALSE(counter.Refused("127.0.0.3", c.failures[i], window, 5, other) &&
                         i < 4) << c.name;
        }
        EXPECT_EQ(bannedAt, c.bannedAt) << c.name;
    }
}

TEST(FailureCounter, LiftForgetsTheFailuresBeforeIt)
{
    FailureCounter counter;
    int counted = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(counter.Refused("127.0.0.2", i, 600000, 5, counted));
    }
    // The time given is included: the failures at 0, 1, 2 and 3 are all forgotten. The next one at
    // 10 would otherwise be the fifth within the window and ban; now it counts as 1.
    counter.ForgetUpTo("127.0.0.2", 3);
    EXPECT_FALSE(counter.Refused("127.0.0.2", 10, 600000, 5, counted));
    EXPECT_EQ(counted, 1);
}

// Under test the firewall is changed only in a namespace of the test's own.
// The script only lists, so even a guard that failed would change nothing.
TEST(FirewallGuard, RefusesOutsideATestNamespace)
{
    setenv("QARN_FIREWALL_TEST_GUARD", "1", 1);
    const char *netns = getenv("QARN_TEST_NETNS");
    // Copied before unsetenv, as the pointer from getenv may not stay valid once the environment
    // changes. The pointer itself is used later only to tell whether the variable was set.
    std::string saved = netns ? netns : "";
    unsetenv("QARN_TEST_NETNS");
    testing::internal::CaptureStderr();
    bool ran = qarnsim::live::RunNft("list tables\n");
    std::string said = testing::internal::GetCapturedStderr();
    if (netns) {
        setenv("QARN_TEST_NETNS", saved.c_str(), 1);
    }
    // A false result alone proves little, since it could also come from nft failing to run. The
    // message shows that the guard was what stopped it.
    EXPECT_FALSE(ran);
    EXPECT_NE(said.find("not changed"), std::string::npos) << said;
}

}  // namespace
