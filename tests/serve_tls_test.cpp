// HTTPS: the self-signed certificate made on first start, its fingerprint
// on the start line, a named certificate and key, and plain HTTP off
// loopback only when asked for.
#include <sys/stat.h>

#include "tests/support/serve.h"

namespace {

// The tests run openssl, curl and the host through the shell and compare the text they print with
// the server's start line. A pipe that cannot be opened gives empty text and exit statuses are
// dropped, so a failed command shows up as missing or different text. The first test depends on
// its order: the first start makes the key and certificate, the second must find them again, and
// after that the key's mode is opened up.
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

class ServeTls : public ServeTest {};

TEST_F(ServeTls, ServesHttpsWithASelfSignedCertificateItNamesByFingerprint)
{
    StartServer({"--tls"});
    std::string cert = root + "/run/tls/serve.crt";
    std::string key = root + "/run/tls/serve.key";
    struct stat info;
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    // The mode also holds the file type, so it is masked down to the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(server.startLine.rfind("qarn-webapi: serving https://127.0.0.1:", 0), 0u);
    std::string fingerprint = Output("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'");
    // The output of openssl has a label up to the equals sign; the fingerprint follows it up to
    // the end of the line.
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint = fingerprint.substr(0, fingerprint.find('\n'));
    // A SHA-256 value has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
    EXPECT_NE(server.startLine.find("(TLS certificate SHA-256 fingerprint " + fingerprint + ")"),
              std::string::npos)
        << server.startLine;
    std::string url = "https://127.0.0.1:" + std::to_string(server.port) +
                      "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
    // With --cacert curl also compares the address with the certificate, so the certificate must
    // be valid for 127.0.0.1.
    EXPECT_EQ(Output("curl -s --cacert '" + cert + "' -H 'Authorization: Bearer " + server.token +
                     "' " + url),
              R"({"success":true,"data":{"enable":false,"portnum":22}})");
    // Or pinned by its public key.
    std::string pin = Output("openssl x509 -pubkey -noout -in '" + cert +
                             "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
                             "| base64");
    pin = pin.substr(0, pin.find('\n'));
    // The -k option turns off the check of the issuer but not that of the pin, so the pin alone
    // decides here.
    EXPECT_EQ(Output("curl -s -k --pinnedpubkey 'sha256//" + pin + "' -o /dev/null -w '%{http_code}' "
                     "-H 'Authorization: Bearer " + server.token + "' " + url),
              "200");
    // With a pin that does not match, curl stops before any HTTP answer and prints 000 as the
    // status.
    EXPECT_EQ(Output("curl -s -k --pinnedpubkey 'sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
                     "-o /dev/null -w '%{http_code}' " + url),
              "000");
    // Without the certificate the client refuses the server.
    EXPECT_EQ(Output("curl -s -o /dev/null -w '%{http_code}' " + url), "000");
    // A second start keeps the certificate.
    std::string first = server.startLine.substr(server.startLine.find("fingerprint"));
    ASSERT_EQ(server.Stop(), 0);
    StartServer({"--tls"});
    // The comparison starts at the fingerprint because the port earlier in the line can differ
    // between two starts.
    EXPECT_EQ(server.startLine.substr(server.startLine.find("fingerprint")), first);
    // A kept key that was opened to other users is refused, not used.
    ASSERT_EQ(server.Stop(), 0);
    chmod(key.c_str(), 0640);
    // This start has to fail, so the host is run directly and its exit status and error text are
    // checked.
    HostRun run = RunHost("serve --tls --listen 127.0.0.1:0");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("open to other users"), std::string::npos) << run.err;
}

TEST_F(ServeTls, RefusesAKeyOpenToOthersAndPlainHttpOffLoopbackUnlessTold)
{
    std::string cert = scratch + "/c.crt";
    std::string key = scratch + "/c.key";
    ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                      "-subj /CN=x -keyout '" + key + "' -out '" + cert + "' 2>/dev/null")
                         .c_str()),
              0);
    // Sets the mode explicitly, so the test does not depend on the mode that openssl gave the
    // file.
    chmod(key.c_str(), 0644);
    HostRun run = RunHost("serve --listen 127.0.0.1:0 --tls-cert '" + cert + "' --tls-key '" + key + "'");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("open to other users"), std::string::npos) << run.err;
    // In a network namespace of its own, so nothing is reachable from elsewhere.
    const struct {
        // The first row allows plain HTTP by its flag. The second has no flag and must come up
        // with HTTPS although --tls is not given. Both start lines name a loopback address that a
        // client can use, not the wildcard address.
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
        // The inner script stands in double quotes, so its dollar signs are escaped; otherwise the
        // outer shell would fill them in before the server starts. The server gets one second to
        // print its line, then it is stopped and waited for.
        std::string line = Output(std::string("QARN_ROOT='") + root + "' unshare --net -- sh -c \"'" +
                                  QARN_HOST_BINARY + "' serve --listen '" + c.listen + "' " +
                                  c.extra + " 2>/dev/null & pid=\\$!; sleep 1; kill \\$pid; wait \\$pid\"");
        EXPECT_NE(line.find(c.scheme), std::string::npos) << line;
        EXPECT_NE(line.find(c.note), std::string::npos) << line;
    }
}

}  // namespace
