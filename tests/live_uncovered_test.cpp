// Live mode at its edges: links inside the device root are refused like any
// other, a home is given to its account through the descriptor that was
// checked, the homes folder is listed only with a privilege on it, the
// status route asks the daemon, and the watcher of a host that ended
// leaves the daemons of the host that took over alone. A process that
// starts in a daemon's namespace while the daemon is stopped is ended too.
#include <atomic>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <thread>

#include "live/rights.h"
#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

const char kShares[] =
    "public|/volume1/public|ftp=2,admin=2,alice=2,guest=1\n"
    "homes|/volume1/homes|admin=2,alice=2\n"
    "photo|/volume1/photo|ftp=1,admin=1,alice=1,guest=4\n"
    "private|/volume1/private|ftp=4,admin=2\n";

const std::vector<std::string> kInsecure = {"-k"};

// The raw POSIX ACL of a file, "" when it has none.
std::string AclOf(const std::string &path)
{
    char value[4096];
    ssize_t size = lgetxattr(path.c_str(), "system.posix_acl_access", value, sizeof(value));
    return size > 0 ? std::string(value, static_cast<size_t>(size)) : std::string();
}

std::string LinkText(const std::string &path)
{
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

// Whether `pid` is a process that has not ended (a zombie has).
bool Alive(pid_t pid)
{
    FILE *in = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!in) {
        return false;
    }
    char text[512] = {};
    bool read = fgets(text, sizeof(text), in) != nullptr;
    fclose(in);
    const char *end = read ? strrchr(text, ')') : nullptr;
    return end && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
}

bool WaitGone(pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 20 && Alive(pid); ++i) {
        usleep(50000);
    }
    return !Alive(pid);
}

// The children of `parent` that run the same program as it.
std::vector<pid_t> SameProgramChildren(pid_t parent)
{
    std::vector<pid_t> found;
    std::string program = LinkText("/proc/" + std::to_string(parent) + "/exe");
    DIR *proc = opendir("/proc");
    while (proc) {
        struct dirent *entry = readdir(proc);
        if (!entry) {
            break;
        }
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        FILE *in = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        char text[512] = {};
        bool read = in && fgets(text, sizeof(text), in);
        if (in) {
            fclose(in);
        }
        const char *end = read ? strrchr(text, ')') : nullptr;
        int ppid = 0;
        if (end && sscanf(end + 2, "%*c %d", &ppid) == 1 && ppid == parent &&
            LinkText("/proc/" + std::to_string(pid) + "/exe") == program) {
            found.push_back(pid);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

int PidFileOf(const std::string &root, const char *daemon)
{
    FILE *in = fopen((root + "/live/" + daemon + "/daemon.pid").c_str(), "r");
    int pid = 0;
    if (in) {
        if (fscanf(in, "%d", &pid) != 1) {
            pid = 0;
        }
        fclose(in);
    }
    return pid;
}

class LiveEdges : public LiveTest {
protected:
    void TearDown() override
    {
        for (pid_t pid : servers) {
            StopServe(pid);
        }
        LiveTest::TearDown();
    }

    // The device seeded with the shares above, a file in each share and in
    // `secret`, a folder of the root that is no share.
    void Seed()
    {
        SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
        WriteStore("/etc/shares.conf", kShares);
        ASSERT_EQ(mkdir((root + "/volume1/secret").c_str(), 0700), 0);
        for (const char *folder : {"public", "photo", "private", "secret"}) {
            FILE *out = fopen((root + "/volume1/" + folder + "/readme.txt").c_str(), "w");
            ASSERT_NE(out, nullptr);
            fputs("text\n", out);
            fclose(out);
        }
    }

    int StartSftp()
    {
        int port = FreePorts(1);
        Outcome run = Exec(kSftpApi, 1, "set", R"({"enable":true,"portnum":)" + PortJson(port) + "}");
        EXPECT_EQ(run.status, 0) << run.output;
        lastOutput = run.output;
        return port;
    }

    // `qarn-webapi serve --live` on the root; its pid, with its address and
    // token, or -1 when it printed no start line within 10 s.
    pid_t StartServe(const std::string &name, std::string &url, std::string &token)
    {
        std::string startLine = dir + "/" + name + ".out";
        std::string tokenFile = dir + "/token";
        pid_t parent = getpid();
        pid_t server = fork();
        if (server == 0) {
            qarntest::EndWithParent(parent);
            int out = open(startLine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
            setenv("QARN_ROOT", root.c_str(), 1);
            execl(QARN_HOST_BINARY, QARN_HOST_BINARY, "serve", "--live", "--listen",
                  "127.0.0.1:0", "--token-file", tokenFile.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (server < 0) {
            return -1;
        }
        servers.push_back(server);
        for (int attempt = 0; attempt < 200; ++attempt) {
            usleep(50000);
            FILE *in = fopen(startLine.c_str(), "r");
            char line[512] = {};
            bool started = in && fgets(line, sizeof(line), in) && strstr(line, "serving http://");
            if (in) {
                fclose(in);
            }
            if (started) {
                std::string served = line;
                size_t fragment = served.find("/#token=");
                url = served.substr(served.find("http://"), fragment - served.find("http://"));
                token = served.substr(fragment + 8, 64);
                NoteNamespaces();
                return server;
            }
        }
        return -1;
    }

    void StopServe(pid_t pid)
    {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        kill(pid, SIGTERM);
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            usleep(50000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // Stored with live mode off: FTP off, SFTP on a free port; the port.
    int StoreSftpOnly()
    {
        int port = FreePorts(1);
        for (const auto &request :
             {std::make_pair(std::string(kFtpApi) + " 3", std::string(R"({"enable_ftp":false,"enable_ftps":false})")),
              std::make_pair(std::string(kSftpApi) + " 1",
                             R"({"enable":true,"portnum":)" + PortJson(port) + "}")}) {
            std::string api = request.first.substr(0, request.first.find(' '));
            std::string version = request.first.substr(request.first.find(' ') + 1);
            Outcome stored = RunProgram({QARN_HOST_BINARY, "exec", "--api", api, "--version",
                                         version, "--method", "set", "--params", request.second},
                                        {"QARN_ROOT=" + root});
            EXPECT_EQ(stored.status, 0) << stored.output;
        }
        return port;
    }

    std::string Status(const std::string &url, const std::string &token)
    {
        return Curl({"-H", "Authorization: Bearer " + token, url + "/api/status"}).output;
    }

    std::vector<pid_t> servers;
    std::string lastOutput;
};

}  // namespace

TEST_F(LiveEdges, TheHomesFolderIsListedOnlyWithAPrivilegeOnIt)
{
    Seed();
    ASSERT_EQ(mkdir((root + "/volume1/homes/guest").c_str(), 0755), 0);
    int port = StartSftp();
    // guest passes through homes to its own home, and sees nothing else.
    Outcome own = List(Sftp(port, "/homes/guest/"), "guest:guest-live", kInsecure);
    EXPECT_EQ(own.status, 0) << own.output;
    Outcome homes = List(Sftp(port, "/homes/"), "guest:guest-live", kInsecure);
    EXPECT_NE(homes.status, 0) << homes.output;
    EXPECT_FALSE(Contains(homes.output, "alice")) << homes.output;
    // A privilege on homes lists it.
    Outcome admin = List(Sftp(port, "/homes/"), kAdmin, kInsecure);
    EXPECT_EQ(admin.status, 0) << admin.output;
    EXPECT_TRUE(Contains(admin.output, "alice")) << admin.output;
}

// A link that stays inside the device root is refused as well: it would
// hand the rights of a share or a home to the folder it names.
TEST_F(LiveEdges, LinksInsideTheRootAreNotFollowed)
{
    const struct {
        const char *name;
        const char *link;    // replaced by a link to volume1/secret
        const char *target;  // the link's text
        const char *refusal;
    } kCases[] = {
        {"share folder", "/volume1/photo", "secret", "share photo is refused"},
        {"home folder", "/volume1/homes/alice", "../secret", "homes/alice of alice is refused"},
    };
    Seed();
    std::string secret = root + "/volume1/secret";
    for (const auto &c : kCases) {
        std::string path = root + c.link;
        ASSERT_EQ(system(("rm -rf '" + path + "'").c_str()), 0);
        ASSERT_EQ(symlink(c.target, path.c_str()), 0) << c.name;
    }
    struct stat before;
    ASSERT_EQ(stat(secret.c_str(), &before), 0);
    std::string aclBefore = AclOf(secret);
    int port = StartSftp();
    for (const auto &c : kCases) {
        EXPECT_TRUE(Contains(lastOutput, c.refusal)) << c.name << ": " << lastOutput;
    }
    struct stat after;
    ASSERT_EQ(stat(secret.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid) << "the folder behind a home link was given away";
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(AclOf(secret), aclBefore) << "the folder behind a share link got its rights";
    Outcome listed = List(Sftp(port, "/photo/"), "alice:alice-live", kInsecure);
    EXPECT_FALSE(Contains(listed.output, "readme.txt")) << listed.output;
}

// A home is checked and changed through one descriptor: a link swapped in
// for the home between the check and the change never passes the change
// on to what it names.
TEST_F(LiveEdges, AHomeIsGivenThroughTheDescriptorThatWasChecked)
{
    Seed();
    setenv("QARN_ROOT", root.c_str(), 1);
    qarnsim::Reset();
    std::string outside = dir + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::string home = root + "/volume1/homes/guest";
    std::string swap = root + "/volume1/homes/swap";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), swap.c_str()), 0);

    qarnsim::live::Login guest;
    guest.name = "guest";
    guest.uid = 1026;
    guest.gid = 100;
    std::atomic<bool> stop(false);
    std::thread swapper([&] {
        while (!stop) {
            syscall(SYS_renameat2, AT_FDCWD, home.c_str(), AT_FDCWD, swap.c_str(),
                    RENAME_EXCHANGE);
        }
    });
    int given = 0;
    for (int round = 0; round < 400; ++round) {
        std::string devicePath;
        if (qarnsim::live::PrepareHome(guest, false, devicePath) && !devicePath.empty()) {
            ++given;
        }
        // Whichever name holds the folder now, it is root's again.
        lchown(home.c_str(), 0, 0);
        lchown(swap.c_str(), 0, 0);
        struct stat st;
        if (stat(outside.c_str(), &st) == 0 && st.st_uid != 0) {
            break;
        }
    }
    stop = true;
    swapper.join();
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a folder outside the root was given to guest";
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_GT(given, 0) << "the home was never given: the case did not run";
    qarnsim::Reset();
    unsetenv("QARN_ROOT");
}

TEST_F(LiveEdges, TheStatusRouteSaysWhenADaemonIsGone)
{
    StoreSftpOnly();
    std::string url;
    std::string token;
    ASSERT_GT(StartServe("serve", url, token), 0);
    const std::string running = R"("enabled":true,"paused":false,"running":true})";
    const std::string stopped = R"("enabled":true,"paused":false,"running":false})";
    std::string states = Status(url, token);
    ASSERT_TRUE(Contains(states, running)) << states;
    int daemon = PidFileOf(root, "sftp");
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(WaitGone(daemon, 10));
    states = Status(url, token);
    EXPECT_TRUE(Contains(states, stopped)) << states;
    EXPECT_FALSE(Contains(states, running)) << states;
}

TEST_F(LiveEdges, AnEarlierHostsWatcherLeavesTheDaemonsOfTheHostThatTookOver)
{
    int port = StoreSftpOnly();
    std::string url;
    std::string token;
    pid_t first = StartServe("first", url, token);
    ASSERT_GT(first, 0);
    std::vector<pid_t> watchers = SameProgramChildren(first);
    ASSERT_EQ(watchers.size(), 1u) << "the first host's watcher not found";
    pid_t second = StartServe("second", url, token);
    ASSERT_GT(second, 0);
    EXPECT_EQ(List(Sftp(port, "/~/"), kAlice, kInsecure).status, 0);

    // The first host ends without a word; its watcher wakes and ends.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    waitpid(first, nullptr, 0);
    ASSERT_TRUE(WaitGone(watchers[0], 15)) << "the watcher did not end";
    Outcome listed = List(Sftp(port, "/~/"), kAlice, kInsecure);
    EXPECT_EQ(listed.status, 0) << "the second host's daemon was stopped: " << listed.output;
    EXPECT_TRUE(Contains(Status(url, token), R"("enabled":true,"paused":false,"running":true})"));
}

// A session that the daemon forks while it is being stopped (a connection
// it accepted meanwhile) must not outlive the stop: the stop looks at the
// daemon's namespace again until nothing is left in it. A process in that
// namespace that starts another one when it is told to end stands for it.
TEST_F(LiveEdges, AProcessStartedDuringTheStopIsEndedToo)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    int daemon = DaemonPid("ftpd");
    ASSERT_GT(daemon, 0);
    const std::string ready = dir + "/forker-ready";
    const std::string enter = "--mount=/proc/" + std::to_string(daemon) + "/ns/mnt";
    pid_t forker = fork();
    ASSERT_GE(forker, 0);
    if (forker == 0) {
        execl("/usr/bin/nsenter", "nsenter", enter.c_str(), "--", "/bin/sh", "-c",
              "trap 'sleep 600 & exit 0' TERM; : > \"$0\"; while :; do sleep 0.05; done",
              ready.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200 && access(ready.c_str(), F_OK) != 0; ++i) {
        usleep(25000);
    }
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the process in the daemon's namespace did not start";

    SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
    int status = 0;
    EXPECT_EQ(waitpid(forker, &status, 0), forker);
    std::vector<int> left = ProcessesIn(namespaces);
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the stop, the first "
                              << (left.empty() ? 0 : left[0]);
    EXPECT_EQ(DaemonPid("ftpd"), 0);
}
