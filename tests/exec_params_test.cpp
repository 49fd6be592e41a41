// exec's parameters: from a file, from standard input, and too deep JSON,
// which is a usage error rather than a crash.
#include <fstream>

#include "tests/support/serve.h"

namespace {

// The trailing space lets each test append its parameter options straight onto this prefix.
const char kSftpSet[] = "exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 --method set ";

class ExecParams : public DeviceTest {};

TEST_F(ExecParams, ReadsTheObjectFromAFileOrStandardInput)
{
    std::string file = root + "/../params.json";
    std::ofstream(file) << "{\"enable\":true,\"portnum\":2200}\n";
    HostRun fromFile = RunHost(std::string(kSftpSet) + "--params @'" + file + "'");
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "2200");

    // Port 2201 differs from the 2200 stored above, so the next store check cannot pass on what
    // the first run left behind.
    HostRun fromInput = RunHost(std::string(kSftpSet) + "--params -", "{\"enable\":true,\"portnum\":2201}");
    EXPECT_EQ(fromInput.status, 0) << fromInput.err;
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "2201");

    HostRun missing = RunHost(std::string(kSftpSet) + "--params @/nonexistent/params.json");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("/nonexistent/params.json"), std::string::npos);
}

TEST_F(ExecParams, TooDeepJsonIsAUsageError)
{
    // 1001 brackets lie far past the limit; the last case below uses 65, one more than the 64 that
    // the error message names. Both the file form and the command line form are covered, and each
    // must end with status 2 and an empty standard output.
    std::string deep = std::string(1001, '[') + std::string(1001, ']');
    std::string file = root + "/../deep.json";
    std::ofstream(file) << "{\"enable\":" << deep << "}";
    const std::string kCases[] = {
        "--params @'" + file + "'",
        "--param enable='" + deep + "'",
        "--param enable='" + std::string(65, '[') + std::string(65, ']') + "'",
    };
    for (const std::string &params : kCases) {
        // The second case is over 2000 characters long, so only its first 40 label the failure.
        SCOPED_TRACE(params.substr(0, 40));
        HostRun run = RunHost(std::string(kSftpSet) + params);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("deeper than 64"), std::string::npos) << run.err;
    }
}

}  // namespace
