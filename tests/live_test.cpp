// Live mode end to end: settings sent through the command-line host change
// what real daemons do, as real clients (curl) see it. Every test has a
// fresh device root and free loopback ports, and stops its daemons by pid
// in the teardown, also when it fails.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"

namespace {

const char kFtpApi[] = "QARN.Core.VizoVuvo.FTP";
const char kSecurityApi[] = "QARN.Core.VizoVuvo.FTP.Security";
const char kChrootApi[] = "QARN.Core.VizoVuvo.FTP.ChrootUser";
const char kSftpApi[] = "QARN.Core.VizoVuvo.FTP.SFTP";

// The sample logins (README, "Live mode").
const char kAlice[] = "alice:alice-live";
const char kAdmin[] = "admin:admin-live";

struct Outcome {
    int status = -1;  // exit status, -1 when killed or not run
    std::string output;  // standard output and standard error together
};

// Runs a program with extra environment entries, output captured, killed
// after `timeoutSeconds`.
Outcome RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
               int timeoutSeconds = 20)
{
    Outcome run;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return run;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        for (const std::string &entry : environment) {
            putenv(const_cast<char *>(entry.c_str()));
        }
        std::vector<char *> words;
        for (const std::string &word : argv) {
            words.push_back(const_cast<char *>(word.c_str()));
        }
        words.push_back(nullptr);
        execv(words[0], words.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (child < 0) {
        close(pipeFds[0]);
        return run;
    }
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    bool done = false;
    while (!done) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0) {
            run.output.append(chunk, static_cast<size_t>(n));
        }
        done = waitpid(child, &status, WNOHANG) == child;
        if (!done && std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            run.output += "\n(killed after the time limit)";
            close(pipeFds[0]);
            return run;
        }
        if (!done) {
            usleep(5000);
        }
    }
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0) {
        run.output.append(chunk, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool PortFree(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&address),
                                sizeof(address)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return free;
}

// `count` consecutive free loopback ports, away from the sample registry's.
int FreePorts(int count)
{
    static unsigned int seed = static_cast<unsigned int>(getpid()) * 7919u;
    for (int attempt = 0; attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // Below the kernel's usual range of ephemeral ports (32768 and up),
        // so that no client's outgoing connection takes a probed port
        // before its daemon binds it.
        int first = 20000 + static_cast<int>((seed >> 8) % 12000);
        bool free = true;
        for (int port = first; free && port < first + count; ++port) {
            free = PortFree(port);
        }
        if (free) {
            return first;
        }
    }
    return 0;
}

// A TCP connection of the test itself: the connection-limit case holds
// logged-in control connections open with it.
class FtpSession {
public:
    explicit FtpSession(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct timeval limit = {5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FtpSession()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FtpSession(const FtpSession &) = delete;
    FtpSession &operator=(const FtpSession &) = delete;

    // The reply lines up to the final one with the code `code` (or any
    // final line); empty on a timeout.
    std::string Reply()
    {
        std::string text;
        char c;
        while (fd_ >= 0 && recv(fd_, &c, 1, 0) == 1) {
            text += c;
            size_t start = text.rfind('\n', text.size() - 2);
            start = start == std::string::npos ? 0 : start + 1;
            if (c == '\n' && text.size() - start > 4 && text[start + 3] == ' ') {
                return text;
            }
        }
        return text;
    }
    void Send(const std::string &line)
    {
        std::string text = line + "\r\n";
        if (fd_ >= 0 && send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
            ADD_FAILURE() << "send failed";
        }
    }
    // Logs in; true on a 230 reply.
    bool Login(const std::string &user, const std::string &password)
    {
        if (Reply().compare(0, 3, "220") != 0) {
            return false;
        }
        Send("USER " + user);
        Reply();
        Send("PASS " + password);
        return Reply().compare(0, 3, "230") == 0;
    }

private:
    int fd_ = -1;
};

class LiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "live mode needs root (mount namespaces, daemons)";
        }
        char pattern[] = "/tmp/qarn-live-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        root = dir + "/device";
    }

    void TearDown() override
    {
        if (dir.empty()) {
            return;
        }
        NoteNamespaces();
        setenv("QARN_ROOT", root.c_str(), 1);
        qarnsim::Reset();
        qarnsim::StopLiveDaemons();
        qarnsim::Reset();
        unsetenv("QARN_ROOT");
        std::vector<int> left = ProcessesIn(namespaces);
        EXPECT_TRUE(left.empty()) << "daemon processes left: " << left.size();
        for (int pid : left) {
            kill(pid, SIGKILL);
        }
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // One request through the module, as the command-line host runs it
    // with live mode on.
    Outcome Exec(const std::string &api, int version, const std::string &method,
             const std::string &params = "{}")
    {
        Outcome run = RunProgram({QARN_HOST_BINARY, "exec", "--api", api, "--version",
                              std::to_string(version), "--method", method, "--params", params},
                             {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"});
        NoteNamespaces();
        return run;
    }
    void Set(const std::string &api, int version, const std::string &params)
    {
        Outcome run = Exec(api, version, "set", params);
        ASSERT_EQ(run.status, 0) << api << " " << params << ": " << run.output;
    }
    void SetFtp(const std::string &params) { Set(kFtpApi, 3, params); }

    Outcome Curl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "8",
                                         "--connect-timeout", "3"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {}, 20);
    }
    // Lists a folder over FTP (or another scheme) with `login`.
    Outcome List(const std::string &url, const std::string &login = "",
             const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = extra;
        if (!login.empty()) {
            args.insert(args.end(), {"--user", login});
        }
        args.push_back(url);
        return Curl(args);
    }
    // Uploads `bytes` bytes to the URL; the run's output holds the time taken.
    Outcome Upload(const std::string &url, const std::string &login, size_t bytes,
               const std::vector<std::string> &extra = {})
    {
        std::string file = dir + "/upload.bin";
        FILE *out = fopen(file.c_str(), "wb");
        EXPECT_NE(out, nullptr);
        if (out) {
            std::string block(4096, 'q');
            for (size_t done = 0; done < bytes; done += block.size()) {
                fwrite(block.data(), 1, std::min(block.size(), bytes - done), out);
            }
            fclose(out);
        }
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"--user", login, "-T", file, url});
        return Curl(args);
    }

    std::string Ftp(int port, const std::string &path = "/")
    {
        return "ftp://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string Sftp(int port, const std::string &path = "/")
    {
        return "sftp://127.0.0.1:" + std::to_string(port) + path;
    }

    // Every daemon namespace of this test: its id and the id of the account
    // file bound over /etc/passwd in it, as recorded under the root.
    void NoteNamespaces()
    {
        for (const char *name : {"ftpd", "sftp"}) {
            FILE *in = fopen((root + "/live/" + name + "/namespace").c_str(), "r");
            char ns[128];
            char passwd[128];
            if (in && fgets(ns, sizeof(ns), in) && fgets(passwd, sizeof(passwd), in)) {
                ns[strcspn(ns, "\n")] = '\0';
                passwd[strcspn(passwd, "\n")] = '\0';
                namespaces.insert({ns, passwd});
            }
            if (in) {
                fclose(in);
            }
        }
    }

    static std::string FileId(const std::string &path)
    {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            return "";
        }
        return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    }

    // The live processes of those namespaces. A namespace id may be handed
    // to another namespace once ours is gone: a namespace counts only when
    // one of its processes sees the recorded account file.
    static std::vector<int> ProcessesIn(const std::set<std::pair<std::string, std::string>> &wanted)
    {
        std::vector<std::pair<int, std::string>> candidates;
        DIR *proc = opendir("/proc");
        while (proc && !wanted.empty()) {
            struct dirent *entry = readdir(proc);
            if (!entry) {
                break;
            }
            int pid = atoi(entry->d_name);
            std::string ns = pid > 1 ? FileId("/proc/" + std::to_string(pid) + "/ns/mnt") : "";
            FILE *status = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            char line[512] = "";
            if (status) {
                if (!fgets(line, sizeof(line), status)) {
                    line[0] = '\0';
                }
                fclose(status);
            }
            const char *close = strrchr(line, ')');
            bool zombie = close && close[1] == ' ' && close[2] == 'Z';
            if (!ns.empty() && !zombie) {
                candidates.emplace_back(pid, ns);
            }
        }
        if (proc) {
            closedir(proc);
        }
        std::vector<int> found;
        for (const auto &namespaceIds : wanted) {
            std::vector<int> members;
            bool ours = false;
            for (const auto &candidate : candidates) {
                if (candidate.second == namespaceIds.first) {
                    members.push_back(candidate.first);
                    ours = ours || FileId("/proc/" + std::to_string(candidate.first) +
                                          "/root/etc/passwd") == namespaceIds.second;
                }
            }
            if (ours) {
                found.insert(found.end(), members.begin(), members.end());
            }
        }
        return found;
    }

    std::string dir;
    std::string root;
    std::set<std::pair<std::string, std::string>> namespaces;
};

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string PortJson(int port)
{
    return std::to_string(port);
}

TEST_F(LiveTest, FtpFollowsItsSwitchAndPort)
{
    int port = FreePorts(1);
    int moved = FreePorts(1);
    ASSERT_NE(port, moved);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");

    ASSERT_EQ(Upload(Ftp(port, "/hello.txt"), kAlice, 10).status, 0);
    Outcome listed = List(Ftp(port), kAlice);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "hello.txt")) << listed.output;
    EXPECT_NE(List(Ftp(port), "alice:wrong-password").status, 0);

    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(moved) + "}");
    EXPECT_EQ(List(Ftp(port), kAlice).status, 7) << "the old port still answers";
    listed = List(Ftp(moved), kAlice);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "hello.txt")) << listed.output;

    SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
    EXPECT_EQ(List(Ftp(moved), kAlice).status, 7);
}

TEST_F(LiveTest, AnonymousLoginFollowsTheSecuritySettings)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    EXPECT_NE(List(Ftp(port)).status, 0) << "anonymous login while switched off";

    // Unconfined, alice starts in her home with every share above it.
    ASSERT_EQ(Upload(Ftp(port, "/%2Fpublic/shared.txt"), kAlice, 10).status, 0);
    Set(kSecurityApi, 1,
        R"({"anonymous":true,"anonymous_chroot":true,"anonymous_chroot_share":"public"})");
    Outcome listed = List(Ftp(port));
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "shared.txt")) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "docs")) << listed.output;
    EXPECT_FALSE(Contains(listed.output, "homes")) << listed.output;
    listed = List(Ftp(port, "/%2F"));
    EXPECT_FALSE(Contains(listed.output, "homes")) << "anonymous left its share: "
                                                   << listed.output;
}

TEST_F(LiveTest, ChrootRulesAndUserChrootConfineLogins)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    ASSERT_EQ(Upload(Ftp(port, "/%2Fphoto/picture.txt"), kAdmin, 10).status, 0);
    ASSERT_EQ(Upload(Ftp(port, "/admin-notes.txt"), kAdmin, 10).status, 0);
    Outcome unconfined = List(Ftp(port, "/%2F"), kAdmin);
    EXPECT_TRUE(Contains(unconfined.output, "photo")) << unconfined.output;

    Outcome saved = Exec(kChrootApi, 2, "save",
                         R"({"rules":[{"name":"alice","type":"user","path":"/photo"}]})");
    ASSERT_EQ(saved.status, 0) << saved.output;
    // Rules and switches reach the daemon when the FTP service starts again.
    Set(kSecurityApi, 1, R"({"user_chroot":true})");

    Outcome alice = List(Ftp(port, "/%2F"), kAlice);
    EXPECT_EQ(alice.status, 0) << alice.output;
    EXPECT_TRUE(Contains(alice.output, "picture.txt")) << alice.output;
    EXPECT_FALSE(Contains(alice.output, "homes")) << alice.output;

    Outcome admin = List(Ftp(port, "/%2F"), kAdmin);
    EXPECT_EQ(admin.status, 0) << admin.output;
    EXPECT_TRUE(Contains(admin.output, "admin-notes.txt")) << admin.output;
    EXPECT_FALSE(Contains(admin.output, "photo")) << admin.output;
}

TEST_F(LiveTest, ConnectionsPerAddressAreLimited)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) +
           R"(,"max_conn_per_ip":2})");
    {
        FtpSession first(port);
        FtpSession second(port);
        ASSERT_TRUE(first.Login("alice", "alice-live"));
        ASSERT_TRUE(second.Login("admin", "admin-live"));
        Outcome third = List(Ftp(port), kAlice);
        EXPECT_NE(third.status, 0) << "a third login from 127.0.0.1 was let in";
    }
    // Bounded wait for the daemon to notice the closed sessions.
    Outcome again;
    for (int attempt = 0; attempt < 20; ++attempt) {
        again = List(Ftp(port), kAlice);
        if (again.status == 0) {
            break;
        }
        usleep(100000);
    }
    EXPECT_EQ(again.status, 0) << again.output;
}

TEST_F(LiveTest, PassiveDataPortLiesInTheCustomRange)
{
    int port = FreePorts(1);
    int first = FreePorts(10);
    ASSERT_NE(first, 0);
    int last = first + 9;
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) +
           R"(,"custom_port_range":true,"custom_port":")" + std::to_string(first) + ":" +
           std::to_string(last) + R"("})");
    Outcome listed = List(Ftp(port), kAlice, {"-v"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    size_t mark = listed.output.find("(|||");
    ASSERT_NE(mark, std::string::npos) << listed.output;
    int data = atoi(listed.output.c_str() + mark + 4);
    EXPECT_GE(data, first);
    EXPECT_LE(data, last);
}

TEST_F(LiveTest, FtpsGivesTlsAndAloneRefusesPlainLogins)
{
    int port = FreePorts(1);
    const std::vector<std::string> tls = {"--ssl-reqd", "-k"};
    SetFtp(R"({"enable_ftp":true,"enable_ftps":true,"portnum":)" + PortJson(port) + "}");
    EXPECT_EQ(List(Ftp(port), kAlice, tls).status, 0);
    EXPECT_EQ(List(Ftp(port), kAlice).status, 0);

    SetFtp(R"({"enable_ftp":false,"enable_ftps":true})");
    Outcome secure = List(Ftp(port), kAlice, tls);
    EXPECT_EQ(secure.status, 0) << secure.output;
    Outcome plain = List(Ftp(port), kAlice, {"-v"});
    EXPECT_NE(plain.status, 0) << plain.output;
    EXPECT_TRUE(Contains(plain.output, "< 421")) << plain.output;
}

TEST_F(LiveTest, UploadLimitSlowsUploadsDown)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) +
           R"(,"enable_flow_ctrl":true,"maxuploadrate":1024})");
    auto start = std::chrono::steady_clock::now();
    Outcome upload = Upload(Ftp(port, "/big.bin"), kAlice, 2 * 1024 * 1024);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                         .count();
    ASSERT_EQ(upload.status, 0) << upload.output;
    // 2 MB at 1024 KB/s takes about two seconds; half of it is a safe floor.
    EXPECT_GE(seconds, 1.0);
}

TEST_F(LiveTest, SftpFollowsItsSwitchAndPort)
{
    int port = FreePorts(1);
    int moved = FreePorts(1);
    ASSERT_NE(port, moved);
    const std::vector<std::string> insecure = {"-k"};
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
    ASSERT_EQ(Upload(Sftp(port, "/~/note.txt"), kAlice, 10, insecure).status, 0);
    Outcome listed = List(Sftp(port, "/~/"), kAlice, insecure);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "note.txt")) << listed.output;
    Outcome top = List(Sftp(port, "/"), kAlice, insecure);
    EXPECT_TRUE(Contains(top.output, "homes")) << "confined to the volume: " << top.output;
    EXPECT_FALSE(Contains(top.output, "volume1")) << top.output;
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":true)"));

    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(moved) + "}");
    EXPECT_EQ(List(Sftp(port, "/~/"), kAlice, insecure).status, 7);
    listed = List(Sftp(moved, "/~/"), kAlice, insecure);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "note.txt")) << listed.output;

    Set(kSftpApi, 1, R"({"enable":false})");
    EXPECT_EQ(List(Sftp(moved, "/~/"), kAlice, insecure).status, 7);
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":false)"));
}

// A daemon that cannot start fails the platform call, so the request fails.
TEST_F(LiveTest, DaemonThatCannotStartFailsTheRequest)
{
    // Another program listens on the ports asked for.
    int port = FreePorts(2);
    std::vector<int> holders;
    for (int held : {port, port + 1}) {
        int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(held));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)),
                  0);
        ASSERT_EQ(listen(holder, 1), 0);
        holders.push_back(holder);
    }

    Outcome ftp = Exec(kFtpApi, 3, "set",
                   R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    EXPECT_EQ(ftp.status, 1) << ftp.output;
    EXPECT_TRUE(Contains(ftp.output, "1902")) << ftp.output;
    EXPECT_TRUE(Contains(ftp.output, "is taken")) << ftp.output;

    Outcome sftp =
        Exec(kSftpApi, 1, "set", R"({"enable":true,"portnum":)" + PortJson(port + 1) + "}");
    EXPECT_EQ(sftp.status, 1) << sftp.output;
    // The module's log line carries the pending error: number, file, line.
    EXPECT_TRUE(Contains(sftp.output, "[0x1900 live_process.cpp:")) << sftp.output;
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":false)"));
    // The daemon's status keeps why it did not start.
    setenv("QARN_ROOT", root.c_str(), 1);
    setenv("QARN_SIM_LIVE", "1", 1);
    qarnsim::Reset();
    qarnsim::DaemonStatus status;
    EXPECT_TRUE(qarnsim::LiveDaemonStatus("sftp", status));
    EXPECT_EQ(status.pid, 0);
    EXPECT_TRUE(Contains(status.startError, "is taken")) << status.startError;
    unsetenv("QARN_SIM_LIVE");
    for (int holder : holders) {
        close(holder);
    }
}

// A pid file whose process is gone, or is not this root's daemon, is stale:
// the service is not reported running and nothing else is stopped.
TEST_F(LiveTest, StalePidFileIsRecognised)
{
    int port = FreePorts(1);
    Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
    std::string pidFile = root + "/live/sftp/daemon.pid";
    FILE *in = fopen(pidFile.c_str(), "r");
    ASSERT_NE(in, nullptr);
    int daemon = 0;
    ASSERT_EQ(fscanf(in, "%d", &daemon), 1);
    fclose(in);

    // The pid file now names the test's own process.
    FILE *out = fopen(pidFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fprintf(out, "%d\n", static_cast<int>(getpid()));
    fclose(out);
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":false)"));

    // Restoring it finds the daemon again; a crash is seen as stopped.
    out = fopen(pidFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fprintf(out, "%d\n", daemon);
    fclose(out);
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":true)"));
    kill(daemon, SIGKILL);
    for (int attempt = 0; attempt < 100 && kill(daemon, 0) == 0; ++attempt) {
        usleep(20000);
    }
    EXPECT_TRUE(Contains(Exec(kSftpApi, 1, "get").output, R"("enable":false)"));
}

}  // namespace

namespace {

// A password set with the tool is the login at once, and only its hash is
// stored.
TEST_F(LiveTest, PasswordToolChangesTheLogin)
{
    int port = FreePorts(1);
    SetFtp(R"({"enable_ftp":true,"enable_ftps":false,"portnum":)" + PortJson(port) + "}");
    ASSERT_EQ(List(Ftp(port), kAlice).status, 0);

    std::string input = dir + "/password";
    FILE *out = fopen(input.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("Fresh-Pass-42\n", out);
    fclose(out);
    Outcome set = RunProgram({"/bin/sh", "-c", std::string(QARN_PASSWD_BINARY) + " alice <" + input},
                             {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"});
    ASSERT_EQ(set.status, 0) << set.output;
    NoteNamespaces();

    EXPECT_EQ(List(Ftp(port), "alice:Fresh-Pass-42").status, 0);
    EXPECT_NE(List(Ftp(port), kAlice).status, 0) << "the old password still logs in";
    FILE *store = fopen((root + "/etc/passwords.conf").c_str(), "r");
    ASSERT_NE(store, nullptr);
    char line[512];
    bool alice = false;
    while (fgets(line, sizeof(line), store)) {
        EXPECT_EQ(strstr(line, "Fresh-Pass-42"), nullptr);
        alice = alice || strncmp(line, "alice:$6$", 9) == 0;
    }
    fclose(store);
    EXPECT_TRUE(alice);
}

}  // namespace

namespace {

// `qarn-webapi serve --live` brings the stored services' daemons up when it
// starts and stops them when it stops.
TEST_F(LiveTest, ServeLiveRunsTheDaemonsForItsLifetime)
{
    int port = FreePorts(1);
    const std::vector<std::string> insecure = {"-k"};
    // Stored with live mode off: nothing runs yet.
    struct Stored {
        const char *api;
        const char *version;
        std::string params;
    };
    for (const Stored &request :
         {Stored{kFtpApi, "3", R"({"enable_ftp":false,"enable_ftps":false})"},
          Stored{kSftpApi, "1", R"({"enable":true,"portnum":)" + PortJson(port) + "}"}}) {
        Outcome stored = RunProgram({QARN_HOST_BINARY, "exec", "--api", request.api, "--version",
                                     request.version, "--method", "set", "--params",
                                     request.params},
                                    {"QARN_ROOT=" + root});
        ASSERT_EQ(stored.status, 0) << stored.output;
    }
    EXPECT_EQ(List(Sftp(port, "/~/"), kAlice, insecure).status, 7);

    std::string startLine = dir + "/serve.out";
    pid_t server = fork();
    if (server == 0) {
        int out = open(startLine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(out, 1);
        setenv("QARN_ROOT", root.c_str(), 1);
        std::string tokenFile = dir + "/token";
        execl(QARN_HOST_BINARY, QARN_HOST_BINARY, "serve", "--live", "--listen", "127.0.0.1:0",
              "--token-file", tokenFile.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(server, 0);
    bool started = false;
    for (int attempt = 0; attempt < 200 && !started; ++attempt) {
        usleep(50000);
        FILE *in = fopen(startLine.c_str(), "r");
        char line[512] = {};
        started = in && fgets(line, sizeof(line), in) && strstr(line, "serving http://");
        if (in) {
            fclose(in);
        }
    }
    NoteNamespaces();
    EXPECT_TRUE(started);
    Outcome listed = List(Sftp(port, "/~/"), kAlice, insecure);
    EXPECT_EQ(listed.status, 0) << listed.output;
    // The status route names the running daemon: pid, address and port.
    char line[512] = {};
    FILE *in = fopen(startLine.c_str(), "r");
    if (in) {
        EXPECT_NE(fgets(line, sizeof(line), in), nullptr);
        fclose(in);
    }
    std::string served = line;
    size_t fragment = served.find("/#token=");
    ASSERT_NE(fragment, std::string::npos) << served;
    std::string url = served.substr(served.find("http://"), fragment - served.find("http://"));
    std::string token = served.substr(fragment + 8, 64);
    Outcome states = Curl({"-H", "Authorization: Bearer " + token, url + "/api/status"});
    EXPECT_TRUE(Contains(states.output, R"("sftp":{"daemon":{"address":"127.0.0.1","pid":)"))
        << states.output;
    EXPECT_TRUE(Contains(states.output, R"("port":)" + PortJson(port) +
                                            R"(,"running":true,"start_error":null},)"
                                            R"("enabled":true,"paused":false,"running":true})"))
        << states.output;
    EXPECT_TRUE(Contains(states.output, R"("live":true)")) << states.output;

    kill(server, SIGTERM);
    int status = -1;
    bool exited = false;
    for (int attempt = 0; attempt < 200 && !exited; ++attempt) {
        exited = waitpid(server, &status, WNOHANG) == server;
        if (!exited) {
            usleep(50000);
        }
    }
    if (!exited) {
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
    }
    EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(List(Sftp(port, "/~/"), kAlice, insecure).status, 7);
}

}  // namespace
