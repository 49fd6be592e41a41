// The device's chroot rule store and account lookups as the chroot handler
// uses them: a built rule parses back to its kind, account name and path.
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/account.h"
#include "platform/ftp.h"
#include "tests/chroot_fixture.h"

namespace {

class ChrootRuleStore : public ChrootTest {};

struct RoundTrip {
    int isUser;
    unsigned int id;
    const char *path;
    const char *name;
};

TEST_F(ChrootRuleStore, ParsingABuiltRuleGivesBackKindNameAndPath)
{
    const RoundTrip cases[] = {
        {1, 1025, "/public/docs", "alice"},
        {0, 100, "/home", "users"},
        // A group and a user whose ids are equal stay apart by kind.
        {0, 101, "/public/a:b c", "administrators"},
        {1, 1024, "", "admin"},
    };
    for (const RoundTrip &trip : cases) {
        char rule[2048] = {};
        ASSERT_EQ(QARNFTPChrootRuleFormat(rule, sizeof(rule), trip.isUser, trip.id, trip.path), 0)
            << trip.path;
        // Starts at -1, which is neither kind, so a parse that reports success without setting the
        // kind fails the comparison below.
        int isUser = -1;
        char name[492] = {};
        char path[4096] = {};
        ASSERT_EQ(QARNFTPChrootRuleParseToName(rule, &isUser, name, sizeof(name), path,
                                               sizeof(path)),
                  0)
            << rule;
        EXPECT_EQ(isUser, trip.isUser);
        EXPECT_STREQ(name, trip.name);
        EXPECT_STREQ(path, trip.path);
    }
}

TEST_F(ChrootRuleStore, ParseRefusesWhatDoesNotFitTheBuffers)
{
    int isUser = 0;
    // Six bytes hold "admin" and its ending NUL exactly. "administrators" needs 15, so the group
    // rule must be refused, while the user rule is the tightest fit that must still pass.
    char name[6] = {};
    char path[4096] = {};

    EXPECT_LT(QARNFTPChrootRuleParseToName("group:101:/public", &isUser, name, sizeof(name), path,
                                           sizeof(path)),
              0);
    EXPECT_EQ(QARNFTPChrootRuleParseToName("user:1024:/public", &isUser, name, sizeof(name), path,
                                           sizeof(path)),
              0);
    EXPECT_STREQ(name, "admin");
}

TEST_F(ChrootRuleStore, SaveRefusesARuleThatWouldNotStayOneLine)
{
    StoreRules({"user:1025:/public/docs"});
    // The first text carries a second rule behind a newline and would be stored as two lines; the
    // second would be stored as a blank one. Each is pushed after a good rule, so the whole list
    // has to be refused.
    const char *bad[] = {"user:1025:/a\nuser:1024:/", ""};
    for (const char *rule : bad) {
        PVEXLCSZLIST list = VEXLCSzListAlloc(4);
        ASSERT_NE(list, nullptr);
        VEXLCSzListPush(&list, "group:100:/home");
        VEXLCSzListPush(&list, rule);

        EXPECT_LT(QARNFTPChrootRuleSave(list), 0);
        VEXLCSzListFree(list);
    }
    // Neither refused save may leave a trace: the good "group:100:/home" of the same list is not
    // stored either, and the earlier rule is still there.
    EXPECT_EQ(StoredRules(), "user:1025:/public/docs\n");
}

// The stored lines as the enumeration hands them out.
std::vector<std::string> EnumeratedRules()
{
    PVEXLCSZLIST list = VEXLCSzListAlloc(1);
    std::vector<std::string> rules;
    if (!list) {
        return {"(no list)"};
    }
    if (QARNFTPChrootRuleEnum(&list) < 0) {
        rules.push_back("(failed)");
    }
    for (int i = 0; i < list->nItem; ++i) {
        rules.push_back(VEXLCSzListGet(list, i));
    }
    VEXLCSzListFree(list);
    return rules;
}

TEST_F(ChrootRuleStore, EnumListsEveryNonEmptyLineInFileOrder)
{
    struct Case {
        const char *content;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"", {}},
        {"\n\n\n", {}},
        {"user:1025:/public/docs\n", {"user:1025:/public/docs"}},
        // The last line needs no line break; empty lines in between are skipped.
        {"\nuser:1025:/a\n\n\ngroup:100:/home\nuser:1024:/b",
         {"user:1025:/a", "group:100:/home", "user:1024:/b"}},
        // A line that would not parse is still listed: parsing it is the caller's step.
        {"x\nuser:1025:\n", {"x", "user:1025:"}},
    };
    for (const Case &test : cases) {
        WriteDeviceFile(kRulesFile, test.content);
        EXPECT_EQ(EnumeratedRules(), test.rules) << test.content;
    }
    // A rule store that is gone fails the call.
    ASSERT_EQ(unlink((root + kRulesFile).c_str()), 0);
    EXPECT_EQ(EnumeratedRules(), std::vector<std::string>{"(failed)"});
}

TEST_F(ChrootRuleStore, LookupsRefillTheRecordThatTheSlotHolds)
{
    PQARNUSER user = nullptr;
    ASSERT_EQ(QARNUserGet("alice", &user), 0);
    // The slot already holds alice's record here, so this call has to overwrite every field that
    // is read below, not only fill an empty slot.
    ASSERT_EQ(QARNUserGet("guest", &user), 0);
    EXPECT_STREQ(user->szName, "guest");
    EXPECT_EQ(user->uid, 1026u);
    EXPECT_LT(QARNUserGet("nosuchuser", &user), 0);

    PQARNGROUP group = nullptr;
    ASSERT_EQ(QARNGroupGet("administrators", &group), 0);
    EXPECT_EQ(group->gid, 101u);
    // alice exists, but as a user: a group lookup must not find user names.
    EXPECT_LT(QARNGroupGet("alice", &group), 0);
}

}  // namespace
