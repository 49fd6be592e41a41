// The FTP security API's "list_ftp_share" and the FTP reachability test of
// the anonymous chroot share.
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/security_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The array is built in the order given, so comparing an answer with it checks order and
// duplicates as well as membership. Starting from arrayValue makes an empty list compare as [] and
// not as null.
Json::Value Names(const Lines &names)
{
    Json::Value array(Json::arrayValue);
    for (const std::string &name : names) {
        array.append(name);
    }
    return array;
}

// ---------------------------------------------------------------- listing

TEST_F(SecurityTest, SecurityListOfTheSampleDeviceLeavesOutHomes)
{
    Answer answer = ListShares();

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data["share"], Names({"public", "photo", "private"}));
    // Comparing the whole journal list, not just looking for an entry, also shows that the call
    // was made exactly once.
    EXPECT_EQ(JournalOf("VEXLCSzListAlloc"), (Lines{"VEXLCSzListAlloc 1024"}));
    EXPECT_EQ(JournalOf("QARNFTPShareEnum"), (Lines{"QARNFTPShareEnum 0xA07"}));
    // One free balances the one allocation above; a second would release the same list twice.
    EXPECT_EQ(JournalOf("VEXLCSzListFree").size(), 1u);
}

TEST_F(SecurityTest, SecurityListKeepsTheEnumerationOrderAndDropsHomesInAnyCase)
{
    // Of the six rows, HoMeS and HOMES are dropped whatever their case. homesick stays because the
    // whole name has to match, not a prefix. Both alpha rows stay because equal names are not
    // merged, which leaves zeta, homesick, alpha, alpha, unsorted.
    WriteDeviceFile(kSharesConf,
                    "zeta|/volume1/zeta|ftp=2\n"
                    "HoMeS|/volume1/homes|\n"
                    "homesick|/volume1/homesick|\n"
                    "alpha|/volume1/alpha|ftp=1\n"
                    "HOMES|/volume1/HOMES|\n"
                    "alpha|/volume1/alpha2|\n");

    Answer answer = ListShares();

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data["share"], Names({"zeta", "homesick", "alpha", "alpha"}));
}

class SecurityEmptyList : public SecurityTest, public ::testing::WithParamInterface<const char *> {
};

// The whole data object is compared, so a missing "share" field or a null in its place would fail
// as well as a stray name.
TEST_P(SecurityEmptyList, AnswersAnEmptyArray)
{
    WriteDeviceFile(kSharesConf, GetParam());

    Answer answer = ListShares();

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data, ParseJson(R"({"share":[]})"));
}

// In the first value the enumeration does find a share, and dropping homes is what empties the
// list.
INSTANTIATE_TEST_SUITE_P(SecurityShares, SecurityEmptyList,
                         ::testing::Values("homes|/volume1/homes|admin=2\n", ""));

// Each case uses one of two ways to fail: `call` set makes that call fail, while a null `call`
// makes the test write `shares` to the device instead.
struct ListFault {
    const char *name;
    const char *call;    // the call made to fail, or null for a broken share file
    const char *shares;  // the broken share file when `call` is null
    // Only the fault's own log line; the test itself adds the request line that follows it.
    const char *log;
    // 0 when the allocation itself failed, since there is no list to release; 1 when the
    // enumeration failed after it, since the list already exists by then.
    size_t frees;      // lists freed
};

class SecurityListFault : public SecurityTest, public ::testing::WithParamInterface<ListFault> {
};

TEST_P(SecurityListFault, FailsWithTheErrorNumberAndFreesTheList)
{
    const ListFault &fault = GetParam();
    // The fault has to be in place before ListShares runs, whichever way it is made.
    if (fault.call) {
        qarnsim::FailCall(fault.call);
    } else {
        WriteDeviceFile(kSharesConf, fault.shares);
    }

    Answer answer = ListShares();

    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, 1902);
    // The error is logged before the request it belongs to, and the exact comparison rules out
    // further lines.
    EXPECT_EQ(Logs(), (Lines{fault.log, "security:307 Request: {}\n"}));
    EXPECT_EQ(JournalOf("VEXLCSzListFree").size(), fault.frees);
}

// Calls made to fail report 1F00, while a share file that cannot be parsed reports 600. "public"
// alone lacks the separators, "ftp=2 " has a trailing space, and 2147483648 is one more than a
// 32-bit int can hold. One bad row fails the whole listing.
INSTANTIATE_TEST_SUITE_P(
    SecurityShares, SecurityListFault,
    ::testing::Values(ListFault{"Alloc", "VEXLCSzListAlloc", nullptr,
                                "security:190 Failed to VEXLCSzListAlloc. Err = [1F00]", 0},
                      ListFault{"Enum", "QARNFTPShareEnum", nullptr,
                                "security:201 Failed to QARNFTPShareEnum. Err = [1F00]", 1},
                      ListFault{"BrokenShareFile", nullptr, "public\n",
                                "security:201 Failed to QARNFTPShareEnum. Err = [600]", 1},
                      // A privilege must be a whole int.
                      ListFault{"PrivilegeNotANumber", nullptr, "public|/volume1/public|ftp=rw\n",
                                "security:201 Failed to QARNFTPShareEnum. Err = [600]", 1},
                      ListFault{"PrivilegeWithTail", nullptr, "public|/volume1/public|ftp=2 \n",
                                "security:201 Failed to QARNFTPShareEnum. Err = [600]", 1},
                      ListFault{"PrivilegeMissing", nullptr, "public|/volume1/public|ftp=\n",
                                "security:201 Failed to QARNFTPShareEnum. Err = [600]", 1},
                      ListFault{"PrivilegeBeyondInt", nullptr,
                                "public|/volume1/public|ftp=2147483648\n",
                                "security:201 Failed to QARNFTPShareEnum. Err = [600]", 1}),
    [](const ::testing::TestParamInfo<ListFault> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- reachability

struct Reach {
    // Becomes part of the test's name, so it has to be unique here and made of letters, digits or
    // underscores.
    const char *name;
    // Placed after the second bar of the share's row, with commas between the items.
    const char *privileges;  // the share's USER=PRIVILEGE list
    bool reachable;
};

class SecurityShareReach : public SecurityTest, public ::testing::WithParamInterface<Reach> {};

TEST_P(SecurityShareReach, OnlyNoAccessForFtpIsRefused)
{
    const Reach &reach = GetParam();
    WriteDeviceFile(kSharesConf, std::string("drop|/volume1/public|") + reach.privileges + "\n");

    Answer answer = Set(R"({"anonymous_chroot":true,"anonymous_chroot_share":"drop"})");

    EXPECT_EQ(answer.success, reach.reachable);
    // A success carries code 0, so both outcomes are checked by one comparison.
    EXPECT_EQ(answer.code, reach.reachable ? 0 : 1905);
    // A refused request must not leave "drop" behind in the store.
    EXPECT_EQ(Stored("anonymous_chroot_share"), reach.reachable ? "drop" : "");
    // The same three calls are expected for both outcomes: a refusal has to release the share too,
    // and only after its privilege was read.
    EXPECT_EQ(JournalOfAny({"QARNShareGet", "QARNShareUserPrivGet", "QARNShareFree"}),
              (Lines{"QARNShareGet drop", "QARNShareUserPrivGet ftp drop", "QARNShareFree drop"}));

    // The listing offers the share whatever its privileges.
    Answer listed = ListShares();
    ASSERT_TRUE(listed.success);
    EXPECT_EQ(listed.data["share"], Names({"drop"}));
}

// Only the item for ftp decides: "admin=4,ftp=3" is reachable although admin has 4, and
// "ftp=4,admin=2" is refused although admin has 2. A user with no item is refused just like one
// with 4.
INSTANTIATE_TEST_SUITE_P(
    SecurityShares, SecurityShareReach,
    ::testing::Values(Reach{"ReadOnly", "ftp=1", true}, Reach{"ReadWrite", "ftp=2,admin=4", true},
                      Reach{"NoAccess", "ftp=4,admin=2", false},
                      Reach{"NotListed", "admin=2", false},
                      // Every value other than 4 is some access, not only 1 and 2.
                      Reach{"Zero", "ftp=0", true}, Reach{"Three", "admin=4,ftp=3", true},
                      Reach{"Eight", "ftp=8,admin=4", true},
                      Reach{"LargeValue", "ftp=2147483647", true},
                      // The first item for the user counts.
                      Reach{"FirstItemWins", "ftp=4,ftp=2", false}),
    [](const ::testing::TestParamInfo<Reach> &info) { return std::string(info.param.name); });

// When the share is not found there is nothing to ask privileges of and nothing to free, so the
// journal ends after the lookup. The caller sees 1905, the same code as for a share without
// access.
TEST_F(SecurityTest, SecurityShareLookupFailureFreesNothingItDidNotGet)
{
    Answer answer = Set(R"({"anonymous_chroot":true,"anonymous_chroot_share":"nosuch"})");

    EXPECT_EQ(answer.code, 1905);
    EXPECT_EQ(JournalOfAny({"QARNShareGet", "QARNShareUserPrivGet", "QARNShareFree"}),
              (Lines{"QARNShareGet nosuch"}));
}

}  // namespace
