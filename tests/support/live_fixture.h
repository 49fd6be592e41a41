// The live tests' fixture: a fresh device root per test in a network
// namespace of its own, its own loopback ports, requests through
// `qarn-webapi exec` with live mode on, clients run with a time limit, and a
// teardown that stops the root's daemons by pid and checks that no process
// of their namespaces is left.
#pragma once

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
#include <tuple>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "live/live.h"
#include "sim/sim.h"
#include "tests/support/tied_child.h"

namespace livetest {

inline constexpr char kFtpApi[] = "QARN.Core.VizoVuvo.FTP";
inline constexpr char kSecurityApi[] = "QARN.Core.VizoVuvo.FTP.Security";
inline constexpr char kChrootApi[] = "QARN.Core.VizoVuvo.FTP.ChrootUser";
inline constexpr char kSftpApi[] = "QARN.Core.VizoVuvo.FTP.SFTP";

// The sample logins (README, "Live mode").
inline constexpr char kAlice[] = "alice:alice-live";
inline constexpr char kAdmin[] = "admin:admin-live";

struct Outcome {
    int status = -1;  // exit status, -1 when killed or not run
    std::string output;  // standard output and standard error together
};

// Runs a program with extra environment entries, output captured, killed
// after `timeoutSeconds`.
inline Outcome RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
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

inline bool PortFree(int port)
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

// `count` consecutive free loopback ports. Every live test runs in a network
// namespace of its own (tests/support/netns-run, as CTest runs them), where
// nothing but the test's own daemons and clients binds a port: the ports are
// handed out in turn, from below the kernel's range of outgoing ports
// (32768 and up), so no two daemons of a test and no client's outgoing
// connection ever want the same one. A port still bound (a stopped daemon's
// connection lingering) is passed over.
inline int FreePorts(int count)
{
    static int next = 20000;
    while (next + count <= 32768) {
        int first = next;
        next += count;
        bool free = true;
        for (int port = first; free && port < first + count; ++port) {
            free = PortFree(port);
        }
        if (free) {
            return first;
        }
    }
    ADD_FAILURE() << "no free loopback ports left below 32768";
    return 0;
}

// Whether the process runs as the machine's root, not as root of a user
// namespace: the daemons' accounts, mounts and ids need the machine's.
inline bool MachineRoot()
{
    if (geteuid() != 0) {
        return false;
    }
    FILE *in = fopen("/proc/self/uid_map", "r");
    unsigned long inside = 1;
    unsigned long outside = 1;
    unsigned long length = 0;
    bool mapped = in && fscanf(in, "%lu %lu %lu", &inside, &outside, &length) == 3;
    if (in) {
        fclose(in);
    }
    return mapped && inside == 0 && outside == 0 && length == 4294967295ul;
}

// Connections of the loopback port `port` on the daemon's side that are
// still open or waiting to be accepted (every state but LISTEN and
// TIME_WAIT), from /proc/net/tcp of the test's own namespace.
inline int ConnectionsOn(int port)
{
    int count = 0;
    FILE *in = fopen("/proc/net/tcp", "r");
    char line[512];
    while (in && fgets(line, sizeof(line), in)) {
        unsigned int localPort = 0;
        unsigned int state = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %x", &localPort, &state) == 2 &&
            static_cast<int>(localPort) == port && state != 0x0A && state != 0x06) {
            ++count;
        }
    }
    if (in) {
        fclose(in);
    }
    return count;
}

// The processes whose parent is `pid`: a daemon's sessions.
inline std::vector<int> ChildrenOf(int pid)
{
    std::vector<int> children;
    DIR *proc = opendir("/proc");
    while (proc) {
        struct dirent *entry = readdir(proc);
        if (!entry) {
            break;
        }
        int candidate = atoi(entry->d_name);
        if (candidate <= 1) {
            continue;
        }
        FILE *in = fopen(("/proc/" + std::to_string(candidate) + "/stat").c_str(), "r");
        char line[512] = "";
        if (in) {
            if (!fgets(line, sizeof(line), in)) {
                line[0] = '\0';
            }
            fclose(in);
        }
        // The fields after the command's closing parenthesis: state, parent.
        const char *close = strrchr(line, ')');
        char state = 0;
        int parent = 0;
        if (close && sscanf(close + 1, " %c %d", &state, &parent) == 2 && parent == pid &&
            state != 'Z') {
            children.push_back(candidate);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return children;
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

// What tells a daemon namespace of a test's root from any other.
struct NamespaceRecord {
    std::string ns;
    std::string passwd;
    std::string token;
    bool operator<(const NamespaceRecord &other) const
    {
        return std::tie(ns, passwd, token) < std::tie(other.ns, other.passwd, other.token);
    }
};

class LiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MachineRoot()) {
            GTEST_SKIP() << "live mode needs root (mount namespaces, daemons)";
        }
        // Fixed ports are safe only where the test is alone on its loopback.
        const char *isolated = getenv("QARN_TEST_NETNS");
        ASSERT_TRUE(isolated && strcmp(isolated, "1") == 0)
            << "a live test runs in a network namespace of its own: run it through ctest, "
               "or as tests/support/netns-run -- live_tests --gtest_filter=...";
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
        std::string before = StateOfDaemons();
        // Every root the test ran daemons on (a test may use a second one)
        // is stopped, also when the test failed before it stopped them.
        roots.insert(root);
        for (const std::string &used : roots) {
            setenv("QARN_ROOT", used.c_str(), 1);
            qarnsim::Reset();
            qarnsim::StopLiveDaemons();
            qarnsim::Reset();
        }
        unsetenv("QARN_ROOT");
        // A daemon's log collector ends a moment after the daemon's last
        // process (it takes the last messages of the ended sessions and
        // appends their records, making log/ again if need be): the roots
        // are removed only once their collectors and ban engines are gone.
        std::string helpers = WaitForHelpersToEnd(dir, 10000);
        EXPECT_EQ(helpers, "") << "helpers of the roots still running after their daemons' stop";
        std::vector<int> left = ProcessesIn(namespaces);
        std::string which;
        for (int pid : left) {
            char comm[64] = "";
            FILE *in = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
            if (in) {
                if (!fgets(comm, sizeof(comm), in)) {
                    comm[0] = '\0';
                }
                fclose(in);
            }
            comm[strcspn(comm, "\n")] = '\0';
            std::string stat;
            FILE *statIn = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            char statLine[256] = "";
            if (statIn) {
                if (fgets(statLine, sizeof(statLine), statIn)) {
                    stat = statLine;
                }
                fclose(statIn);
            }
            const char *after = strrchr(stat.c_str(), ')');
            which += " " + std::to_string(pid) + " (" + comm + ", state and parent [" +
                     (after ? std::string(after + 1).substr(0, 12) : std::string("?")) +
                     "], namespace " +
                     FileId("/proc/" + std::to_string(pid) + "/ns/mnt") + ", root " +
                     Link("/proc/" + std::to_string(pid) + "/cwd") + ")";
        }
        EXPECT_TRUE(left.empty()) << "daemon processes left:" << which << " under " << root
                                  << "\nbefore the stop: " << before;
        for (int pid : left) {
            kill(pid, SIGKILL);
        }
        // A process of the stopped root that is still ending may write one
        // last file into a folder while it is removed: the removal is tried
        // again until it leaves nothing (bounded).
        std::string command = "rm -rf '" + dir + "' 2>/dev/null";
        int removed = -1;
        for (int attempt = 0; attempt < 200 && removed != 0; ++attempt) {
            removed = system(command.c_str());
            if (removed != 0) {
                usleep(10 * 1000);
            }
        }
        EXPECT_EQ(removed, 0) << dir << " could not be removed";
    }

    // The pid files and namespace records of the daemons, and the state
    // of the processes they name: what a failed stop is judged by.
    std::string StateOfDaemons()
    {
        std::string state;
        for (const char *name : {"ftpd", "sftp"}) {
            int pid = DaemonPid(name);
            std::string stat = "-";
            FILE *in = pid ? fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r") : nullptr;
            char line[256] = "";
            if (in) {
                if (fgets(line, sizeof(line), in)) {
                    stat = line;
                }
                fclose(in);
            }
            std::string record;
            in = fopen((root + "/live/" + name + "/namespace").c_str(), "r");
            while (in && fgets(line, sizeof(line), in)) {
                record += line;
            }
            if (in) {
                fclose(in);
            }
            state += std::string(name) + ": pid " + std::to_string(pid) + " [" + stat.substr(0, 40) +
                     "] record [" + record + "] ";
        }
        return state;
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

    // The helpers started for a root under `under` (their QARN_ROOT names
    // it): the daemons' log collectors and the ban engine. Zombies are gone.
    static std::vector<int> HelpersUnder(const std::string &under)
    {
        std::vector<int> found;
        const std::string rootEntry = "QARN_ROOT=" + under;
        DIR *proc = opendir("/proc");
        while (proc) {
            struct dirent *entry = readdir(proc);
            if (!entry) {
                break;
            }
            int pid = atoi(entry->d_name);
            if (pid <= 1 || pid == getpid()) {
                continue;
            }
            std::string base = "/proc/" + std::to_string(pid);
            std::string program = Link(base + "/exe");
            size_t slash = program.rfind('/');
            std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
            if (name != "qarn-live-log" && name != "qarn-defence") {
                continue;
            }
            FILE *in = fopen((base + "/environ").c_str(), "r");
            std::string environment;
            char chunk[4096];
            size_t n;
            while (in && (n = fread(chunk, 1, sizeof(chunk), in)) > 0) {
                environment.append(chunk, n);
            }
            if (in) {
                fclose(in);
            }
            bool ours = false;
            // Or their command line names the root: "--root ROOT".
            std::string cmdline;
            FILE *words = fopen((base + "/cmdline").c_str(), "r");
            while (words && (n = fread(chunk, 1, sizeof(chunk), words)) > 0) {
                cmdline.append(chunk, n);
            }
            if (words) {
                fclose(words);
            }
            const std::string rootWord = std::string("--root") + '\0' + under;
            size_t at = cmdline.find(rootWord);
            ours = at != std::string::npos &&
                   (at + rootWord.size() == cmdline.size() || cmdline[at + rootWord.size()] == '\0' ||
                    cmdline[at + rootWord.size()] == '/');
            for (size_t at = 0; at < environment.size();) {
                size_t end = environment.find('\0', at);
                end = end == std::string::npos ? environment.size() : end;
                std::string variable = environment.substr(at, end - at);
                ours = ours || variable == rootEntry ||
                       variable.compare(0, rootEntry.size() + 1, rootEntry + "/") == 0;
                at = end + 1;
            }
            char line[512] = "";
            FILE *stat = fopen((base + "/stat").c_str(), "r");
            if (stat) {
                if (!fgets(line, sizeof(line), stat)) {
                    line[0] = '\0';
                }
                fclose(stat);
            }
            const char *close = strrchr(line, ')');
            bool zombie = close && close[1] == ' ' && close[2] == 'Z';
            if (ours && !zombie) {
                found.push_back(pid);
            }
        }
        if (proc) {
            closedir(proc);
        }
        return found;
    }

    // Waits up to `timeoutMs` for the helpers of the roots under `under` to
    // end; those still running then are killed and named in the answer
    // (empty when all ended by themselves).
    static std::string WaitForHelpersToEnd(const std::string &under, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<int> running = HelpersUnder(under);
        while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
            usleep(10000);
            running = HelpersUnder(under);
        }
        std::string named;
        for (int pid : running) {
            named += " " + std::to_string(pid) + " (" + Link("/proc/" + std::to_string(pid) + "/exe") +
                     ")";
            kill(pid, SIGKILL);
        }
        // Killed ones are not our children: gone once /proc says so.
        for (int round = 0; round < 200 && !running.empty(); ++round) {
            usleep(10000);
            running = HelpersUnder(under);
        }
        return named;
    }

    // Every daemon namespace of this test: its id, the id of the account
    // file bound over /etc/passwd in it and the token in its /run, as
    // recorded under the root.
    void NoteNamespaces()
    {
        roots.insert(root);
        for (const char *name : {"ftpd", "sftp"}) {
            FILE *in = fopen((root + "/live/" + name + "/namespace").c_str(), "r");
            char ns[128];
            char passwd[128];
            char token[128] = "";
            if (in && fgets(ns, sizeof(ns), in) && fgets(passwd, sizeof(passwd), in)) {
                if (!fgets(token, sizeof(token), in)) {
                    token[0] = '\0';
                }
                ns[strcspn(ns, "\n")] = '\0';
                passwd[strcspn(passwd, "\n")] = '\0';
                token[strcspn(token, "\n")] = '\0';
                namespaces.insert(NamespaceRecord{ns, passwd, token});
            }
            if (in) {
                fclose(in);
            }
        }
    }

    static std::string Link(const std::string &path)
    {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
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

    // The token file of a process's namespace, empty when unreadable.
    static std::string TokenOf(int pid)
    {
        std::string token;
        FILE *in = fopen(("/proc/" + std::to_string(pid) + "/root/run/qarn-live.id").c_str(), "r");
        char text[128];
        if (in && fgets(text, sizeof(text), in)) {
            token = text;
        }
        if (in) {
            fclose(in);
        }
        return token;
    }

    // The live processes of those namespaces. A namespace id may be handed
    // to another namespace once ours is gone, and an account file's inode
    // number to another file: a namespace counts only when one of its
    // processes sees the recorded account file and token.
    static std::vector<int> ProcessesIn(const std::set<NamespaceRecord> &wanted)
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
                if (candidate.second == namespaceIds.ns) {
                    members.push_back(candidate.first);
                    ours = ours ||
                           (FileId("/proc/" + std::to_string(candidate.first) +
                                   "/root/etc/passwd") == namespaceIds.passwd &&
                            TokenOf(candidate.first) == namespaceIds.token);
                }
            }
            if (ours) {
                found.insert(found.end(), members.begin(), members.end());
            }
        }
        return found;
    }

    // The pid in a daemon's pid file under the root, 0 when there is none.
    int DaemonPid(const char *name)
    {
        FILE *in = fopen((root + "/live/" + name + "/daemon.pid").c_str(), "r");
        int pid = 0;
        if (in) {
            if (fscanf(in, "%d", &pid) != 1) {
                pid = 0;
            }
            fclose(in);
        }
        return pid;
    }

    // Replaces a store file of the root (after a first request seeded it).
    void WriteStore(const std::string &devicePath, const std::string &content)
    {
        FILE *out = fopen((root + devicePath).c_str(), "w");
        ASSERT_NE(out, nullptr) << devicePath;
        fputs(content.c_str(), out);
        fclose(out);
    }

    // `qarn-webapi serve --live` on this root; its pid once it printed its
    // start line, -1 when it did not within 10 s (it is then killed).
    pid_t StartServe()
    {
        std::string startLine = dir + "/serve.out";
        unlink(startLine.c_str());
        pid_t parent = getpid();
        pid_t server = fork();
        if (server == 0) {
            qarntest::EndWithParent(parent);
            int out = open(startLine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
            setenv("QARN_ROOT", root.c_str(), 1);
            std::string tokenFile = dir + "/token";
            execl(QARN_HOST_BINARY, QARN_HOST_BINARY, "serve", "--live", "--listen",
                  "127.0.0.1:0", "--token-file", tokenFile.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        bool started = false;
        for (int attempt = 0; server > 0 && attempt < 200 && !started; ++attempt) {
            usleep(50000);
            FILE *in = fopen(startLine.c_str(), "r");
            char line[512] = {};
            started = in && fgets(line, sizeof(line), in) && strstr(line, "serving http://");
            if (in) {
                fclose(in);
            }
        }
        NoteNamespaces();
        if (server > 0 && !started) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
            return -1;
        }
        return server;
    }

    std::string dir;
    std::string root;
    std::set<std::string> roots;  // every root the test ran requests on
    std::set<NamespaceRecord> namespaces;
};

// Whether something accepts connections on the loopback port.
inline bool Listening(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address),
                                        sizeof(address)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return connected;
}

inline bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

inline std::string PortJson(int port)
{
    return std::to_string(port);
}

}  // namespace livetest
