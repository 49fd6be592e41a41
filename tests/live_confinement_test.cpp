// Live mode keeps its sessions inside the device root: links that a
// session plants are never followed by the set-up that runs as root,
// set-user-id files have no effect in the daemons, and no daemon or
// session outlives the host that owns it.
#include <sys/xattr.h>

#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

class LiveConfinement : public LiveTest {};

bool StartsWith(const std::string &text, const char *start)
{
    return text.compare(0, strlen(start), start) == 0;
}

struct Stamp {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool acl = false;
};

Stamp StampOf(const std::string &path)
{
    Stamp stamp;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    stamp.uid = st.st_uid;
    stamp.gid = st.st_gid;
    stamp.mode = st.st_mode;
    stamp.acl = getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 ||
                getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
    return stamp;
}

// The options of the mount at `point` in the mount namespace of `pid`.
std::string MountOptions(int pid, const std::string &point)
{
    FILE *in = fopen(("/proc/" + std::to_string(pid) + "/mountinfo").c_str(), "r");
    if (!in) {
        return "";
    }
    char line[4096];
    std::string options;
    while (fgets(line, sizeof(line), in)) {
        char mountPoint[2048];
        char flags[512];
        if (sscanf(line, "%*s %*s %*s %*s %2047s %511s", mountPoint, flags) == 2 &&
            point == mountPoint) {
            options = flags;  // the last mount on the point is the one seen
        }
    }
    fclose(in);
    return options;
}

TEST_F(LiveConfinement, LinksPlantedBySessionsChangeNothingOutsideTheRoot)
{
    int ftp = FreePorts(1);
    int sftp = FreePorts(1);
    int sftpMoved = FreePorts(1);
    const std::vector<std::string> insecure = {"-k"};
    std::string outside = dir + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(system(("echo secret >" + outside + "/secret.txt").c_str()), 0);
    Stamp before = StampOf(outside);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftp) + "}");
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftp) + "}");

    // alice may write to homes and public: she plants links to the folder
    // outside where guest's home and a folder of a share would be. (FTP has
    // no command that makes a link; its logins meet the links below.)
    for (const char *link : {"/homes/guest", "/public/escape"}) {
        Outcome planted = Curl({"-k", "--user", kAlice, "-Q",
                                "symlink " + outside + " " + link, Sftp(sftp, "/")});
        ASSERT_EQ(planted.status, 0) << planted.output;
    }
    // Every daemon starts again over the links: guest's home is to be
    // made or handed over, alice is confined to the linked folder.
    Outcome saved = Exec(kChrootApi, 2, "save",
                         R"({"rules":[{"name":"alice","type":"user","path":"/public/escape"}]})");
    ASSERT_EQ(saved.status, 0) << saved.output;
    Outcome security = Exec(kSecurityApi, 1, "set", R"({"user_chroot":true})");
    ASSERT_EQ(security.status, 0) << security.output;
    EXPECT_TRUE(Contains(security.output, "homes/guest of guest is refused")) << security.output;
    Outcome moved = Exec(kSftpApi, 1, "set",
                         R"({"enable":true,"portnum":)" + PortJson(sftpMoved) + "}");
    ASSERT_EQ(moved.status, 0) << moved.output;

    Stamp after = StampOf(outside);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_FALSE(after.acl) << "rights were set outside the root";

    // The linked home and the linked chroot folder lock their logins out.
    EXPECT_NE(List(Ftp(ftp), "guest:guest-live").status, 0);
    EXPECT_NE(List(Ftp(ftp), kAlice).status, 0);
    EXPECT_NE(List(Sftp(sftpMoved, "/"), "guest:guest-live", insecure).status, 0);
    // Logins that reach a link see it resolve inside their confinement.
    Outcome admin = List(Ftp(ftp, "/%2Fpublic/escape/"), kAdmin);
    EXPECT_FALSE(Contains(admin.output, "secret.txt")) << admin.output;
    Outcome sftpAlice = List(Sftp(sftpMoved, "/public/escape/"), kAlice, insecure);
    EXPECT_FALSE(Contains(sftpAlice.output, "secret.txt")) << sftpAlice.output;
    Outcome download = Curl({"-k", "--user", kAlice, Sftp(sftpMoved, "/public/escape/secret.txt")});
    EXPECT_FALSE(Contains(download.output, "secret\n")) << download.output;
}

TEST_F(LiveConfinement, SetUserIdModeHasNoEffectInTheDaemons)
{
    int ftp = FreePorts(1);
    int sftp = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftp) + "}");
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftp) + "}");
    Outcome upload = Curl({"--user", kAlice, "-T", "/usr/bin/id", Ftp(ftp, "/%2Fpublic/id")});
    ASSERT_EQ(upload.status, 0) << upload.output;

    std::string file = root + "/volume1/public/id";
    struct stat share;
    ASSERT_EQ(stat((root + "/volume1/public").c_str(), &share), 0);
    {
        FtpSession session(ftp);
        ASSERT_TRUE(session.Login("alice", "alice-live"));
        session.Send("SITE CHMOD 4755 /public/id");
        EXPECT_TRUE(StartsWith(session.Reply(), "200"));
        // A share's folder is root's: no session changes its mode.
        session.Send("SITE CHMOD 777 /public");
        EXPECT_FALSE(StartsWith(session.Reply(), "200"));
    }
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    ASSERT_TRUE(st.st_mode & S_ISUID) << "the test needs a set-user-id file";
    struct stat shareAfter;
    ASSERT_EQ(stat((root + "/volume1/public").c_str(), &shareAfter), 0);
    EXPECT_EQ(shareAfter.st_mode, share.st_mode);
    EXPECT_EQ(shareAfter.st_uid, 0u);

    // Run in the FTP daemon's namespace as another account, the file keeps
    // that account's id: the set-user-id bit does nothing there.
    int daemon = DaemonPid("ftpd");
    ASSERT_GT(daemon, 0);
    Outcome id = RunProgram({"/usr/bin/nsenter", "-t", std::to_string(daemon), "-m", "--",
                             "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups", file, "-u"},
                            {});
    EXPECT_EQ(id.status, 0) << id.output;
    EXPECT_EQ(id.output, "65534\n");

    for (const std::string &options :
         {MountOptions(daemon, root), MountOptions(DaemonPid("sftp"), "/run/qarn-volume")}) {
        EXPECT_TRUE(Contains(options, "nosuid")) << options;
        EXPECT_TRUE(Contains(options, "nodev")) << options;
    }
}

// Daemons that exec calls left running are taken over by the host that
// starts next; once that host is killed, nothing of them is left.
TEST_F(LiveConfinement, KilledServeLeavesNoDaemonOrSession)
{
    int ftp = FreePorts(1);
    int sftp = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(ftp) + "}");
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftp) + "}");
    int execDaemon = DaemonPid("ftpd");
    FtpSession execSession(ftp);
    ASSERT_TRUE(execSession.Login("alice", "alice-live"));

    pid_t server = StartServe();
    ASSERT_GT(server, 0);
    EXPECT_NE(DaemonPid("ftpd"), execDaemon) << "the exec daemon was adopted";
    execSession.Send("NOOP");
    EXPECT_FALSE(StartsWith(execSession.Reply(), "200")) << "the old session lives on";

    // Sessions of the host's daemons: an FTP control connection and a slow
    // SFTP upload.
    FtpSession ftpSession(ftp);
    ASSERT_TRUE(ftpSession.Login("admin", "admin-live"));
    std::string big = dir + "/big.bin";
    ASSERT_EQ(system(("truncate -s 4M " + big).c_str()), 0);
    pid_t client = fork();
    if (client == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string url = Sftp(sftp, "/~/big.bin");
        execl("/usr/bin/curl", "curl", "-sS", "-k", "--user", kAlice, "--limit-rate", "8K",
              "--max-time", "30", "-T", big.c_str(), url.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(client, 0);
    bool uploading = false;
    for (int attempt = 0; attempt < 100 && !uploading; ++attempt) {
        struct stat st;
        uploading = stat((root + "/volume1/homes/alice/big.bin").c_str(), &st) == 0;
        usleep(20000);
    }
    EXPECT_TRUE(uploading);

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    auto killed = std::chrono::steady_clock::now();
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - killed < std::chrono::seconds(2)) {
        gone = !Listening(ftp) && !Listening(sftp) && ProcessesIn(namespaces).empty();
        if (!gone) {
            usleep(20000);
        }
    }
    EXPECT_TRUE(gone) << "left after 2 s: " << ProcessesIn(namespaces).size() << " processes";
    ftpSession.Send("NOOP");
    EXPECT_FALSE(StartsWith(ftpSession.Reply(), "200")) << "an FTP session lives on";
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
}

}  // namespace
