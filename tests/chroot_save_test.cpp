// "save" of the chroot-user API: the request's rules become the stored rule
// set in one save, less the elements that cannot become rules.
#include "tests/chroot_fixture.h"

namespace {

class ChrootSave : public ChrootTest {};

// Covers the whole path from request to store and back. The rule stored beforehand must vanish,
// since a save replaces the set and does not add to it.
TEST_F(ChrootSave, SavesKnownAccountsInOrderAndLoadListsThem)
{
    StoreRules({"group:101:/photo"});

    // Two of the five elements drop out: the unknown user and the path with "..". Both
    // "path_exist" values contradict the device, to show that the request's value is not used.
    Answer saved = Save(R"({"rules":[
        {"name":"alice","type":"user","path":"/public/docs","path_exist":false},
        {"name":"nosuchuser","type":"user","path":"/public"},
        {"name":"users","type":"group","path":"/home"},
        {"name":"guest","type":"user","path":"/public/../.."},
        {"name":"guest","type":"user","path":"/nowhere","path_exist":true}]})");

    EXPECT_EQ(saved.answers, 1);
    ASSERT_TRUE(saved.success);
    EXPECT_TRUE(saved.data.isNull());
    // A single journal entry holding all three rules shows that they are stored together, not one
    // by one.
    EXPECT_EQ(JournalOf("QARNFTPChrootRuleSave"),
              (std::vector<std::string>{"QARNFTPChrootRuleSave user:1025:/public/docs "
                                        "group:100:/home user:1026:/nowhere"}));
    EXPECT_EQ(StoredRules(), "user:1025:/public/docs\ngroup:100:/home\nuser:1026:/nowhere\n");
    // Only the failed account lookup is logged; the element with the ".." path is dropped
    // silently.
    ASSERT_EQ(Logs().size(), 1u);
    EXPECT_TRUE(StartsWith(Logs()[0],
                           "chroot:156 Failed to QARNUserGet(). [nosuchuser][0x0E00 accounts.cpp:"))
        << Logs()[0];

    Answer loaded = Load();
    ASSERT_TRUE(loaded.success);
    EXPECT_EQ(loaded.data["total"].asUInt(), 3u);
    // "path_exist" is worked out on load: true for /public/docs although the request said false,
    // and false for /nowhere although it said true.
    EXPECT_EQ(loaded.data["rules"], ParseJson(R"([
        {"name":"alice","type":"user","path":"/public/docs","path_exist":true},
        {"name":"users","type":"group","path":"/home","path_exist":true},
        {"name":"guest","type":"user","path":"/nowhere","path_exist":false}])"));
}

TEST_F(ChrootSave, OnlyTheExactTypeUserNamesAUser)
{
    ASSERT_TRUE(Save(R"({"rules":[
        {"name":"users","type":"group","path":"/a"},
        {"name":"users","type":"","path":"/b"},
        {"name":"administrators","type":"User","path":"/c"},
        {"name":"alice","type":"user","path":"/d"},
        {"name":"guest","type":"user","path":"/e"},
        {"name":"users","type":"users","path":"/f"},
        {"name":"administrators","type":"user ","path":"/g"},
        {"name":"users","type":" user","path":"/h"},
        {"name":"users","type":"USER","path":"/i"},
        {"name":"users","type":"use","path":"/j"},
        {"name":"users","type":"user\u0000","path":"/k"}]})")
                    .success);

    // In the format entries, 1 marks a user and 0 a group, followed by the account's id. Each
    // lookup comes directly before its own format call, so the elements are handled one at a time
    // in request order.
    EXPECT_EQ(JournalOfAny({"QARNUserGet", "QARNGroupGet", "QARNFTPChrootRuleFormat"}),
              (std::vector<std::string>{
                  "QARNGroupGet users", "QARNFTPChrootRuleFormat 2048 0 100 /a",
                  "QARNGroupGet users", "QARNFTPChrootRuleFormat 2048 0 100 /b",
                  "QARNGroupGet administrators", "QARNFTPChrootRuleFormat 2048 0 101 /c",
                  "QARNUserGet alice", "QARNFTPChrootRuleFormat 2048 1 1025 /d",
                  "QARNUserGet guest", "QARNFTPChrootRuleFormat 2048 1 1026 /e",
                  "QARNGroupGet users", "QARNFTPChrootRuleFormat 2048 0 100 /f",
                  "QARNGroupGet administrators", "QARNFTPChrootRuleFormat 2048 0 101 /g",
                  "QARNGroupGet users", "QARNFTPChrootRuleFormat 2048 0 100 /h",
                  "QARNGroupGet users", "QARNFTPChrootRuleFormat 2048 0 100 /i",
                  "QARNGroupGet users", "QARNFTPChrootRuleFormat 2048 0 100 /j",
                  "QARNGroupGet users", "QARNFTPChrootRuleFormat 2048 0 100 /k"}));
    EXPECT_EQ(StoredRules(),
              "group:100:/a\ngroup:100:/b\ngroup:101:/c\nuser:1025:/d\nuser:1026:/e\n"
              "group:100:/f\ngroup:101:/g\ngroup:100:/h\ngroup:100:/i\ngroup:100:/j\n"
              "group:100:/k\n");
    EXPECT_TRUE(Logs().empty());
}

// alice exists as a user but not as a group, so the type alone decides where a name is looked up.
// The failure costs only that element, and the next one is still saved.
TEST_F(ChrootSave, UnknownGroupIsLoggedAndDropped)
{
    ASSERT_TRUE(Save(R"({"rules":[{"name":"alice","type":"group","path":"/public"},
                                  {"name":"users","type":"group","path":"/public"}]})")
                    .success);

    ASSERT_EQ(Logs().size(), 1u);
    EXPECT_TRUE(StartsWith(Logs()[0],
                           "chroot:163 Failed to QARNGroupGet(). [alice][0x0E00 accounts.cpp:"))
        << Logs()[0];
    EXPECT_EQ(StoredRules(), "group:100:/public\n");
}

// Parameters whose "rules" holds no elements: the stored rules are replaced
// by an empty set.
const char *const kNoRules[] = {
    "{}",
    R"({"rules":[]})",
    R"({"rules":null})",
};

class ChrootSaveNoRules : public ChrootTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ChrootSaveNoRules, SavesAnEmptyRuleSet)
{
    StoreRules({"user:1025:/public/docs"});

    Answer answer = Save(GetParam());

    ASSERT_TRUE(answer.success);
    // The entry has no rules after the name: the save call is still made with an empty list, which
    // is what clears the store.
    EXPECT_EQ(JournalOf("QARNFTPChrootRuleSave"),
              (std::vector<std::string>{"QARNFTPChrootRuleSave"}));
    EXPECT_TRUE(JournalOfAny({"QARNUserGet", "QARNGroupGet"}).empty());
    EXPECT_EQ(StoredRules(), "");
    EXPECT_TRUE(Logs().empty());
}

INSTANTIATE_TEST_SUITE_P(ChrootEmpty, ChrootSaveNoRules, ::testing::ValuesIn(kNoRules));

// A "rules" that is not an array is refused and the stored rules stay.
const char *const kRulesOfAnotherType[] = {
    R"({"rules":"x"})",
    R"({"rules":{"name":"alice","type":"user","path":"/public"}})",
    R"({"rules":7})",
    R"({"rules":false})",
};

class ChrootSaveBadRules : public ChrootTest, public ::testing::WithParamInterface<const char *> {};

// Unlike a missing or null "rules", a value of another type must not be read as an empty set,
// because that would wipe the stored rules.
TEST_P(ChrootSaveBadRules, IsRefusedAndKeepsTheStoredRules)
{
    StoreRules({"user:1025:/public/docs"});

    Answer answer = Save(GetParam());

    EXPECT_EQ(answer.code, 1901);
    ASSERT_FALSE(Logs().empty());
    EXPECT_EQ(Logs()[0], "chroot:150 Invalid type of input.");
    // The type is checked before the list is allocated, so a refused request has nothing to free
    // and never reaches the save.
    EXPECT_TRUE(JournalOfAny({"VEXLCSzListAlloc", "QARNFTPChrootRuleSave"}).empty());
    EXPECT_EQ(StoredRules(), "user:1025:/public/docs\n");
}

INSTANTIATE_TEST_SUITE_P(ChrootBadType, ChrootSaveBadRules,
                         ::testing::ValuesIn(kRulesOfAnotherType));

// An array has no "rules" member, so this behaves like "{}": the call succeeds and empties the
// store, where a wrongly typed "rules" gets code 1901.
TEST_F(ChrootSave, ParametersThatAreNotAnObjectSaveNoRules)
{
    StoreRules({"user:1025:/public/docs"});

    Answer answer = CallWith(kChrootApi, 2, "save", Json::Value(Json::arrayValue));

    ASSERT_TRUE(answer.success);
    EXPECT_EQ(StoredRules(), "");
}

// An element needs "name", "type" and "path", all three of them strings; only the last one here
// qualifies.
TEST_F(ChrootSave, DropsElementsThatAreNotRuleObjects)
{
    Answer answer = Save(R"({"rules":[1, null, "x", [], {}, {"name":5},
        {"name":"alice"},
        {"name":"alice","type":"user"},
        {"name":"alice","path":"/public"},
        {"name":"alice","type":1,"path":"/public"},
        {"name":"alice","type":"user","path":7},
        {"name":null,"type":"user","path":"/public"},
        {"name":"alice","type":"user","path":"/photo"}]})");

    ASSERT_TRUE(answer.success);
    // One lookup for thirteen elements: the fields are checked before any account is looked up, so
    // an incomplete element that names alice causes none.
    EXPECT_EQ(JournalOfAny({"QARNUserGet", "QARNGroupGet"}),
              (std::vector<std::string>{"QARNUserGet alice"}));
    EXPECT_EQ(StoredRules(), "user:1025:/photo\n");
    EXPECT_TRUE(Logs().empty());
}

// A ".." component is refused wherever it stands, while "..hidden" is an ordinary name and stays.
// The newline case matters because the store holds one rule per line: written as is, it would add
// the rule "user:1024:/".
TEST_F(ChrootSave, RefusesToBuildRulesThatLeaveTheShareOrBreakTheStore)
{
    ASSERT_TRUE(Save(R"({"rules":[
        {"name":"alice","type":"user","path":"/public/../.."},
        {"name":"alice","type":"user","path":"/public/docs/.."},
        {"name":"alice","type":"user","path":"/../volume1"},
        {"name":"alice","type":"user","path":"/public/docs\nuser:1024:/"},
        {"name":"alice","type":"user","path":"/public/a\tb"},
        {"name":"alice","type":"user","path":"/public/\u007f"},
        {"name":"alice","type":"user","path":"/public/..hidden"},
        {"name":"alice","type":"user","path":"/public/docs"}]})")
                    .success);

    // All eight elements reach the format call, so the six bad paths are turned down there and not
    // by an earlier check.
    EXPECT_EQ(JournalOf("QARNFTPChrootRuleFormat").size(), 8u);
    EXPECT_EQ(StoredRules(), "user:1025:/public/..hidden\nuser:1025:/public/docs\n");
    EXPECT_TRUE(Logs().empty());
}

TEST_F(ChrootSave, RuleTooLongForTheBufferIsDropped)
{
    Json::Value params;
    Json::Value rule;
    rule["name"] = "alice";
    rule["type"] = "user";
    // The path alone is 2056 characters, more than the 2048 passed to the format call, before the
    // type and id are added.
    rule["path"] = "/public/" + std::string(2048, 'a');
    params["rules"].append(rule);
    // append() stored a copy, so changing the path here leaves the first element as it was. The
    // short rule comes second to show that the loop goes on after a dropped one.
    rule["path"] = "/public/docs";
    params["rules"].append(rule);

    ASSERT_TRUE(CallWith(kChrootApi, 2, "save", params).success);

    EXPECT_EQ(StoredRules(), "user:1025:/public/docs\n");
}

}  // namespace
