// The FTP daemon's client limit under the stored settings: pure-ftpd allows
// at most half the passive range's ports, and none at all with one port;
// the warning of an FTP settings write says so.
#include "host/write_warnings.h"
#include "live/live.h"
#include "tests/support/device.h"

namespace {

class FtpClientLimitTest : public DeviceTest {};

TEST_F(FtpClientLimitTest, HalfThePassiveRangeCapsTheLimitInForce)
{
    struct Row {
        const char *customMin, *customMax;  // "0": the default range
        const char *maxClients;
        const char *policyClients;          // "": the policy's default, 0
        int allowed;                        // 0: no limit
        bool warned;
    };
    const Row rows[] = {
        {"30000", "30079", "256", "", 40, true},     // 80 ports: 40
        {"30000", "30080", "256", "", 40, true},     // 81 ports: still 40
        {"30000", "30081", "256", "", 41, true},
        {"30000", "30511", "256", "", 256, false},   // 512 ports hold 256
        {"30000", "30079", "256", "30", 30, false},  // the policy's stricter limit fits
        {"30000", "30079", "20", "30", 20, false},
        {"30000", "30079", "0", "", 40, true},       // pure-ftpd's own 50, capped to 40
        {"30000", "30199", "0", "", 50, false},
        {"30000", "30001", "256", "", 1, true},
        {"30000", "30000", "256", "", 0, true},      // one port: no limit at all
        {"0", "0", "256", "", 182, true},            // the default range, 55536-55899
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.customMin) + ":" + row.customMax + " max " + row.maxClients +
                     " policy " + row.policyClients);
        SetStoreValue("/etc/ftp.conf", "custom_port_min", row.customMin);
        SetStoreValue("/etc/ftp.conf", "custom_port_max", row.customMax);
        SetStoreValue("/etc/ftp.conf", "max_clients", row.maxClients);
        SetStoreValue("/etc/defence.conf", "ftp_max_clients",
                      *row.policyClients ? row.policyClients : "0");
        qarnsim::FtpClientLimit limit;
        ASSERT_TRUE(qarnsim::ReadFtpClientLimit(limit));
        EXPECT_EQ(limit.inForce, row.allowed);
        Json::Value warning;
        ASSERT_EQ(FtpClientLimitWarning(warning), row.warned) << JsonText(warning);
        if (row.warned) {
            EXPECT_EQ(warning["clients_allowed"].asInt(), row.allowed);
            EXPECT_NE(warning["message"].asString().find(row.allowed ? "half" : "no client limit"),
                      std::string::npos)
                << warning["message"].asString();
        }
    }
}

TEST_F(FtpClientLimitTest, TheWarningJoinsTheEnvelopeBesideItsData)
{
    std::string envelope = R"({"success":true,"data":null})";
    AddWarnings(envelope, Json::Value(Json::arrayValue));
    EXPECT_EQ(envelope, R"({"success":true,"data":null})");
    Json::Value warnings(Json::arrayValue);
    warnings.append("a");
    AddWarnings(envelope, warnings);
    EXPECT_EQ(envelope, R"({"success":true,"data":null,"warnings":["a"]})");
}

}  // namespace
