// HTTPS with the self-signed certificate, and reading requests that run
// alongside each other while a write runs alone.
#include <sys/stat.h>
#include <thread>

#include "tests/support/serve.h"

namespace {

// Checks HTTPS with openssl and curl as independent clients, then how the host picks scheme and
// warning for addresses off loopback, and last many reads during one large save over plain HTTP.
// Output runs the outside commands and returns their text, which the tests compare with the start
// line or an expected answer. In the last test each reader counts mismatches in a slot of its own,
// and the results are read only after the threads are joined.
const char kFtpGet[] = "/api/QARN.Core.VizoVuvo.FTP/3/get";

// Returns the standard output of a shell command. The exit status is dropped, so a command that
// cannot run shows up as empty or short text, which the caller's comparison then catches.
std::string Output(const std::string &command)
{
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return text;
    }
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        text.append(chunk, n);
    }
    pclose(pipe);
    return text;
}

class ServeParallelTls : public ServeTest {};

TEST_F(ServeParallelTls, ServesHttpsWithASelfSignedCertificateItNamesByFingerprint)
{
    StartServer({"--tls"});
    std::string cert = root + "/run/tls/serve.crt";
    std::string key = root + "/run/tls/serve.key";
    struct stat info;
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(server.startLine.rfind("qarn-webapi: serving https://127.0.0.1:", 0), 0u);
    std::string fingerprint = Output("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'");
    // Keeps what stands between "=" and the line end. Without a "=", npos + 1 wraps to 0 and the
    // whole text stays, which the length check below rejects.
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint = fingerprint.substr(0, fingerprint.find('\n'));
    // 32 bytes as two hex digits each, with 31 colons between them: 64 + 31 = 95.
    ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
    EXPECT_NE(server.startLine.find("(TLS certificate SHA-256 fingerprint " + fingerprint + ")"),
              std::string::npos)
        << server.startLine;
    std::string url = "https://127.0.0.1:" + std::to_string(server.port) +
                      "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
    // With --cacert curl accepts this one certificate as its authority, and still checks that it
    // is valid for 127.0.0.1.
    EXPECT_EQ(Output("curl -s --cacert '" + cert + "' -H 'Authorization: Bearer " + server.token +
                     "' " + url),
              R"({"success":true,"data":{"enable":false,"portnum":22}})");
    // Without the certificate the client refuses the server.
    EXPECT_EQ(Output("curl -s -o /dev/null -w '%{http_code}' " + url), "000");
    // A second start keeps the certificate.
    std::string first = server.startLine.substr(server.startLine.find("fingerprint"));
    ASSERT_EQ(server.Stop(), 0);
    StartServer({"--tls"});
    EXPECT_EQ(server.startLine.substr(server.startLine.find("fingerprint")), first);
}

TEST_F(ServeParallelTls, RefusesAKeyOpenToOthersAndPlainHttpOffLoopbackUnlessTold)
{
    std::string cert = scratch + "/c.crt";
    std::string key = scratch + "/c.key";
    ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                      "-subj /CN=x -keyout '" + key + "' -out '" + cert + "' 2>/dev/null")
                         .c_str()),
              0);
    // Certificate and key belong together, so the mode is the only ground for refusal.
    chmod(key.c_str(), 0644);
    HostRun run = RunHost("serve --listen 127.0.0.1:0 --tls-cert '" + cert + "' --tls-key '" + key + "'");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("open to other users"), std::string::npos) << run.err;
    // In a network namespace of its own, so nothing is reachable from elsewhere.
    const struct {
        const char *listen;
        const char *extra;
        const char *scheme;
        const char *note;
    } kCases[] = {
        {"0.0.0.0:0", "--insecure-plain-http", "http://127.0.0.1:",
         "(listening on the non-loopback address 0.0.0.0: reachable from other machines; plain "
         "HTTP: the token crosses the network in clear text)"},
        {"[::]:0", "", "https://[::1]:",
         "(listening on the non-loopback address ::: reachable from other machines)"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.listen);
        // The escaped dollar signs pass the outer shell unexpanded, so the inner one fills in the
        // pid. It gives the server a second to print its line, then stops it and waits, so that
        // Output reaches the end of the pipe.
        std::string line = Output(std::string("QARN_ROOT='") + root + "' unshare --net -- sh -c \"'" +
                                  QARN_HOST_BINARY + "' serve --listen '" + c.listen + "' " +
                                  c.extra + " 2>/dev/null & pid=\\$!; sleep 1; kill \\$pid; wait \\$pid\"");
        EXPECT_NE(line.find(c.scheme), std::string::npos) << line;
        EXPECT_NE(line.find(c.note), std::string::npos) << line;
    }
}

TEST_F(ServeParallelTls, ReadsRunAlongsideEachOtherWhileASaveRunsAlone)
{
    StartServer();
    std::string expected = Get(kFtpGet).body;
    // Without this check an error answer repeated each time would count as a match.
    ASSERT_NE(expected.find("\"success\":true"), std::string::npos);
    std::string rules = "{\"rules\":[";
    for (int i = 0; i < 20000; ++i) {
        rules += std::string(i ? "," : "") + "{\"type\":\"user\",\"name\":\"alice\",\"path\":\"/p" +
                 std::to_string(i) + "\"}";
    }
    rules += "]}";
    std::vector<std::thread> readers;
    std::vector<int> wrong(8, 0);
    std::string saved;
    // The save changes chroot rules, which are not part of the FTP answer, so all 8 times 20 reads
    // must equal the body read before it.
    std::thread writer([&] { saved = Post("/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save", rules).body; });
    for (size_t r = 0; r < wrong.size(); ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < 20; ++i) {
                wrong[r] += Get(kFtpGet).body == expected ? 0 : 1;
            }
        });
    }
    writer.join();
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(saved, R"({"success":true,"data":null})");
    for (int count : wrong) {
        EXPECT_EQ(count, 0);
    }
    // Shows that the whole set was stored in spite of the reads running beside the save.
    Json::Value loaded = ParseJson(Post("/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load", "").body);
    EXPECT_EQ(loaded["data"]["total"].asInt(), 20000);
}

}  // namespace
