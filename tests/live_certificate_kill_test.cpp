// An import killed at any point: `qarn-webapi certificate import` is ended
// with SIGKILL after a delay drawn from a fixed seed (20 runs, spread over
// the time a whole import takes). After each kill the stored file holds
// one whole pair, the old or the new, its key the leaf's; FTPS (through
// pure-ftpd's certificate agent) and HTTPS (serve) present exactly that
// leaf; and the daemons start again on it afterwards.
#include <chrono>
#include <fstream>
#include <random>
#include <sys/inotify.h>

#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

const char kName[] = "nas.test";
const int kRuns = 20;

struct Watch {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ~Watch()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

class LiveCertificateKill : public LiveTest {
protected:
    void SetUp() override
    {
        LiveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        int first = FreePorts(2);
        ftpPort = first;
        httpsPort = first + 1;
        SetFtp(R"({"enable_ftp":true,"enable_ftps":true,"portnum":)" + PortJson(ftpPort) + "}");
        ca = dir + "/ca";
        Outcome made = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                             " -keyout '" + ca + ".key' -out '" + ca + ".crt' -subj '/CN=Kill CA'"
                             " -days 2 -addext basicConstraints=critical,CA:TRUE"
                             " -addext keyUsage=critical,keyCertSign,cRLSign 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        std::ofstream(dir + "/leaf.ext") << "basicConstraints=CA:FALSE\n"
                                            "subjectAltName=DNS:" << kName << "\n"
                                            "extendedKeyUsage=serverAuth\n";
    }

    void TearDown() override
    {
        StopServe();
        LiveTest::TearDown();
    }

    Outcome Shell(const std::string &command, int timeoutSeconds = 30)
    {
        return RunProgram({"/bin/sh", "-c", command}, {}, timeoutSeconds);
    }

    // A leaf for kName with serial `serial` (hex), its chain file and key
    // file; RSA so that the stored file is long enough for a kill to land
    // inside its write as well.
    void Leaf(const std::string &serial, std::string &chain, std::string &key)
    {
        std::string base = dir + "/leaf-" + serial;
        chain = base + ".chain";
        key = base + ".key";
        Outcome made = Shell(
            "set -e; openssl req -newkey rsa:3072 -nodes -keyout '" + key + "' -out '" + base +
            ".csr' -subj /CN=" + kName + " 2>&1; openssl x509 -req -in '" + base + ".csr' -CA '" +
            ca + ".crt' -CAkey '" + ca + ".key' -set_serial 0x" + serial + " -days 1 -extfile '" +
            dir + "/leaf.ext' -out '" + base + ".crt' 2>&1; cat '" + base + ".crt' '" + ca +
            ".crt' > '" + chain + "'");
        ASSERT_EQ(made.status, 0) << made.output;
    }

    std::vector<std::string> ImportWords(const std::string &chain, const std::string &key)
    {
        return {QARN_HOST_BINARY, "certificate", "import", "--cert", chain, "--key", key};
    }

    // Runs the import and kills it with SIGKILL `delay` after its start,
    // or with `inStore` that long after it began to write in the stored
    // certificate's folder (a file made or changed there), unless it ended
    // before. True when it was killed; `writing` is set to the time from
    // that first write to the close of the file written, when it ran whole.
    // With `watched` and `name`, the write looked for is that of the file
    // `name` in the folder `watched` under the root.
    bool ImportKilledAfter(const std::string &chain, const std::string &key,
                           std::chrono::microseconds delay, bool inStore,
                           std::chrono::microseconds *writing = nullptr,
                           const std::string &watched = "etc/tls", const std::string &name = "")
    {
        Watch watch;
        std::string folder = root + "/" + watched;
        if (watch.fd < 0 ||
            inotify_add_watch(watch.fd, folder.c_str(),
                              IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            ADD_FAILURE() << "inotify on " << folder;
            return false;
        }
        std::vector<std::string> words = ImportWords(chain, key);
        std::string rootEnv = "QARN_ROOT=" + root;
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            putenv(const_cast<char *>(rootEnv.c_str()));
            putenv(const_cast<char *>("QARN_SIM_LIVE=1"));
            std::vector<char *> argv;
            for (std::string &word : words) {
                argv.push_back(&word[0]);
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (child < 0) {
            ADD_FAILURE() << "fork";
            return false;
        }
        using Clock = std::chrono::steady_clock;
        auto start = Clock::now();
        auto limit = start + std::chrono::seconds(30);  // bounds a hung import
        bool touched = false;
        auto touchedAt = start;
        auto closedAt = start;
        int status = 0;
        bool ended = false;
        while (!ended) {
            auto now = Clock::now();
            alignas(struct inotify_event) char events[4096];
            ssize_t got = read(watch.fd, events, sizeof(events));
            for (ssize_t at = 0; got > 0 && at < got;) {
                const struct inotify_event *event =
                    reinterpret_cast<const struct inotify_event *>(events + at);
                bool named = name.empty() || (event->len > 0 && name == event->name);
                if (named && !touched && (event->mask & (IN_CREATE | IN_MODIFY | IN_MOVED_TO))) {
                    touched = true;
                    touchedAt = now;
                }
                if (event->mask & IN_CLOSE_WRITE) {
                    closedAt = now;
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
            bool due = inStore ? touched && now >= touchedAt + delay : now >= start + delay;
            if (due || now > limit) {
                break;
            }
            ended = waitpid(child, &status, WNOHANG) == child;
        }
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        } else if (writing && touched) {
            char events[4096];
            if (read(watch.fd, events, sizeof(events)) > 0) {
                closedAt = Clock::now();  // the close came after the last look
            }
            *writing = std::chrono::duration_cast<std::chrono::microseconds>(closedAt - touchedAt);
        }
        return WIFSIGNALED(status);
    }

    // The serial of the leaf stored, after checking that the stored key is
    // that leaf's (the public key of each, compared); empty when none is
    // stored or they do not match.
    std::string StoredSerial()
    {
        std::string stored = root + "/etc/tls/device.pem";
        Outcome leaf = Shell("openssl x509 -in '" + stored + "' -noout -pubkey");
        Outcome key = Shell("openssl pkey -in '" + stored + "' -pubout");
        EXPECT_EQ(leaf.status, 0) << leaf.output;
        EXPECT_EQ(key.status, 0) << key.output;
        EXPECT_EQ(leaf.output, key.output) << "the stored key is not the stored leaf's";
        if (leaf.status != 0 || leaf.output != key.output) {
            return "";
        }
        Outcome serial = Shell("openssl x509 -in '" + stored + "' -noout -serial");
        return serial.output.substr(0, serial.output.find('\n'));
    }

    // The serial that a new connection gets once it is `serial`, looked for
    // for up to 5 s: a listener handed over by a killed import comes up a
    // moment after the kill.
    std::string ServedSerialSoon(int port, bool ftp, const std::string &serial)
    {
        std::string served;
        for (int look = 0; look < 100; ++look) {
            served = ServedSerial(port, ftp);
            if (served == serial) {
                break;
            }
            usleep(50 * 1000);
        }
        return served;
    }

    // The serial of the leaf a new connection gets, named by SNI.
    std::string ServedSerial(int port, bool ftp)
    {
        Outcome run = Shell(std::string("openssl s_client ") + (ftp ? "-starttls ftp " : "") +
                            "-connect 127.0.0.1:" + std::to_string(port) + " -servername " +
                            kName + " </dev/null 2>/dev/null | openssl x509 -noout -serial");
        return run.output.substr(0, run.output.find('\n'));
    }

    // serve over HTTPS on httpsPort, on this root; false when it did not
    // say it serves within 10 s.
    bool StartServe()
    {
        std::string startLine = dir + "/serve-https.out";
        unlink(startLine.c_str());
        pid_t parent = getpid();
        server = fork();
        if (server == 0) {
            qarntest::EndWithParent(parent);
            int out = open(startLine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            setenv("QARN_ROOT", root.c_str(), 1);
            std::string listen = "127.0.0.1:" + std::to_string(httpsPort);
            std::string tokenFile = dir + "/token";
            execl(QARN_HOST_BINARY, QARN_HOST_BINARY, "serve", "--tls", "--listen", listen.c_str(),
                  "--token-file", tokenFile.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int attempt = 0; server > 0 && attempt < 200; ++attempt) {
            std::ifstream in(startLine);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (Contains(text, "serving https://")) {
                return true;
            }
            usleep(50000);
        }
        StopServe();
        return false;
    }
    void StopServe()
    {
        if (server > 0) {
            kill(server, SIGTERM);
            int status = 0;
            bool ended = false;
            for (int round = 0; round < 500 && !ended; ++round) {
                ended = waitpid(server, &status, WNOHANG) == server;
                if (!ended) {
                    usleep(10000);
                }
            }
            if (!ended) {
                kill(server, SIGKILL);
                waitpid(server, nullptr, 0);
            }
            server = -1;
        }
    }

    int ftpPort = 0;
    int httpsPort = 0;
    pid_t server = -1;
    std::string ca;
};

TEST_F(LiveCertificateKill, AKilledImportLeavesTheOldPairOrTheNewWholeAndServed)
{
    std::string chains[2], keys[2];
    Leaf("C0FFEE01", chains[0], keys[0]);
    Leaf("C0FFEE02", chains[1], keys[1]);
    const std::string serials[2] = {"serial=C0FFEE01", "serial=C0FFEE02"};
    ASSERT_EQ(RunProgram(ImportWords(chains[0], keys[0]),
                         {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"}).status, 0);
    ASSERT_TRUE(StartServe());

    // How long a whole import takes here, and how long it writes in the
    // stored certificate's folder (first write to close): half the kills
    // are spread over the first, half over the second.
    auto begin = std::chrono::steady_clock::now();
    std::chrono::microseconds inStore(-1);
    ASSERT_FALSE(ImportKilledAfter(chains[1], keys[1], std::chrono::seconds(30), false, &inStore));
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - begin);
    ASSERT_EQ(StoredSerial(), serials[1]);
    ASSERT_GE(inStore.count(), 0) << "the import wrote nothing in the folder";

    int stored = 1;
    int killed = 0, keptOld = 0, tookNew = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::mt19937 random(static_cast<unsigned>(run + 1));
        bool inFolder = run % 2 == 1;
        // A write quicker than one look of the loop measures 0: the kills
        // then land within the first 200 us after it began.
        long long upTo = inFolder ? inStore.count() * 3 / 2 + 200 : span.count() * 2;
        std::uniform_int_distribution<long long> draw(0, upTo);
        int next = 1 - stored;
        killed += ImportKilledAfter(chains[next], keys[next],
                                    std::chrono::microseconds(draw(random)), inFolder)
                      ? 1
                      : 0;
        std::string now = StoredSerial();
        ASSERT_TRUE(now == serials[stored] || now == serials[next])
            << "stored: '" << now << "', neither the old pair nor the new";
        if (now == serials[next]) {
            ++tookNew;
            stored = next;
        } else {
            ++keptOld;
        }
        EXPECT_EQ(ServedSerialSoon(ftpPort, true, now), now) << "FTPS";
        EXPECT_EQ(ServedSerial(httpsPort, false), now) << "HTTPS";
        Outcome shown = RunProgram({QARN_HOST_BINARY, "certificate"}, {"QARN_ROOT=" + root});
        EXPECT_EQ(shown.status, 0) << shown.output;
    }
    // The seeds put kills before and after the rename.
    EXPECT_GT(killed, 0);
    EXPECT_GT(keptOld, 0);
    EXPECT_GT(tookNew, 0);

    // The daemons start on what is stored.
    std::string last = StoredSerial();
    StopServe();
    SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
    SetFtp(R"({"enable_ftp":true,"enable_ftps":true,"portnum":)" + PortJson(ftpPort) + "}");
    ASSERT_TRUE(StartServe());
    EXPECT_EQ(ServedSerial(ftpPort, true), last);
    EXPECT_EQ(ServedSerial(httpsPort, false), last);

    // A whole import after the kills leaves no temporary file behind.
    int next = last == serials[0] ? 1 : 0;
    ASSERT_EQ(RunProgram(ImportWords(chains[next], keys[next]),
                         {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"}).status, 0);
    EXPECT_EQ(StoredSerial(), serials[next]);
    Outcome left = Shell("ls -A '" + root + "/etc/tls'");
    EXPECT_EQ(left.output, "device.pem\n");
}

// An import killed while it hands the FTP daemon's listener over (after
// its mark, around the old main process's end) still leaves FTPS serving:
// the new main process was forked before the old one was signalled.
TEST_F(LiveCertificateKill, AnImportKilledDuringTheListenerHandoverLeavesFtpsServing)
{
    std::string chains[2], keys[2];
    Leaf("C0FFEE11", chains[0], keys[0]);
    Leaf("C0FFEE12", chains[1], keys[1]);
    ASSERT_EQ(RunProgram(ImportWords(chains[0], keys[0]),
                         {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"}).status, 0);
    ASSERT_TRUE(StartServe());
    int stored = 0;
    int killed = 0;
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        int next = 1 - stored;
        // 0 to 22 ms after the mark: before, at and after the signal.
        killed += ImportKilledAfter(chains[next], keys[next], std::chrono::milliseconds(run * 2),
                                    true, nullptr, "live/ftpd", "handover")
                      ? 1
                      : 0;
        std::string now = StoredSerial();
        stored = now == "serial=C0FFEE12" ? 1 : 0;
        EXPECT_EQ(ServedSerialSoon(ftpPort, true, now), now) << "FTPS after a killed handover";
    }
    EXPECT_GT(killed, 0);
    StopServe();
}

}  // namespace
