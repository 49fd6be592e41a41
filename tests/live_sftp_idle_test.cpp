// The SFTP idle timeout with real OpenSSH clients of both kinds, each held
// open through a pipe: the interactive `sftp` reading its commands from
// standard input, and `sftp -b -` (batch mode), with and without client
// keepalives. Each session first answers a command; from then on it is idle,
// and the test watches its connection on the loopback of its own namespace.
#include <fcntl.h>
#include <poll.h>

#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

// An `sftp` client whose standard input is a pipe the test holds and whose
// output the test reads. Killed and reaped when it goes out of scope.
class SftpClient {
public:
    SftpClient(const std::vector<std::string> &argv, const std::vector<std::string> &environment)
    {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            dup2(output[1], 2);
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
        close(input[0]);
        close(output[1]);
        in_ = input[1];
        out_ = output[0];
        if (pid_ < 0) {
            close(in_);
            close(out_);
            in_ = out_ = -1;
        }
    }
    ~SftpClient()
    {
        if (in_ >= 0) {
            close(in_);
        }
        if (out_ >= 0) {
            close(out_);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    SftpClient(const SftpClient &) = delete;
    SftpClient &operator=(const SftpClient &) = delete;

    // Sends one command line; false when the client no longer reads.
    bool Send(const std::string &line)
    {
        std::string text = line + "\n";
        return in_ >= 0 && write(in_, text.data(), text.size()) ==
                               static_cast<ssize_t>(text.size());
    }
    // Reads output until it holds `part` or `seconds` pass; whether it does.
    bool WaitFor(const std::string &part, int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!Contains(output_, part) && out_ >= 0) {
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                break;
            }
            struct pollfd ready = {out_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof(chunk));
            if (n <= 0) {
                close(out_);
                out_ = -1;
                break;
            }
            output_.append(chunk, static_cast<size_t>(n));
        }
        return Contains(output_, part);
    }
    const std::string &Output() const { return output_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

// Established TCP connections whose local port is `port`: on the test's own
// loopback, the daemon's side of every client connection that is open.
int EstablishedOn(int port)
{
    int count = 0;
    FILE *in = fopen("/proc/net/tcp", "r");
    char line[512];
    while (in && fgets(line, sizeof(line), in)) {
        unsigned int localPort = 0;
        unsigned int state = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %x", &localPort, &state) == 2 &&
            static_cast<int>(localPort) == port && state == 0x01) {
            ++count;
        }
    }
    if (in) {
        fclose(in);
    }
    return count;
}

struct ClientForm {
    const char *name;
    std::vector<std::string> options;  // before the destination
};

const ClientForm kForms[] = {
    {"Interactive", {}},
    // Batch mode turns password logins off; the first value of an option wins.
    {"Batch", {"-o", "BatchMode=no", "-b", "-"}},
    {"BatchWithKeepalives", {"-o", "BatchMode=no", "-o", "ServerAliveInterval=1", "-b", "-"}},
};

class LiveSftpIdle : public LiveTest, public ::testing::WithParamInterface<ClientForm> {
protected:
    // SFTP on its own port with the stored idle timeout.
    void StartSftp(int seconds)
    {
        SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");  // seeds the root
        std::string store;
        for (const std::string &line : ReadLines(root + "/etc/sftp.conf")) {
            store += line.compare(0, 13, "idle_timeout=") == 0
                         ? "idle_timeout=\"" + std::to_string(seconds) + "\"\n"
                         : line + "\n";
        }
        WriteStore("/etc/sftp.conf", store);
        port = FreePorts(1);
        Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(port) + "}");
        std::string askpass = dir + "/askpass";
        FILE *out = fopen(askpass.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs("#!/bin/sh\necho alice-live\n", out);
        fclose(out);
        ASSERT_EQ(chmod(askpass.c_str(), 0700), 0);
        environment = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"};
    }
    // No configuration or known hosts of the machine's root are read or written.
    std::vector<std::string> Argv() const
    {
        std::vector<std::string> argv = {"/usr/bin/sftp", "-q", "-F", "/dev/null", "-o",
                                         "StrictHostKeyChecking=no", "-o",
                                         "UserKnownHostsFile=/dev/null", "-o",
                                         "GlobalKnownHostsFile=/dev/null", "-P",
                                         std::to_string(port)};
        argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
        argv.push_back("alice@127.0.0.1");
        return argv;
    }
    static std::vector<std::string> ReadLines(const std::string &path)
    {
        std::vector<std::string> lines;
        FILE *in = fopen(path.c_str(), "r");
        char line[4096];
        while (in && fgets(line, sizeof(line), in)) {
            line[strcspn(line, "\n")] = '\0';
            lines.push_back(line);
        }
        if (in) {
            fclose(in);
        }
        return lines;
    }

    int port = 0;
    std::vector<std::string> environment;
};

// Idle from its last answer, the session's connection is closed once the
// timeout has passed, and not before; a command then gets no answer.
TEST_P(LiveSftpIdle, IdleSessionIsClosedAfterTheTimeout)
{
    const int kTimeout = 2;
    StartSftp(kTimeout);
    SftpClient client(Argv(), environment);
    ASSERT_TRUE(client.Send("ls /homes"));
    ASSERT_TRUE(client.WaitFor("/homes/alice", 20)) << client.Output();
    auto idleSince = std::chrono::steady_clock::now();
    ASSERT_EQ(EstablishedOn(port), 1);

    double closedAfter = -1;
    for (int attempt = 0; attempt < 400 && closedAfter < 0; ++attempt) {
        if (EstablishedOn(port) == 0) {
            closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                        idleSince)
                              .count();
        } else {
            usleep(50000);
        }
    }
    ASSERT_GE(closedAfter, 0) << "still connected 20 s after its last answer";
    // A little early for the clock's granularity: sshd counts whole seconds.
    EXPECT_GE(closedAfter, kTimeout - 1.0);
    client.Send("ls /homes/alice");
    EXPECT_FALSE(client.WaitFor("/homes/alice/", 3)) << client.Output();
}

// With a long timeout the same client is still answered after an idle time
// longer than the short timeout above.
TEST_P(LiveSftpIdle, SessionWithinTheTimeoutStaysOpen)
{
    StartSftp(300);
    SftpClient client(Argv(), environment);
    ASSERT_TRUE(client.Send("ls /homes"));
    ASSERT_TRUE(client.WaitFor("/homes/alice", 20)) << client.Output();
    sleep(4);
    EXPECT_EQ(EstablishedOn(port), 1);
    ASSERT_TRUE(client.Send("cd /homes/alice"));
    ASSERT_TRUE(client.Send("pwd"));
    EXPECT_TRUE(client.WaitFor("Remote working directory: /homes/alice", 20)) << client.Output();
}

INSTANTIATE_TEST_SUITE_P(Clients, LiveSftpIdle, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<ClientForm> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
