// The device certificate on pure-ftpd with real clients: a test CA made with
// openssl; curl and Python's ftplib verify the daemon by name only once the
// device certificate is imported; a renewal while an FTPS download (control
// and data connection) is open lets it finish with the old certificate and
// gives new sessions the new serial, with no restart of the daemon; and the
// TLS versions pure-ftpd takes follow the policy.
#include <algorithm>
#include <fstream>
#include <json/json.h>
#include <sstream>

#include "tests/support/live_fixture.h"

namespace {

using namespace livetest;

const char kName[] = "nas.test";
const size_t kDownloadBytes = 48u * 1024 * 1024;  // far past loopback's socket buffers

class LiveFtpsCertificate : public LiveTest {
protected:
    void SetUp() override
    {
        LiveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        port = FreePorts(1);
        SetFtp(R"({"enable_ftp":true,"enable_ftps":true,"portnum":)" + PortJson(port) + "}");
        ca = dir + "/ca.crt";
        Outcome made = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                             " -keyout '" + dir + "/ca.key' -out '" + ca + "' -subj '/CN=Test FTPS CA'"
                             " -days 2 -addext basicConstraints=critical,CA:TRUE"
                             " -addext keyUsage=critical,keyCertSign,cRLSign");
        ASSERT_EQ(made.status, 0) << made.output;
        std::ofstream(dir + "/leaf.ext") << "basicConstraints=CA:FALSE\n"
                                            "subjectAltName=DNS:" << kName << "\n"
                                            "extendedKeyUsage=serverAuth\n";
    }

    Outcome Shell(const std::string &command, int timeoutSeconds = 30)
    {
        return RunProgram({"/bin/sh", "-c", command}, {}, timeoutSeconds);
    }

    // A leaf for kName with the serial `serial` (hex) signed by the test CA:
    // its chain (leaf, CA) and key files.
    void Leaf(const std::string &serial, std::string &chain, std::string &key)
    {
        std::string base = dir + "/leaf-" + serial;
        chain = base + ".chain";
        key = base + ".key";
        Outcome made = Shell(
            "set -e; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + key +
            "' -out '" + base + ".csr' -subj /CN=" + kName + "; openssl x509 -req -in '" + base +
            ".csr' -CA '" + ca + "' -CAkey '" + dir + "/ca.key' -set_serial 0x" + serial +
            " -days 1 -extfile '" + dir + "/leaf.ext' -out '" + base + ".crt'; cat '" + base +
            ".crt' '" + ca + "' > '" + chain + "'");
        ASSERT_EQ(made.status, 0) << made.output;
    }

    Outcome Host(const std::vector<std::string> &words)
    {
        std::vector<std::string> argv = {QARN_HOST_BINARY};
        argv.insert(argv.end(), words.begin(), words.end());
        return RunProgram(argv, {"QARN_ROOT=" + root, "QARN_SIM_LIVE=1"});
    }
    void Import(const std::string &chain, const std::string &key)
    {
        Outcome run = Host({"certificate", "import", "--cert", chain, "--key", key});
        ASSERT_EQ(run.status, 0) << run.output;
    }

    // curl's listing over explicit TLS, verified by name against the test CA.
    Outcome VerifiedList()
    {
        std::string at = std::string(kName) + ":" + std::to_string(port);
        return Curl({"--ssl-reqd", "--cacert", ca, "--resolve", at + ":127.0.0.1", "--user", kAlice,
                     "ftp://" + at + "/"});
    }

    // The serial of the certificate a new FTPS session gets (AUTH TLS with
    // the name sent), empty when the handshake fails.
    std::string ServedSerial()
    {
        Outcome run = Shell("openssl s_client -starttls ftp -connect 127.0.0.1:" +
                            std::to_string(port) + " -servername " + kName +
                            " </dev/null 2>/dev/null | openssl x509 -noout -serial");
        return run.output.substr(0, run.output.find('\n'));
    }
    // Whether an FTPS handshake with only `version` offered succeeds.
    bool Handshake(const std::string &version)
    {
        return Shell("openssl s_client -starttls ftp -connect 127.0.0.1:" + std::to_string(port) +
                     " -servername " + kName + " " + version +
                     " -cipher DEFAULT@SECLEVEL=0 </dev/null >/dev/null 2>&1").status == 0;
    }

    // A Python FTPS client that verifies kName against the test CA; with
    // `byName` false it connects by address and sends no server name (the
    // chain is still verified against the CA).
    std::string ClientScript(bool byName = true)
    {
        std::string naming = byName ? "ftp.host = '" + std::string(kName) +
                                          "'  # the name checked, on control and data\n"
                                    : "context.check_hostname = False  # no name sent\n";
        return "import ftplib, hashlib, os, signal, ssl, subprocess, sys\n"
               "signal.alarm(90)\n"
               "def serial(sock):\n"
               "    der = sock.getpeercert(True)\n"
               "    out = subprocess.run(['openssl','x509','-inform','der','-noout','-serial'],\n"
               "                         input=der, capture_output=True).stdout\n"
               "    return out.decode().strip()\n"
               "context = ssl.create_default_context(cafile='" + ca + "')\n"
               "ftp = ftplib.FTP_TLS(context=context, timeout=20)\n"
               "ftp.connect('127.0.0.1', " + std::to_string(port) + ")\n"
               + naming +
               "try:\n"
               "    ftp.auth()\n"
               "except ssl.SSLCertVerificationError as e:\n"
               "    print('refused', e.verify_message, flush=True); sys.exit(3)\n"
               "ftp.login('alice', 'alice-live')\n"
               "ftp.prot_p()\n"
               "ftp.voidcmd('TYPE I')\n"
               "if sys.argv[1] == 'hold':\n"
               "    print('held', serial(ftp.sock), flush=True)\n"
               "    sys.stdin.readline(); ftp.quit(); sys.exit(0)\n"
               "if sys.argv[1] == 'list':\n"
               "    print('listed', ftp.nlst(), serial(ftp.sock), flush=True)\n"
               "    ftp.quit(); sys.exit(0)\n"
               "data = ftp.transfercmd('RETR /public/data.bin')\n"
               "digest = hashlib.sha256(); size = 0\n"
               "chunk = data.recv(65536); digest.update(chunk); size += len(chunk)\n"
               "print('started', serial(ftp.sock), serial(data), flush=True)\n"
               "sys.stdin.readline()  # the test's word once it renewed\n"
               "while True:\n"
               "    chunk = data.recv(65536)\n"
               "    if not chunk: break\n"
               "    digest.update(chunk); size += len(chunk)\n"
               "data.unwrap(); data.close()\n"
               "print('finished', ftp.voidresp()[:3], size, digest.hexdigest(), serial(ftp.sock),\n"
               "      flush=True)\n"
               "ftp.quit()\n";
    }

    static std::string MountNamespace(int pid)
    {
        char target[128] = {};
        std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
        ssize_t length = pid > 0 ? readlink(link.c_str(), target, sizeof(target) - 1) : -1;
        return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
    }

    // The open sessions as `qarn-webapi sessions` lists them.
    Json::Value Sessions()
    {
        Outcome run = Host({"sessions", "--json"});
        EXPECT_EQ(run.status, 0) << run.output;
        Json::Value value;
        std::istringstream in(run.output);
        Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr);
        return value["sessions"];
    }

    // Writes the 48 MiB file that downloads are held on; its SHA-256.
    std::string DownloadFile()
    {
        std::string file = root + "/volume1/public/data.bin";
        {
            std::ofstream out(file, std::ios::binary);
            std::string block(65536, '\0');
            for (size_t done = 0; done < kDownloadBytes; done += block.size()) {
                for (size_t i = 0; i < block.size(); ++i) {
                    block[i] = static_cast<char>((done / 7 + i * 31) & 0xff);
                }
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        chmod(file.c_str(), 0644);
        return Shell("sha256sum '" + file + "'").output.substr(0, 64);
    }

    int port = 0;
    std::string ca;
};

TEST_F(LiveFtpsCertificate, ClientsVerifyTheImportAndARenewalKeepsAnOpenDownload)
{
    std::string script = dir + "/client.py";
    std::ofstream(script) << ClientScript();
    // Before the import the daemon's self-signed certificate fails
    // verification (curl's 60), with ftplib too.
    Outcome before = VerifiedList();
    EXPECT_EQ(before.status, 60) << before.output;
    Outcome refused = RunProgram({"/usr/bin/python3", script, "list"}, {}, 60);
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_TRUE(Contains(refused.output, "refused")) << refused.output;
    std::string selfSigned = ServedSerial();
    ASSERT_FALSE(selfSigned.empty());

    std::string chain1, key1, chain2, key2;
    Leaf("A11CE1", chain1, key1);
    Leaf("A11CE2", chain2, key2);
    std::string mounts = MountNamespace(DaemonPid("ftpd"));
    Import(chain1, key1);
    Outcome verified = VerifiedList();
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_TRUE(Contains(verified.output, "welcome.txt")) << verified.output;
    Outcome listed = RunProgram({"/usr/bin/python3", script, "list"}, {}, 60);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "welcome.txt")) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "serial=A11CE1")) << listed.output;
    EXPECT_EQ(ServedSerial(), "serial=A11CE1");

    // A download in flight (control and data connection under TLS) while
    // the certificate is renewed.
    std::string file = root + "/volume1/public/data.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(65536, '\0');
        for (size_t done = 0; done < kDownloadBytes; done += block.size()) {
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<char>((done / 7 + i * 31) & 0xff);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    chmod(file.c_str(), 0644);
    Outcome expected = Shell("sha256sum '" + file + "'");
    std::string digest = expected.output.substr(0, 64);

    int toClient[2];
    ASSERT_EQ(pipe2(toClient, O_CLOEXEC), 0);
    std::string output = dir + "/download.out";
    pid_t client = fork();
    if (client == 0) {
        dup2(toClient[0], 0);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execl("/usr/bin/python3", "python3", script.c_str(), "download", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(toClient[0]);
    ASSERT_GT(client, 0);
    auto readOutput = [&] {
        std::ifstream in(output);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Bounded wait for the first bytes (the script's alarm ends it too).
    bool started = false;
    for (int round = 0; round < 2000 && !started; ++round) {
        started = Contains(readOutput(), "\n") || waitpid(client, nullptr, WNOHANG) == client;
        if (!started) {
            usleep(10000);
        }
    }
    EXPECT_TRUE(Contains(readOutput(), "started serial=A11CE1 serial=A11CE1")) << readOutput();

    Import(chain2, key2);
    // New sessions get the renewed certificate at once, verified by name.
    EXPECT_EQ(ServedSerial(), "serial=A11CE2");
    Outcome renewed = VerifiedList();
    EXPECT_EQ(renewed.status, 0) << renewed.output;

    // The open download finishes whole, on its session's old certificate.
    EXPECT_EQ(write(toClient[1], "go\n", 3), 3);
    close(toClient[1]);
    int status = -1;
    for (int round = 0; round < 6000; ++round) {
        if (waitpid(client, &status, WNOHANG) == client) {
            break;
        }
        usleep(10000);
    }
    if (!WIFEXITED(status)) {
        kill(client, SIGKILL);
        waitpid(client, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readOutput();
    EXPECT_TRUE(Contains(readOutput(), "finished 226 " + std::to_string(kDownloadBytes) + " " +
                                           digest + " serial=A11CE1"))
        << readOutput();
    // Not a restart: the daemon runs in the namespace of its start.
    EXPECT_EQ(MountNamespace(DaemonPid("ftpd")), mounts) << "the renewal restarted pure-ftpd";

    // Back to the self-signed certificate for new sessions.
    ASSERT_EQ(Host({"certificate", "reset"}).status, 0);
    EXPECT_EQ(VerifiedList().status, 60);
}

TEST_F(LiveFtpsCertificate, TlsVersionsFollowThePolicy)
{
    EXPECT_FALSE(Handshake("-tls1_1"));
    EXPECT_TRUE(Handshake("-tls1_2"));
    EXPECT_TRUE(Handshake("-tls1_3"));

    Outcome set = Host({"tls", "--set", R"({"min_version":"1.3"})"});
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_FALSE(Handshake("-tls1_1"));
    EXPECT_FALSE(Handshake("-tls1_2"));
    EXPECT_TRUE(Handshake("-tls1_3"));

    set = Host({"tls", "--set", R"({"min_version":"1.2"})"});
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_TRUE(Handshake("-tls1_2"));
    EXPECT_FALSE(Handshake("-tls1_1"));
}

// A client that names no server (it connects by address) gets an import
// at once too: the daemon's listener is handed over to a new main process
// that reads the certificate in force, in the namespace of its start. A
// download open across the import finishes whole on its old certificate,
// the session table lists it throughout, it can still be closed from the
// device, and sessions after the handover are listed as well.
TEST_F(LiveFtpsCertificate, ClientsWithoutAServerNameGetAnImportAtOnceWhileOpenSessionsGoOn)
{
    auto servedWithoutName = [&] {
        Outcome run = Shell("openssl s_client -starttls ftp -connect 127.0.0.1:" +
                            std::to_string(port) +
                            " -noservername </dev/null 2>/dev/null | openssl x509 -noout -serial");
        return run.output.substr(0, run.output.find('\n'));
    };
    std::string script = dir + "/nosni.py";
    std::ofstream(script) << ClientScript(false);
    std::string chain1, key1, chain2, key2;
    Leaf("C0FFE1", chain1, key1);
    Leaf("C0FFE2", chain2, key2);
    std::string mounts = MountNamespace(DaemonPid("ftpd"));
    ASSERT_FALSE(mounts.empty());
    Import(chain1, key1);
    EXPECT_EQ(servedWithoutName(), "serial=C0FFE1");
    std::string digest = DownloadFile();

    // Two held downloads by address: one to finish, one to be closed.
    struct Held {
        pid_t pid = -1;
        int toClient = -1;
        std::string output;
    };
    auto readOutput = [](const Held &one) {
        std::ifstream in(one.output);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // A client in `mode`, held at its first line until it is given word.
    int started = 0;
    auto start = [&](const char *mode, Held &one) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        one.output = dir + "/held" + std::to_string(started++) + ".out";
        one.pid = fork();
        if (one.pid == 0) {
            dup2(pipeFds[0], 0);
            int out = open(one.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execl("/usr/bin/python3", "python3", script.c_str(), mode, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(pipeFds[0]);
        one.toClient = pipeFds[1];
        bool said = false;
        for (int round = 0; round < 2000 && !said && one.pid > 0; ++round) {
            said = Contains(readOutput(one), "\n") || waitpid(one.pid, nullptr, WNOHANG) == one.pid;
            if (!said) {
                usleep(10000);
            }
        }
    };
    Held held[3];
    for (int i = 0; i < 2; ++i) {
        start("download", held[i]);
        ASSERT_GT(held[i].pid, 0);
        EXPECT_TRUE(Contains(readOutput(held[i]), "started serial=C0FFE1 serial=C0FFE1"))
            << readOutput(held[i]);
    }
    auto aliceSessions = [&] {
        std::vector<std::string> ids;
        for (const Json::Value &session : Sessions()) {
            if (session["login"].asString() == "alice") {
                ids.push_back(session["id"].asString());
            }
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<std::string> before = aliceSessions();
    EXPECT_EQ(before.size(), 2u);

    Import(chain2, key2);
    EXPECT_EQ(servedWithoutName(), "serial=C0FFE2");
    Outcome listed = RunProgram({"/usr/bin/python3", script, "list"}, {}, 60);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "serial=C0FFE2")) << listed.output;
    EXPECT_EQ(MountNamespace(DaemonPid("ftpd")), mounts) << "the import restarted pure-ftpd";
    EXPECT_EQ(aliceSessions(), before) << "the open sessions are no longer listed";
    // A session of the new main process is listed beside them.
    start("hold", held[2]);
    ASSERT_GT(held[2].pid, 0);
    EXPECT_TRUE(Contains(readOutput(held[2]), "held serial=C0FFE2")) << readOutput(held[2]);
    std::vector<std::string> three;
    for (int round = 0; round < 500 && three.size() != 3; ++round) {
        three = aliceSessions();
        if (three.size() != 3) {
            usleep(10000);
        }
    }
    EXPECT_EQ(three.size(), 3u) << "a session after the handover is not listed";

    // One held session is closed from the device; the other finishes whole.
    ASSERT_FALSE(before.empty());
    Outcome closed = Host({"sessions", "--close", before[0]});
    EXPECT_EQ(closed.status, 0) << closed.output;
    for (const Held &one : held) {
        EXPECT_EQ(write(one.toClient, "go\n", 3), 3);
        close(one.toClient);
    }
    int finishedWhole = 0;
    for (const Held &one : held) {
        if (&one == &held[2]) {
            int status = -1;
            for (int round = 0; round < 2000 && waitpid(one.pid, &status, WNOHANG) != one.pid; ++round) {
                usleep(10000);
            }
            continue;
        }
        int status = -1;
        for (int round = 0; round < 6000; ++round) {
            if (waitpid(one.pid, &status, WNOHANG) == one.pid) {
                break;
            }
            usleep(10000);
        }
        if (!WIFEXITED(status)) {
            kill(one.pid, SIGKILL);
            waitpid(one.pid, &status, 0);
        }
        finishedWhole += Contains(readOutput(one), "finished 226 " + std::to_string(kDownloadBytes) +
                                                       " " + digest + " serial=C0FFE1");
    }
    EXPECT_EQ(finishedWhole, 1) << readOutput(held[0]) << readOutput(held[1]);
}

}  // namespace

// pure-ftpd's certificate agent under serve's supervisor: killed, it is
// started again in the daemon's namespace, the status says so, and FTPS
// sessions that name the server get the device certificate again.
TEST_F(LiveFtpsCertificate, CertificateAgentKilledIsStartedAgain)
{
    std::string chain, key;
    Leaf("CE47D1", chain, key);
    Import(chain, key);
    pid_t server = StartServe();
    ASSERT_GT(server, 0);
    struct StopServe {
        pid_t pid;
        ~StopServe()
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stopServe{server};
    std::ifstream startLine(dir + "/serve.out");
    std::string line;
    std::getline(startLine, line);
    size_t url = line.find("http://");
    size_t token = line.find("#token=");
    ASSERT_TRUE(url != std::string::npos && token != std::string::npos) << line;
    std::string base = line.substr(url, token - url);
    std::string bearer = line.substr(token + 7, line.find_first_of(" \n", token) - token - 7);
    // The agent's pid and restarts in GET /api/status; pid 0 when none runs.
    auto agent = [&](int &restarts) {
        Outcome run = Curl({"-sf", "-H", "Authorization: Bearer " + bearer, base + "api/status"});
        EXPECT_EQ(run.status, 0) << run.output;
        Json::Value status;
        std::istringstream in(run.output);
        Json::parseFromStream(Json::CharReaderBuilder(), in, &status, nullptr);
        const Json::Value &helper = status["data"]["helpers"]["ftpd_certd"];
        restarts = helper["restarts"].asInt();
        return helper["pid"].isInt() ? helper["pid"].asInt() : 0;
    };
    auto waitAgent = [&](int other, int &restarts) {
        for (int round = 0; round < 500; ++round) {
            int pid = agent(restarts);
            if (pid != 0 && pid != other) {
                return pid;
            }
            usleep(10000);
        }
        return 0;
    };
    int restarts = -1;
    int first = waitAgent(0, restarts);
    ASSERT_NE(first, 0);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(ServedSerial(), "serial=CE47D1");
    int daemon = DaemonPid("ftpd");

    kill(first, SIGKILL);
    int again = waitAgent(first, restarts);
    ASSERT_NE(again, 0) << "the agent was not started again";
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(ServedSerial(), "serial=CE47D1");
    Outcome listed = VerifiedList();
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "welcome.txt")) << listed.output;
    EXPECT_EQ(DaemonPid("ftpd"), daemon) << "pure-ftpd was restarted, not its agent";
}

// Clients that name no server (they connect by address: no SNI, so
// pure-ftpd never asks its agent) get the device certificate of the
// daemon's start: verified against the test CA once the daemon started
// with an import, the self-signed one once it started after a reset.
TEST_F(LiveFtpsCertificate, ClientsWithoutAServerNameGetTheCertificateOfTheStart)
{
    auto servedWithoutName = [&] {
        Outcome run = Shell("openssl s_client -starttls ftp -connect 127.0.0.1:" +
                            std::to_string(port) +
                            " -noservername </dev/null 2>/dev/null | openssl x509 -noout -serial");
        return run.output.substr(0, run.output.find('\n'));
    };
    // ftplib connecting by address sends no name (Python sends none for an
    // address); the chain is verified against the test CA.
    std::string script = dir + "/nosni.py";
    std::ofstream(script)
        << "import ftplib, signal, ssl, subprocess, sys\n"
           "signal.alarm(60)\n"
           "context = ssl.create_default_context(cafile='" + ca + "')\n"
           "context.check_hostname = False\n"
           "ftp = ftplib.FTP_TLS(context=context, timeout=20)\n"
           "ftp.connect('127.0.0.1', " + std::to_string(port) + ")\n"
           "try:\n"
           "    ftp.auth()\n"
           "except ssl.SSLCertVerificationError as e:\n"
           "    print('refused', e.verify_message, flush=True); sys.exit(3)\n"
           "der = ftp.sock.getpeercert(True)\n"
           "out = subprocess.run(['openssl','x509','-inform','der','-noout','-serial'],\n"
           "                     input=der, capture_output=True).stdout.decode().strip()\n"
           "ftp.login('alice', 'alice-live')\n"
           "ftp.prot_p()\n"
           "print('listed', ftp.nlst(), out, flush=True)\n"
           "ftp.quit()\n";
    std::string selfSigned = servedWithoutName();
    ASSERT_FALSE(selfSigned.empty());
    EXPECT_EQ(RunProgram({"/usr/bin/python3", script}, {}, 60).status, 3);

    std::string chain, key;
    Leaf("B0B001", chain, key);
    Import(chain, key);
    auto restartFtp = [&] {
        SetFtp(R"({"enable_ftp":false,"enable_ftps":false})");
        SetFtp(R"({"enable_ftp":true,"enable_ftps":true,"portnum":)" + PortJson(port) + "}");
    };
    restartFtp();
    EXPECT_EQ(servedWithoutName(), "serial=B0B001");
    Outcome listed = RunProgram({"/usr/bin/python3", script}, {}, 60);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "welcome.txt")) << listed.output;
    EXPECT_TRUE(Contains(listed.output, "serial=B0B001")) << listed.output;

    ASSERT_EQ(Host({"certificate", "reset"}).status, 0);
    restartFtp();
    std::string after = servedWithoutName();
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, "serial=B0B001");
    EXPECT_EQ(RunProgram({"/usr/bin/python3", script}, {}, 60).status, 3);
}

// The activity log's FTPS logins name the TLS version the session runs
// (from pure-ftpd's own line about it); a plain FTP login names none.
TEST_F(LiveFtpsCertificate, FtpsLoginsNameTheirTlsVersion)
{
    struct Case {
        std::vector<std::string> curl;  // how the client connects
        const char *tls;                // the record's "tls"; null: none
    };
    const Case cases[] = {
        {{"--ssl-reqd", "-k", "--tlsv1.2", "--tls-max", "1.2"}, "TLSv1.2"},
        {{"--ssl-reqd", "-k", "--tlsv1.3"}, "TLSv1.3"},
        {{}, nullptr},
    };
    const size_t kCases = sizeof(cases) / sizeof(cases[0]);
    for (const Case &c : cases) {
        std::vector<std::string> args = c.curl;
        args.insert(args.end(), {"--user", kAlice, "ftp://127.0.0.1:" + std::to_string(port) + "/"});
        Outcome listed = Curl(args);
        ASSERT_EQ(listed.status, 0) << listed.output;
    }
    // The collector writes each record moments after the daemon's line;
    // the logins are made one after the other, so their records come in
    // that order.
    std::vector<Json::Value> logins;
    for (int attempt = 0; attempt < 200 && logins.size() < kCases; ++attempt) {
        logins.clear();
        std::ifstream in(root + "/log/activity.log");
        std::string line;
        while (std::getline(in, line)) {
            Json::Value record;
            std::istringstream text(line);
            if (Json::parseFromStream(Json::CharReaderBuilder(), text, &record, nullptr) &&
                record["action"] == "login" && record["result"] == "ok") {
                logins.push_back(record);
            }
        }
        if (logins.size() < kCases) {
            usleep(50000);
        }
    }
    ASSERT_EQ(logins.size(), kCases);
    for (size_t i = 0; i < kCases; ++i) {
        const Case &c = cases[i];
        const Json::Value &record = logins[i];
        SCOPED_TRACE(record.toStyledString());
        EXPECT_EQ(record["protocol"].asString(), c.tls ? "ftps" : "ftp");
        if (c.tls) {
            EXPECT_EQ(record["tls"].asString(), c.tls);
        } else {
            EXPECT_FALSE(record.isMember("tls"));
        }
    }
}
