// Failing platform calls of the chroot-user API: each fails the request
// with 1902, logs its line with the pending error and then the request,
// frees what it allocated and leaves the stored rules as they were.
#include "sim/sim.h"
#include "tests/chroot_fixture.h"

namespace {

struct Failure {
    const char *method;
    const char *call;
    const char *params;
    const char *message;  // the failure line up to the pending error
    const char *request;  // the request log line
    size_t listFrees;
};

const Failure kFailures[] = {
    {"load", "VEXLCSzListAlloc", "{}", "chroot:88 Failed to malloc for list.",
     "chroot:200 Request: {}\n", 0},
    {"load", "QARNFTPChrootRuleEnum", "{}", "chroot:94 Failed to QARNFTPChrootRuleEnum().",
     "chroot:200 Request: {}\n", 1},
    {"save", "VEXLCSzListAlloc", "{\"rules\":[]}", "chroot:147 Failed to malloc for list.",
     "chroot:215 Request: {\"rules\":[]}\n", 0},
    {"save", "QARNFTPChrootRuleSave",
     "{\"rules\":[{\"name\":\"alice\",\"type\":\"user\",\"path\":\"/photo\"}]}",
     "chroot:178 Failed to QARNFTPChrootRuleSave().",
     "chroot:215 Request: {\"rules\":[{\"name\":\"alice\",\"path\":\"/photo\",\"type\":\"user\"}]}\n",
     1},
};

class ChrootFailure : public ChrootTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(ChrootFailure, FailsWithCodeLogAndNothingChanged)
{
    const Failure &failure = GetParam();
    StoreRules({"user:1025:/public/docs"});
    std::string before = StoredRules();
    qarnsim::FailCall(failure.call);

    Answer answer = Call(kChrootApi, 2, failure.method, failure.params);

    EXPECT_EQ(answer.answers, 1);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, 1902);
    EXPECT_TRUE(answer.data.isNull());
    ASSERT_EQ(Logs().size(), 2u);
    EXPECT_TRUE(StartsWith(Logs()[0], std::string(failure.message) + "[0x1F00 core.cpp:"))
        << Logs()[0];
    EXPECT_EQ(Logs()[1], failure.request);
    EXPECT_EQ(JournalOfAny({"VEXLCErrGet", "VEXLCErrorGetFile", "VEXLCErrorGetLine"}),
              (std::vector<std::string>{"VEXLCErrGet", "VEXLCErrorGetFile", "VEXLCErrorGetLine"}));
    EXPECT_EQ(StoredRules(), before);
    EXPECT_EQ(JournalOf("VEXLCSzListFree").size(), failure.listFrees);
}

INSTANTIATE_TEST_SUITE_P(ChrootFailingCall, ChrootFailure, ::testing::ValuesIn(kFailures));

}  // namespace
