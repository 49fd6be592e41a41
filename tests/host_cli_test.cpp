// The command-line host, run as a person runs it, on a fresh device root.
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "tests/support/device.h"

namespace {

// Runs the host binary through a shell and compares its exit status, standard output and standard
// error with what a caller should see. Host() builds the command line, reads standard output
// through a pipe and standard error from a file, and returns all three in one HostRun. Calls
// within a test share one temporary working directory, so what a set call stores is there for a
// later get, and each test starts with a new directory. The tests hold the host to three statuses:
// 0 for success, 1 for an error answered as JSON, 2 for a refused command line.
struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};

class HostCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qarn-cli-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a string literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Runs the host with `arguments` (shell words) and `environment`
    // assignments, in a fresh working directory so the default root is used.
    HostRun Host(const std::string &arguments, const std::string &environment = "")
    {
        // env first drops any QARN_ROOT and QARN_SIM_FAIL inherited from the caller, then applies
        // `environment`, so a test sees a root or a fault only when it asks for one.
        std::string command = "cd '" + dir + "' && env -u QARN_ROOT -u QARN_SIM_FAIL " +
                              environment + " '" + QARN_HOST_BINARY + "' " + arguments +
                              " 2>'" + dir + "/stderr'";
        HostRun run;
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "cannot run " << command;
            return run;
        }
        char chunk[4096];
        size_t n;
        // Standard output is drained before pclose waits for the shell; waiting first could leave
        // a child blocked on a full pipe.
        while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            run.out.append(chunk, n);
        }
        int status = pclose(pipe);
        // A shell that did not exit normally gives -1, which no test expects, so it cannot pass
        // for an answer.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        FILE *err = fopen((dir + "/stderr").c_str(), "r");
        if (err) {
            while ((n = fread(chunk, 1, sizeof(chunk), err)) > 0) {
                run.err.append(chunk, n);
            }
            fclose(err);
        }
        return run;
    }

    std::string dir;
};

const char kSftp[] = "exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 ";

TEST_F(HostCli, SetsAndReadsSftpOnTheDefaultRoot)
{
    HostRun set = Host(std::string(kSftp) + "--method set --params '{\"enable\":true,\"portnum\":2222}'");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "{\"success\":true,\"data\":null}\n");

    HostRun get = Host(std::string(kSftp) + "--method get");
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, "{\"success\":true,\"data\":{\"enable\":true,\"portnum\":2222}}\n");
    // The default root lies under the working directory.
    EXPECT_EQ(system(("test -f '" + dir + "/var/device/etc/sftp.conf'").c_str()), 0);
}

TEST_F(HostCli, AnswersApiErrorsWithStatusOne)
{
    // The inner quotes of the second case survive the shell, so portnum arrives as the string "22"
    // and is refused, while the bare 22 after the loop is accepted as a number.
    struct {
        const char *params;
        int code;
    } cases[] = {
        {"--param enable=true --param portnum=0", 1901},
        {"--param enable=true --param 'portnum=\"22\"'", 1901},
        {"--params '{\"enable\":true,\"portnum\":5000}'", 1951},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        HostRun run = Host(std::string(kSftp) + "--method set " + c.params);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out,
                  "{\"success\":false,\"error\":{\"code\":" + std::to_string(c.code) + "}}\n");
    }
    EXPECT_EQ(Host(std::string(kSftp) + "--method set --param enable=true --param portnum=22").status,
              0);
}

TEST_F(HostCli, AnInjectedFaultShowsTheModuleLogOnStandardError)
{
    HostRun run = Host(std::string(kSftp) + "--method set --params '{\"enable\":true,\"portnum\":2222}'",
                   "QARN_SIM_FAIL=QARNSFTPConfigSet");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "{\"success\":false,\"error\":{\"code\":1902}}\n");
    size_t failed = run.err.find("sftp:120 Failed to set SFTP config.");
    size_t request = run.err.find("sftp:205 Request: {\"enable\":true,\"portnum\":2222}");
    EXPECT_NE(failed, std::string::npos) << run.err;
    EXPECT_NE(request, std::string::npos) << run.err;
    // find returns npos, the largest size_t, for missing text, so this order check alone would
    // pass without the request line; the two checks before it rule that out.
    EXPECT_LT(failed, request);
}

TEST_F(HostCli, JournalsEveryPlatformCallToAFile)
{
    HostRun run = Host(std::string(kSftp) + "--method get",
                   "QARN_SIM_JOURNAL='" + dir + "/journal'");
    EXPECT_EQ(run.status, 0);
    // The output of list is thrown away, so only what cat prints reaches the pipe, and run.status
    // would be cat's.
    HostRun journal = Host("list >/dev/null; cat '" + dir + "/journal'");
    EXPECT_EQ(journal.out, "QARNSFTPConfigGet 1\nQARNSFTPIsAlive\n");
}

TEST_F(HostCli, RefusesUsageErrorsWithStatusTwo)
{
    // Nearly every case spoils one part of an otherwise valid call, such as a JSON array for an
    // object, a parameter without "=", or a missing version. Standard output must stay empty, so a
    // script never takes a refusal for an answer.
    const char *cases[] = {
        "exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 --method get --params '[1]'",
        "exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 --method get --params '{'",
        "exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 --method get --param novalue",
        "exec --api No.Such.API --version 1 --method get",
        "exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 9 --method get",
        "exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 --method nosuch",
        "exec --api QARN.Core.VizoVuvo.FTP.SFTP --method get",
        "exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 --method get --module /nonexistent.so",
        "frobnicate",
    };
    for (const char *arguments : cases) {
        SCOPED_TRACE(arguments);
        HostRun run = Host(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_NE(Host("exec --api No.Such.API --version 1 --method get").err.find("No.Such.API"),
              std::string::npos);
}

TEST_F(HostCli, ListsTheTableRowsWithTheirEntryFunctions)
{
    HostRun run = Host("list");
    EXPECT_EQ(run.status, 0);
    // rfind with position 0 can match only at the start, so this row must be the very first
    // output, with no heading before it.
    EXPECT_EQ(run.out.rfind("QARN.Core.VizoVuvo.FTP\t1\tget\tFTPGet\n", 0), 0u);
    EXPECT_NE(run.out.find("QARN.Core.VizoVuvo.FTP.ChrootUser\t2\tsave\tFTPChrootUserSave\n"),
              std::string::npos);
    size_t lines = 0;
    for (char c : run.out) {
        lines += c == '\n';
    }
    EXPECT_EQ(lines, 13u);
}

}  // namespace
