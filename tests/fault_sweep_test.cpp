// The fault sweep: each write method, with a request that changes as much
// as it can, is run once to learn its platform calls from the journal; then
// each call is made to fail at each of its uses in turn, on a fresh copy of
// the sample device. Every run must answer exactly once, answer success
// only when everything the request asked for was stored, and leave every
// store readable.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/support/device.h"

namespace {

namespace fs = std::filesystem;

struct SweepCase {
    const char *label;
    const char *api;
    int version;
    const char *method;
    const char *params;
    // Calls whose failure the module takes by design as a value (a getter's
    // negative result counts as "on") or as an element to drop (a rule
    // whose account lookup or formatting fails, a list append whose result
    // is ignored): after one of these a success may store less.
    const char *tolerated;
};

// The readers are run without faults: nothing is tolerated.
const char kNone[] = "";

const char kFtpChanges[] = R"({"enable_ftp":false,"enable_ftps":true,"timeout":600,
    "portnum":2121,"custom_port_range":true,"custom_port":"50000:50100","use_ext_ip":true,
    "ext_ip":"198.51.100.7","utf8_mode":2,"enable_fxp":true,"enable_fips":true,
    "enable_ascii":true,"enable_flow_ctrl":true,"maxuploadrate":300,"maxdownloadrate":200,
    "max_conn_per_ip":0})";

const char kFtpGetters[] =
    "QARNFTPFIPSEnabledGet QARNFTPASCIIEnabledGet QARNFTPUseUTF8Get QARNFTPUmaskEnabledGet";

const SweepCase kCases[] = {
    {"FtpV1Set", kFtpApi, 1, "set", kFtpChanges, kFtpGetters},
    {"FtpV2Set", kFtpApi, 2, "set", kFtpChanges, kFtpGetters},
    {"FtpV3Set", kFtpApi, 3, "set", kFtpChanges, kFtpGetters},
    {"SecuritySet", kSecurityApi, 1, "set",
     R"({"user_chroot":true,"anonymous":true,"anonymous_chroot":true,
         "anonymous_chroot_share":"public","enable_umask":true})",
     "QARNFTPUmaskEnabledGet"},
    {"SftpSet", kSftpApi, 1, "set", R"({"enable":true,"portnum":2222})", kNone},
    {"ChrootSave", kChrootApi, 2, "save",
     R"({"rules":[{"name":"alice","type":"user","path":"/public/docs"},
                  {"name":"users","type":"group","path":"/photo"},
                  {"name":"admin","type":"user","path":"/home"}]})",
     "QARNUserGet QARNGroupGet QARNFTPChrootRuleFormat VEXLCSzListPush"},
};

// The readers that must work on whatever a failed run left behind.
const SweepCase kReaders[] = {
    {"FtpGet", kFtpApi, 3, "get", "{}", kNone},
    {"SecurityGet", kSecurityApi, 1, "get", "{}", kNone},
    {"ShareList", kSecurityApi, 1, "list_ftp_share", "{}", kNone},
    {"ChrootLoad", kChrootApi, 2, "load", "{}", kNone},
    {"SftpGet", kSftpApi, 1, "get", "{}", kNone},
};

// The stores of a device: every file under etc/, by name.
std::map<std::string, std::string> Stores(const std::string &root)
{
    std::map<std::string, std::string> stores;
    for (const auto &entry : fs::directory_iterator(root + "/etc")) {
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        stores[entry.path().filename().string()] = content.str();
    }
    return stores;
}

// The names of the stores whose content differs between two devices.
std::vector<std::string> ChangedStores(const std::map<std::string, std::string> &a,
                                       const std::map<std::string, std::string> &b)
{
    std::vector<std::string> names;
    for (const auto &store : a) {
        auto other = b.find(store.first);
        if (other == b.end() || other->second != store.second) {
            names.push_back(store.first);
        }
    }
    for (const auto &store : b) {
        if (!a.count(store.first)) {
            names.push_back(store.first);
        }
    }
    return names;
}

class FaultSweep : public DeviceTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        seed = root.substr(0, root.rfind('/')) + "/seed";
        fs::copy(root, seed, fs::copy_options::recursive);
    }

    // Switches the simulator to a fresh copy of the sample device.
    void FreshDevice()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::copy(seed, root, fs::copy_options::recursive);
        qarnsim::Reset();
        qarnsim::KeepJournal(true);
        ASSERT_EQ(qarnsim::Root(), root);
        ClearLogs();
    }

    Answer Run() { return Call(GetParam().api, GetParam().version, GetParam().method, GetParam().params); }

    std::string seed;
};

}  // namespace

TEST_P(FaultSweep, EveryFailingCallIsAnsweredOnceAndLeavesReadableStores)
{
    FreshDevice();
    Answer clean = Run();
    ASSERT_EQ(clean.answers, 1);
    ASSERT_TRUE(clean.success) << "the sweep's request must succeed without faults";
    std::vector<std::string> calls;
    for (const std::string &line : Journal()) {
        calls.push_back(line.substr(0, line.find(' ')));
    }
    std::map<std::string, std::string> changed = Stores(root);
    ASSERT_GT(calls.size(), 3u);

    std::map<std::string, int> uses;
    for (const std::string &call : calls) {
        int nth = ++uses[call];
        SCOPED_TRACE(call + " failing at use " + std::to_string(nth));
        FreshDevice();
        qarnsim::FailCall(call, nth);
        Answer answer = Run();
        ASSERT_EQ(answer.answers, 1);
        bool tolerated = (" " + std::string(GetParam().tolerated) + " ").find(" " + call + " ") !=
                         std::string::npos;
        if (answer.success && !tolerated) {
            // Success means everything asked for is stored: a failure that
            // is only logged may lose a log line, never a setting.
            EXPECT_EQ(ChangedStores(Stores(root), changed), std::vector<std::string>{})
                << "answered success, but these stores differ from a clean run";
        } else if (!answer.success) {
            EXPECT_NE(answer.code, 0);
        }
        qarnsim::ClearFaults();
        for (const SweepCase &reader : kReaders) {
            Answer read = Call(reader.api, reader.version, reader.method, reader.params);
            EXPECT_EQ(read.answers, 1) << reader.label;
            EXPECT_TRUE(read.success) << reader.label << " after the failed run";
        }
        for (const auto &store : Stores(root)) {
            EXPECT_EQ(store.first.find(".tmp."), std::string::npos) << store.first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WriteMethods, FaultSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SweepCase> &info) {
                             return std::string(info.param.label);
                         });
