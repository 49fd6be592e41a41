// Share rights in live mode: each device account lists, reads and writes
// exactly the shares that the share store grants it, over FTP and SFTP
// alike, and a home folder is its owner's.
#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

// alice's 9 is a privilege outside 1, 2 and 4: it counts as read-only.
const char kShares[] =
    "public|/volume1/public|ftp=2,admin=2,alice=2,guest=1\n"
    "homes|/volume1/homes|admin=2,alice=2\n"
    "photo|/volume1/photo|ftp=1,admin=1,alice=9,guest=4\n"
    "private|/volume1/private|ftp=4,admin=2\n";

enum Access { kNone, kReadOnly, kReadWrite };

struct Case {
    const char *login;  // "" for anonymous FTP
    const char *share;
    Access access;
};

const Case kCases[] = {
    {"admin:admin-live", "public", kReadWrite}, {"admin:admin-live", "photo", kReadOnly},
    {"admin:admin-live", "private", kReadWrite}, {"alice:alice-live", "public", kReadWrite},
    {"alice:alice-live", "photo", kReadOnly},   {"alice:alice-live", "private", kNone},
    {"guest:guest-live", "public", kReadOnly},  {"guest:guest-live", "photo", kNone},
    {"guest:guest-live", "private", kNone},
};

const Case kAnonymousCases[] = {
    {"", "public", kReadWrite}, {"", "photo", kReadOnly}, {"", "private", kNone}};

class LiveRights : public LiveTest, public ::testing::WithParamInterface<bool> {
protected:
    // A root with the shares above, a file in each, and the daemon of the
    // protocol under test started afterwards.
    void StartWithShares()
    {
        // The first request seeds the root.
        SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
        WriteStore("/etc/shares.conf", kShares);
        for (const char *share : {"public", "photo", "private"}) {
            std::string file = root + "/volume1/" + share + "/readme.txt";
            FILE *out = fopen(file.c_str(), "w");
            ASSERT_NE(out, nullptr);
            fputs("shared text\n", out);
            fclose(out);
        }
        port = FreePorts(1);
        if (Sftp()) {
            Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
        } else {
            Set(kSecurityApi, 1, R"({"anonymous":true})");
            SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) +
                   "}");
        }
    }
    bool Sftp() const { return GetParam(); }
    std::string Url(const std::string &path)
    {
        // FTP logins start in their home; "/%2F" is the volume's top.
        return Sftp() ? LiveTest::Sftp(port, path) : Ftp(port, "/%2F" + path.substr(1));
    }
    std::vector<std::string> Extra() const
    {
        return Sftp() ? std::vector<std::string>{"-k"} : std::vector<std::string>{};
    }

    void Check(const Case &c)
    {
        std::string who = (*c.login ? std::string(c.login) : "anonymous") + " on " + c.share;
        std::string folder = std::string("/") + c.share + "/";
        Outcome listed = List(Url(folder), c.login, Extra());
        EXPECT_EQ(listed.status == 0 && Contains(listed.output, "readme.txt"), c.access != kNone)
            << who << ": " << listed.output;
        Outcome read = List(Url(folder + "readme.txt"), c.login, Extra());
        EXPECT_EQ(read.status == 0 && read.output == "shared text\n", c.access != kNone)
            << who << ": " << read.output;
        std::string name = std::string("new-") + (*c.login ? std::string(c.login, 5) : "anon");
        std::vector<std::string> args = Extra();
        if (*c.login) {
            args.insert(args.end(), {"--user", c.login});
        }
        std::string source = dir + "/upload.txt";
        FILE *out = fopen(source.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs("written\n", out);
        fclose(out);
        args.insert(args.end(), {"-T", source, Url(folder + name)});
        Curl(args);
        struct stat st;
        bool written = stat((root + "/volume1/" + c.share + "/" + name).c_str(), &st) == 0;
        EXPECT_EQ(written, c.access == kReadWrite) << who;
    }

    int port = 0;
};

TEST_P(LiveRights, EachAccountGetsItsPrivilegeInEveryShare)
{
    StartWithShares();
    for (const Case &c : kCases) {
        Check(c);
    }
    if (!Sftp()) {
        for (const Case &c : kAnonymousCases) {
            Check(c);
        }
    }
}

TEST_P(LiveRights, HomeFoldersBelongToTheirOwner)
{
    StartWithShares();
    // guest has no privilege on the homes share, yet reaches its own home.
    std::string source = dir + "/note.txt";
    ASSERT_EQ(system(("echo note >" + source).c_str()), 0);
    // A home that root made is handed to its owner at the next start.
    ASSERT_EQ(mkdir((root + "/volume1/homes/guest").c_str(), 0755), 0);
    if (Sftp()) {
        port = FreePorts(1);
        Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
    } else {
        Set(kSecurityApi, 1, R"({"user_chroot":true})");
    }
    std::vector<std::string> args = Extra();
    args.insert(args.end(), {"--user", "guest:guest-live", "-T", source,
                             Sftp() ? LiveTest::Sftp(port, "/homes/guest/note.txt")
                                    : Ftp(port, "/note.txt")});
    Outcome upload = Curl(args);
    EXPECT_EQ(upload.status, 0) << upload.output;
    struct stat st;
    ASSERT_EQ(stat((root + "/volume1/homes/guest/note.txt").c_str(), &st), 0);
    struct stat home;
    ASSERT_EQ(stat((root + "/volume1/homes/guest").c_str(), &home), 0);
    EXPECT_EQ(home.st_uid, st.st_uid) << "the home is not its owner's";
    EXPECT_NE(home.st_uid, 0u);
    EXPECT_EQ(home.st_mode & 077, 0u) << "a home is private";
    // Nobody else reads it, not even admin with read-write on homes.
    if (Sftp()) {
        Outcome admin = List(LiveTest::Sftp(port, "/homes/guest/"), kAdmin, Extra());
        EXPECT_FALSE(Contains(admin.output, "note.txt")) << admin.output;
    }
}

// A file outside the device root, hard-linked into a share by root or its
// owner, keeps its own rights: a login of the share cannot write it through
// the link, and the start says why the file was passed by.
TEST_P(LiveRights, HardLinkPlantedIntoAShareKeepsItsRights)
{
    SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
    WriteStore("/etc/shares.conf", kShares);
    std::string outside = dir + "/outside.txt";
    FILE *out = fopen(outside.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("outside text\n", out);
    fclose(out);
    // Group-writable, so a share entry of read-write would let alice write it.
    ASSERT_EQ(chmod(outside.c_str(), 0664), 0);
    ASSERT_EQ(link(outside.c_str(), (root + "/volume1/public/linked.txt").c_str()), 0);

    port = FreePorts(1);
    Outcome started =
        Sftp() ? Exec(kSftpApi, 1, "set", R"({"enable":true,"portnum":)" + PortJson(port) + "}")
               : Exec(kFtpApi, 3, "set",
                      R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) +
                          "}");
    ASSERT_EQ(started.status, 0) << started.output;
    EXPECT_TRUE(Contains(started.output, "/volume1/public/linked.txt has 2 names"))
        << started.output;

    std::string source = dir + "/upload.txt";
    out = fopen(source.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("written by alice\n", out);
    fclose(out);
    std::vector<std::string> args = Extra();
    args.insert(args.end(), {"--user", kAlice, "-T", source, Url("/public/linked.txt")});
    Outcome upload = Curl(args);
    EXPECT_NE(upload.status, 0) << "alice wrote the linked file: " << upload.output;
    FILE *in = fopen(outside.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char text[64] = "";
    EXPECT_NE(fgets(text, sizeof(text), in), nullptr);
    fclose(in);
    EXPECT_STREQ(text, "outside text\n");
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_uid, 0u);
    // A file of the share with one name gets the share's rights as before.
    args = Extra();
    args.insert(args.end(), {"--user", kAlice, "-T", source, Url("/public/own.txt")});
    upload = Curl(args);
    EXPECT_EQ(upload.status, 0) << upload.output;
}

// A volume that the service account made under a closed umask (its own,
// 0750) is root's and open to pass through (0755) once a daemon starts, so
// the logins list their shares whichever host made the device.
TEST_P(LiveRights, AVolumeOfTheServiceAccountIsGivenToRootAndOpened)
{
    SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");  // seeds the root
    std::string volume = root + "/volume1";
    ASSERT_EQ(chown(volume.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(volume.c_str(), 0750), 0);
    std::string file = volume + "/public/readme.txt";
    ASSERT_EQ(system(("echo shared >'" + file + "'").c_str()), 0);
    port = FreePorts(1);
    if (Sftp()) {
        Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
    } else {
        SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    }
    struct stat st;
    ASSERT_EQ(stat(volume.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    Outcome listed = List(Url("/public/"), "alice:alice-live", Extra());
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "readme.txt")) << listed.output;
}

INSTANTIATE_TEST_SUITE_P(Protocols, LiveRights, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Sftp" : "Ftp";
                         });

}  // namespace
