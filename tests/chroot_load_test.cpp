// "load" of the chroot-user API: every stored rule that parses, in stored
// order, with whether its path leads to a directory.
#include <fstream>
#include <unistd.h>

#include "tests/chroot_fixture.h"

namespace {

class ChrootLoad : public ChrootTest {};

TEST_F(ChrootLoad, NoStoredRulesListsNothing)
{
    Answer answer = Load();

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_EQ(answer.data["total"].type(), Json::uintValue);
    EXPECT_EQ(answer.data["total"].asUInt(), 0u);
    EXPECT_TRUE(answer.data["rules"].isArray());
    EXPECT_EQ(answer.data["rules"].size(), 0u);
    EXPECT_TRUE(Logs().empty());
}

// One stored rule and what "load" lists for it; `listed` false means the
// rule does not parse and is left out.
struct StoredRule {
    const char *line;
    bool listed;
    const char *name;
    const char *type;
    const char *path;
    bool pathExists;
};

const StoredRule kStoredRules[] = {
    {"user:1025:/public/docs", true, "alice", "user", "/public/docs", true},
    // "/home" exists with no share of that name.
    {"group:100:/home", true, "users", "group", "/home", true},
    // Only "/home" itself: paths that merely begin like it are share paths.
    {"user:1025:/homework", true, "alice", "user", "/homework", false},
    {"user:1025:/home/x", true, "alice", "user", "/home/x", false},
    {"user:1025:/homes/nobody", true, "alice", "user", "/homes/nobody", false},
    {"user:1025:/HOME", true, "alice", "user", "/HOME", false},
    {"user:1025:/home/", true, "alice", "user", "/home/", false},
    // Slash, share, slash: the share's own directory.
    {"user:1024:/public/", true, "admin", "user", "/public/", true},
    {"group:101:/photo", true, "administrators", "group", "/photo", true},
    // "/" looks up a share with an empty name, which does not exist.
    {"user:1026:/", true, "guest", "user", "/", false},
    {"user:1025:/public/docs/missing", true, "alice", "user", "/public/docs/missing", false},
    {"user:1025:/public/readme.txt", true, "alice", "user", "/public/readme.txt", false},
    {"user:1025:/public/link", true, "alice", "user", "/public/link", true},
    {"group:100:/nosuchshare", true, "users", "group", "/nosuchshare", false},
    // Leads to the existing directory of the share "private" if resolved.
    {"user:1025:/public/../private", true, "alice", "user", "/public/../private", false},
    {"user:1025:", true, "alice", "user", "", false},
    {"not a rule", false, "", "", "", false},
    {"user:4242:/public", false, "", "", "", false},
    {"member:1025:/public", false, "", "", "", false},
    {"user:alice:/public", false, "", "", "", false},
};

TEST_F(ChrootLoad, ListsParsedRulesInStoredOrderWithPathExistence)
{
    WriteDeviceFile("/volume1/public/readme.txt", "hello\n");
    ASSERT_EQ(symlink((root + "/volume1/public/docs").c_str(),
                      (root + "/volume1/public/link").c_str()),
              0);
    std::vector<std::string> lines;
    Json::Value expected(Json::arrayValue);
    for (const StoredRule &stored : kStoredRules) {
        lines.push_back(stored.line);
        if (!stored.listed) {
            continue;
        }
        Json::Value rule;
        rule["name"] = stored.name;
        rule["type"] = stored.type;
        rule["path"] = stored.path;
        rule["path_exist"] = stored.pathExists;
        expected.append(rule);
    }
    StoreRules(lines);

    Answer answer = Load();

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(answer.data["total"].asUInt(), expected.size());
    ASSERT_EQ(answer.data["rules"].size(), expected.size());
    for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(answer.data["rules"][i], expected[i]) << "rule " << i;
    }
    EXPECT_TRUE(Logs().empty());
}

TEST_F(ChrootLoad, LooksUpOnlyTheSharesOfPathsInsideShares)
{
    StoreRules({"group:100:/home", "user:1025:/public/docs", "user:1026:/",
                "user:1025:/public/../private", "user:1025:/../volume1", "user:1025:",
                "user:1025:/homes", "user:1025:/home/x", "user:1025:/homework"});

    ASSERT_TRUE(Load().success);

    EXPECT_EQ(JournalOf("QARNShareGet"),
              (std::vector<std::string>{"QARNShareGet public", "QARNShareGet \"\"",
                                        "QARNShareGet homes", "QARNShareGet home",
                                        "QARNShareGet homework"}));
    // Every share object that a lookup handed out is freed.
    EXPECT_EQ(JournalOf("QARNShareFree"),
              (std::vector<std::string>{"QARNShareFree public", "QARNShareFree homes"}));
    EXPECT_EQ(JournalOf("VEXLCSzListFree").size(), 1u);
}

TEST_F(ChrootLoad, ParsesEveryRuleWithTheFixedBufferSizes)
{
    StoreRules({"user:1025:/public/docs"});

    ASSERT_TRUE(Load().success);

    EXPECT_EQ(JournalOfAny({"VEXLCSzListAlloc", "QARNFTPChrootRuleEnum",
                            "QARNFTPChrootRuleParseToName", "VEXLCSzListFree"}),
              (std::vector<std::string>{"VEXLCSzListAlloc 1024", "QARNFTPChrootRuleEnum",
                                        "QARNFTPChrootRuleParseToName user:1025:/public/docs "
                                        "492 4096",
                                        "VEXLCSzListFree"}));
}

TEST_F(ChrootLoad, UnreadableStoreFailsWithThePendingError)
{
    ASSERT_EQ(unlink((root + kRulesFile).c_str()), 0);

    Answer answer = Load();

    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, 1902);
    ASSERT_EQ(Logs().size(), 2u);
    EXPECT_TRUE(StartsWith(Logs()[0],
                           "chroot:94 Failed to QARNFTPChrootRuleEnum().[0x0700 core.cpp:"))
        << Logs()[0];
    EXPECT_EQ(JournalOf("VEXLCSzListFree").size(), 1u);
}

}  // namespace
