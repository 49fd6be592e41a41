// Live mode beyond IPv4: the daemons on the listen address of etc/live.conf
// ("::" for every address, or one IPv6 address) with real clients over
// IPv6 (curl, OpenSSH's sftp), their records' addresses, and the forced
// passive address given as a host name. The second IPv6 address, fd00::2,
// is added to the loopback of the test's own network namespace.
#include <fstream>

#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

const char kSecond[] = "fd00::2";

class LiveIpv6Test : public LiveTest {
protected:
    void SetUp() override
    {
        LiveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Only ever in the test's own namespace (LiveTest::SetUp checks it).
        Outcome added = RunProgram({"/usr/sbin/ip", "-6", "addr", "replace",
                                    std::string(kSecond) + "/128", "dev", "lo", "nodad"}, {});
        ASSERT_EQ(added.status, 0) << added.output;
        SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");  // seeds the root
        ftpPort = FreePorts(1);
        sftpPort = FreePorts(1);
    }
    void Listen(const std::string &address)
    {
        WriteStore("/etc/live.conf", "listen_address=\"" + address + "\"\n");
    }
    Outcome StartFtp(const std::string &extra = "")
    {
        return Exec(kFtpApi, 3, "set",
                    R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftpPort) +
                        extra + "}");
    }
    // Both services off, so that the next start is a change.
    void StopBoth()
    {
        SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
        Set(kSftpApi, 1, R"({"enable":false})");
    }
    Outcome StartSftp()
    {
        return Exec(kSftpApi, 1, "set", R"({"enable":true,"portnum":)" + PortJson(sftpPort) + "}");
    }
    static std::string Host(const std::string &address)
    {
        return address.find(':') == std::string::npos ? address : "[" + address + "]";
    }
    std::string FtpAt(const std::string &address, const std::string &path = "/")
    {
        return "ftp://" + Host(address) + ":" + std::to_string(ftpPort) + path;
    }
    std::string SftpAt(const std::string &address, const std::string &path = "/~/")
    {
        return "sftp://" + Host(address) + ":" + std::to_string(sftpPort) + path;
    }
    // OpenSSH's sftp over IPv6, its password from an askpass script, no
    // file of the machine's root read or written.
    Outcome OpenSshSftp(const std::string &address, const std::string &commands)
    {
        std::string askpass = dir + "/askpass";
        std::string batch = dir + "/batch";
        std::ofstream(askpass) << "#!/bin/sh\necho alice-live\n";
        std::ofstream(batch) << commands;
        chmod(askpass.c_str(), 0700);
        return RunProgram({"/usr/bin/sftp", "-6", "-q", "-F", "/dev/null", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           "GlobalKnownHostsFile=/dev/null", "-o", "BatchMode=no", "-b", batch,
                           "-P", std::to_string(sftpPort), "alice@" + Host(address)},
                          {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"}, 30);
    }
    std::string ReadText(const std::string &path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Waits (bounded) until the collector has written a record with `part`.
    bool ActivityHas(const std::string &part)
    {
        for (int i = 0; i < 250; ++i) {
            if (Contains(ReadText(root + "/log/activity.log"), part)) {
                return true;
            }
            usleep(20000);
        }
        return false;
    }

    int ftpPort = 0;
    int sftpPort = 0;
};

struct ListenCase {
    const char *name;
    const char *stored;  // listen_address as written
    const char *shown;   // how the daemons are given it
    std::vector<std::string> served;
    std::vector<std::string> refused;
};

const ListenCase kListenCases[] = {
    {"Every", "::", "::", {"127.0.0.1", "::1", kSecond}, {}},
    {"Loopback", "0:0:0:0:0:0:0:1", "::1", {"::1"}, {"127.0.0.1", kSecond}},
    {"Second", "FD00:0::2", kSecond, {kSecond}, {"127.0.0.1", "::1"}},
};

class LiveListenTest : public LiveIpv6Test, public ::testing::WithParamInterface<ListenCase> {};

// FTP with EPSV (a listing and an upload: passive transfers) and SFTP
// (curl, and OpenSSH's own client over IPv6) on each address the daemons
// listen on, none on the others; each client's records carry its address.
TEST_P(LiveListenTest, DaemonsServeTheirAddressOverIpv4AndIpv6)
{
    const ListenCase &c = GetParam();
    Listen(c.stored);
    Outcome ftp = StartFtp();
    ASSERT_EQ(ftp.status, 0) << ftp.output;
    Outcome sftp = StartSftp();
    ASSERT_EQ(sftp.status, 0) << sftp.output;
    EXPECT_TRUE(Contains(ReadText(root + "/live/sftp/sshd_config"),
                         std::string("ListenAddress ") + c.shown + "\n"));
    for (const std::string &address : c.served) {
        SCOPED_TRACE(address);
        Outcome listing = List(FtpAt(address), kAlice, {"-g", "-v"});
        EXPECT_EQ(listing.status, 0) << listing.output;
        EXPECT_TRUE(Contains(listing.output, "> EPSV") || Contains(listing.output, "> PASV"))
            << listing.output;
        std::string name = "/up-" + std::to_string(&address - c.served.data()) + ".bin";
        Outcome upload = Upload(FtpAt(address, name), kAlice, 100000, {"-g"});
        EXPECT_EQ(upload.status, 0) << upload.output;
        struct stat uploaded;
        EXPECT_EQ(stat((root + "/volume1/homes/alice" + name).c_str(), &uploaded), 0);
        EXPECT_EQ(uploaded.st_size, 100000);
        Outcome secure = List(SftpAt(address), kAlice, {"-g", "-k"});
        EXPECT_EQ(secure.status, 0) << secure.output;
        EXPECT_TRUE(Contains(secure.output, "up-")) << secure.output;
        if (address.find(':') != std::string::npos) {
            Outcome openssh = OpenSshSftp(address, "ls /homes/alice\n");
            EXPECT_EQ(openssh.status, 0) << openssh.output;
            EXPECT_TRUE(Contains(openssh.output, "/homes/alice/up-")) << openssh.output;
        }
        EXPECT_TRUE(ActivityHas("\"protocol\":\"ftp\",\"login\":\"alice\",\"address\":\"" +
                                address + "\""))
            << ReadText(root + "/log/activity.log");
        EXPECT_TRUE(ActivityHas("\"protocol\":\"sftp\",\"login\":\"alice\",\"address\":\"" +
                                address + "\""))
            << ReadText(root + "/log/activity.log");
    }
    for (const std::string &address : c.refused) {
        SCOPED_TRACE(address);
        // curl's 7: nothing listens there.
        EXPECT_EQ(List(FtpAt(address), kAlice, {"-g"}).status, 7);
        EXPECT_EQ(List(SftpAt(address), kAlice, {"-g", "-k"}).status, 7);
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, LiveListenTest, ::testing::ValuesIn(kListenCases),
                         [](const ::testing::TestParamInfo<ListenCase> &info) {
                             return std::string(info.param.name);
                         });

// A listen address that is no numeric address of this machine is refused
// with the reason, and no daemon starts.
TEST_F(LiveIpv6Test, ListenAddressThatCannotServeIsRefusedWithTheReason)
{
    const std::pair<const char *, const char *> cases[] = {
        {"localhost", "is no numeric IPv4 or IPv6 address"},
        {"::1 extra", "is no numeric IPv4 or IPv6 address"},
        {"fe80::1", "is a link-local address"},
        {"2001:db8::1", "is not an address of this machine"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        StopBoth();
        Listen(c.first);
        Outcome ftp = StartFtp();
        EXPECT_EQ(ftp.status, 1) << ftp.output;
        EXPECT_TRUE(Contains(ftp.output, c.second)) << ftp.output;
        Outcome sftp = StartSftp();
        EXPECT_EQ(sftp.status, 1) << sftp.output;
        EXPECT_TRUE(Contains(sftp.output, c.second)) << sftp.output;
        EXPECT_EQ(DaemonPid("ftpd"), 0);
        EXPECT_EQ(DaemonPid("sftp"), 0);
    }
}

// The forced passive address by name: pure-ftpd resolves it for each
// client, and the passive reply names what it resolves to; the transfer
// goes to that address.
TEST_F(LiveIpv6Test, PassiveAddressByHostName)
{
    Outcome ftp = StartFtp(R"(,"use_ext_ip":true,"ext_ip":"localhost")");
    ASSERT_EQ(ftp.status, 0) << ftp.output;
    EXPECT_TRUE(Contains(ReadText(root + "/live/ftpd/pure-ftpd.args"), "-P\nlocalhost\n"));
    Outcome upload = Upload(FtpAt("127.0.0.1", "/named.bin"), kAlice, 50000,
                            {"-v", "--disable-epsv", "--no-ftp-skip-pasv-ip"});
    EXPECT_EQ(upload.status, 0) << upload.output;
    EXPECT_TRUE(Contains(upload.output, "227 Entering Passive Mode (127,0,0,1,")) << upload.output;
    struct stat uploaded;
    EXPECT_EQ(stat((root + "/volume1/homes/alice/named.bin").c_str(), &uploaded), 0);
    EXPECT_EQ(uploaded.st_size, 50000);

    // A client of another address is given the name's address too (as a
    // client behind a router would be given the router's).
    StopBoth();
    Listen("::");
    ASSERT_EQ(StartFtp(R"(,"use_ext_ip":true,"ext_ip":"localhost")").status, 0);
    Outcome other = List(FtpAt("127.0.0.2"), kAlice, {"-v", "--disable-epsv"});
    EXPECT_EQ(other.status, 0) << other.output;
    EXPECT_TRUE(Contains(other.output, "227 Entering Passive Mode (127,0,0,1,")) << other.output;
    // Over IPv6 the client uses EPSV, which names no address.
    Outcome listing = List(FtpAt("::1"), kAlice, {"-g", "-v"});
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_TRUE(Contains(listing.output, "229 Extended Passive mode OK")) << listing.output;
}

// A forced passive address that pure-ftpd could not give turns every
// client away; it is refused at the start with the reason instead.
TEST_F(LiveIpv6Test, PassiveAddressThatCannotBeGivenIsRefused)
{
    const std::pair<const char *, const char *> cases[] = {
        {"nosuch.invalid", "does not resolve to an IPv4 address"},
        {"::1", "is an IPv6 address"},
        {"10.0.0.256", "is neither an IPv4 address nor a host name"},
        {"a_b", "is neither an IPv4 address nor a host name"},
        {"-bad.example", "is neither an IPv4 address nor a host name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        StopBoth();
        Outcome ftp = StartFtp(std::string(R"(,"use_ext_ip":true,"ext_ip":")") + c.first + "\"");
        EXPECT_EQ(ftp.status, 1) << ftp.output;
        EXPECT_TRUE(Contains(ftp.output, c.second)) << ftp.output;
        EXPECT_EQ(DaemonPid("ftpd"), 0);
    }
    // Stored but not used: no forced address, the daemon starts.
    Outcome off = StartFtp(R"(,"use_ext_ip":false)");
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_EQ(List(FtpAt("127.0.0.1"), kAlice).status, 0);
}

}  // namespace
