// The device certificate over HTTPS: refused imports change nothing (files
// and the certificate served), an import reaches new connections at once
// and a kept-alive connection opened before finishes with the old one, and
// curl verifies the device by name against a test CA after the import.
#include <fstream>
#include <json/json.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "tests/support/serve.h"

namespace {

// Makes a small certificate authority in memory and uses its leaves to test how a running host
// imports, serves, refuses and resets its device certificate. The fixture's SetUp builds a root
// and an intermediate and writes only the root to the file curl trusts; Leaf then gives each test
// a chain and key as PEM text. Those go in through the API or the command line, and the outcome is
// read back from answers, exit statuses, the stored file and the serial a new connection gets. The
// address helpers read the server's port and token, so a test calls StartServer before it uses
// them.
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

Key EcKey(const char *curve = "P-256")
{
    // The new key is owned by the shared pointer and freed with its last copy; callers pass get()
    // on and free nothing.
    return Key(EVP_EC_gen(curve), KeyFree());
}

Key RsaKey(unsigned int bits)
{
    return Key(EVP_RSA_gen(bits), KeyFree());
}

// Adds one extension written in OpenSSL's configuration syntax, such as "critical,CA:TRUE". It
// returns void because ASSERT_NE needs that; a failed assertion leaves only this function, and
// MakeCert carries on with the test marked as failed.
void AddExtension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names both certificates because "hash" is computed from the subject's public key
    // and "keyid" is copied from the issuer.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    ASSERT_NE(extension, nullptr) << value;
    // -1 appends at the end. The certificate takes a copy, so the extension made here still has to
    // be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// The defaults describe a server leaf that is valid now. Callers fill it by position, as in
// {kName, true}, so the order of the fields matters.
struct CertSpec {
    std::string name;
    // When true, MakeCert leaves out the DNS name and `usage` and adds the right to sign
    // certificates instead.
    bool ca = false;
    long fromSeconds = -3600;  // valid from, relative to now
    // Also relative to now; 86400 is one day.
    long untilSeconds = 86400;
    std::string usage = "serverAuth";  // empty: no extended key usage
};

// A certificate of `key` signed by `issuer` (itself when null).
Cert MakeCert(const CertSpec &spec, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey)
{
    // Shared by all calls and raised before use, so the first certificate gets 1001 and no two get
    // the same. The tests tell certificates apart by serial.
    static long serial = 1000;
    Cert cert(X509_new(), CertFree());
    // The field counts from zero: 2 means X.509 version 3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // This points into the certificate itself, so the entry added next needs no call to set the
    // subject.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(spec.name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.untilSeconds);
    // Must come before the extensions, since the subject key identifier is a hash of this public
    // key.
    X509_set_pubkey(cert.get(), key);
    X509 *signer = issuer ? issuer : cert.get();
    // The subject identifier goes first: a self-signed certificate is its own signer, and the
    // authority identifier below is copied from the signer's subject identifier.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (spec.ca) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        // Clients match the host name against this entry, so curl's check by name depends on it.
        AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:" + spec.name);
        if (!spec.usage.empty()) {
            AddExtension(cert.get(), signer, NID_ext_key_usage, spec.usage);
        }
    }
    // Ed25519 does its own hashing and must be given no digest; EC and RSA keys sign with SHA-256.
    const EVP_MD *digest = EVP_PKEY_is_a(issuerKey, "ED25519") ? nullptr : EVP_sha256();
    // Signing comes last because the signature covers everything set above.
    X509_sign(cert.get(), issuerKey, digest);
    return cert;
}

std::string Pem(X509 *cert)
{
    BIO *out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
    long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(out);
    return text;
}

// With a passphrase the key is written as encrypted PKCS#8, which the "encrypted key" case needs;
// without one it is written in the clear.
std::string Pem(EVP_PKEY *key, const char *passphrase = nullptr)
{
    BIO *out = BIO_new(BIO_s_mem());
    if (passphrase) {
        PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase,
                                      static_cast<int>(strlen(passphrase)), nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char *data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(out);
    return text;
}

// Runs a shell command and returns what it wrote to standard output. The exit status is dropped,
// so callers judge by the text, which is empty when the pipe could not be opened.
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

std::string ReadText(const std::string &path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of this statement, so a command started next sees
    // the whole text.
    std::ofstream(path, std::ios::binary) << text;
}

const char kName[] = "nas.test";

class ServeCertificate : public ServeTest {
protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        caKey = EcKey();
        // A null issuer makes the root self-signed, so its own key signs it. The root lasts 30
        // days, the intermediate 20 and a default leaf one, each ending before its signer does.
        ca = MakeCert({"Test Root CA", true, -3600, 86400 * 30}, caKey.get(), nullptr, caKey.get());
        interKey = EcKey();
        inter = MakeCert({"Test Intermediate", true, -3600, 86400 * 20}, interKey.get(), ca.get(),
                         caKey.get());
        caFile = scratch + "/ca.crt";
        // Only the root is written. Curl can verify a leaf only if the server sends the
        // intermediate with it, so a 200 also shows that the chain is served.
        WriteText(caFile, Pem(ca.get()));
    }

    // A leaf for kName signed by the intermediate, as chain and key texts.
    void Leaf(std::string &chain, std::string &key, const CertSpec &spec = {kName})
    {
        // A fresh key on each call, so two calls never give the same pair.
        Key leafKey = EcKey();
        Cert leaf = MakeCert(spec, leafKey.get(), inter.get(), interKey.get());
        // Leaf first, then its issuer; the root is left out.
        chain = Pem(leaf.get()) + Pem(inter.get());
        key = Pem(leafKey.get());
    }

    std::string Url(const std::string &path) const
    {
        return "https://" + std::string(kName) + ":" + std::to_string(server.port) + path;
    }
    std::string Curl(const std::string &options) const
    {
        // The port is part of the --resolve entry and must be the one in Url. `options` reaches
        // the shell as it is, so callers quote what needs it.
        return "curl -s --cacert '" + caFile + "' --resolve " + kName + ":" +
               std::to_string(server.port) + ":127.0.0.1 -H 'Authorization: Bearer " +
               server.token + "' " + options;
    }
    // The serial (hex) of the certificate a new connection gets.
    std::string ServedSerial() const
    {
        // The empty input ends s_client once it has connected, and x509 reads the first
        // certificate printed, the leaf. A failed connection gives an empty string, which is why
        // tests check that a serial is not empty before comparing.
        std::string text = Output("openssl s_client -connect 127.0.0.1:" +
                                  std::to_string(server.port) + " -servername " + kName +
                                  " </dev/null 2>/dev/null | openssl x509 -noout -serial");
        return text.substr(0, text.find('\n'));
    }
    // An answer of an /api route through curl, kept for the check against
    // the API document; status 0 when curl got none (a refused certificate).
    HttpReply CurlApi(const std::string &method, const std::string &path,
                      const std::string &options)
    {
        // The -w text puts one more line after the body, so body {"a":1} arrives as {"a":1}, a
        // newline, then "200 application/json".
        std::string text = Output(Curl(options + " -X " + method +
                                       " -w '\\n%{http_code} %{content_type}' " + Url(path)));
        HttpReply reply;
        // The last newline is the one -w added; earlier ones belong to the body.
        size_t last = text.rfind('\n');
        if (last == std::string::npos) {
            return reply;
        }
        std::string trailer = text.substr(last + 1);
        // atoi stops at the space. Curl writes 000 when it got no answer, which becomes status 0.
        reply.status = atoi(trailer.c_str());
        size_t space = trailer.find(' ');
        // With no content type nothing follows the space, and the header stays unset.
        if (space != std::string::npos && space + 1 < trailer.size()) {
            reply.headers["content-type"] = trailer.substr(space + 1);
        }
        reply.body = text.substr(0, last);
        Keep(method, path, reply);
        return reply;
    }
    // Sends `body` as JSON and returns the parsed answer. An empty answer leaves a null value,
    // whose fields read as false, 0 or "", so the checks on it fail rather than throw.
    Json::Value PostJson(const std::string &path, const Json::Value &body, const char *method = "POST")
    {
        std::string file = scratch + "/body.json";
        // The body goes through a file to keep PEM text out of the shell's quoting; each call
        // overwrites it.
        WriteText(file, Json::writeString(Json::StreamWriterBuilder(), body));
        // -k, because the certificate served at that moment may be the self-signed one.
        std::string text = CurlApi(method, path, "-k --data-binary @'" + file + "'").body;
        Json::Value answer;
        std::istringstream in(text);
        Json::parseFromStream(Json::CharReaderBuilder(), in, &answer, nullptr);
        return answer;
    }

    // Kept for the whole test: the intermediate's key signs each leaf made later.
    Key caKey, interKey;
    Cert ca, inter;
    std::string caFile;
};

TEST_F(ServeCertificate, AnImportReachesNewConnectionsWhileAKeptAliveOneFinishesWithTheOld)
{
    StartServer({"--tls"});
    std::string status = Url("/api/status");
    // The self-signed certificate does not verify against the test CA.
    EXPECT_EQ(Output(Curl("-o /dev/null -w '%{http_code}' " + status)), "000");
    // Taken before the import; the kept-alive connection, and the reset at the end, must show this
    // serial again.
    std::string before = ServedSerial();
    ASSERT_FALSE(before.empty());

    // A kept-alive connection: one request before the import, one after.
    std::string go = scratch + "/go";
    std::string script = scratch + "/keep.py";
    // The script prints status and serial once, waits up to 30 seconds (3000 times 0.01) for the
    // `go` file, then asks again on the same object. Reading each answer to its end lets the
    // connection be reused. Had the server closed it, http.client would connect anew and the
    // second serial would be the new one. The flush lets the first line through the pipe at once.
    WriteText(script,
              "import http.client, os, ssl, sys, time\n"
              "c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
              "h = http.client.HTTPSConnection('127.0.0.1', " + std::to_string(server.port) +
                  ", context=c)\n"
              "hd = {'Authorization': 'Bearer " + server.token + "'}\n"
              "def serial():\n"
              "    from subprocess import run\n"
              "    der = h.sock.getpeercert(True)\n"
              "    return run(['openssl','x509','-inform','der','-noout','-serial'], input=der, capture_output=True).stdout.decode().strip()\n"
              "h.request('GET', '/api/status', headers=hd); r = h.getresponse(); r.read()\n"
              "print(r.status, serial(), flush=True)\n"
              "for i in range(3000):\n"
              "    if os.path.exists('" + go + "'): break\n"
              "    time.sleep(0.01)\n"
              "h.request('GET', '/api/status', headers=hd); r = h.getresponse(); r.read()\n"
              "print(r.status, serial(), flush=True)\n");
    FILE *kept = popen(("python3 '" + script + "'").c_str(), "r");
    ASSERT_NE(kept, nullptr);
    char line[512] = {};
    // Blocks until the first answer is in, so the connection surely exists before the import.
    ASSERT_NE(fgets(line, sizeof(line), kept), nullptr);
    EXPECT_EQ(std::string(line), "200 " + before + "\n");

    std::string chain, key;
    Leaf(chain, key);
    WriteText(scratch + "/chain.pem", chain);
    WriteText(scratch + "/key.pem", key);
    // Imported by a separate command while the server runs, so the server has to pick up the
    // change without a restart.
    HostRun import = RunHost("certificate import --cert '" + scratch + "/chain.pem' --key '" +
                             scratch + "/key.pem'");
    ASSERT_EQ(import.status, 0) << import.out << import.err;
    EXPECT_EQ(import.out.find("PRIVATE"), std::string::npos);

    // The very next connection verifies by name and gets the new serial.
    EXPECT_EQ(Output(Curl("-o /dev/null -w '%{http_code}' " + status)), "200");
    std::string after = ServedSerial();
    EXPECT_NE(after, before);
    // Created only after the new serial was seen, so the second request is sent after the switch.
    WriteText(go, "");
    ASSERT_NE(fgets(line, sizeof(line), kept), nullptr);
    EXPECT_EQ(std::string(line), "200 " + before + "\n");  // same connection, old certificate
    // Zero means that the script ended without an exception.
    EXPECT_EQ(pclose(kept), 0);

    // The status carries the expiry; the show names no key.
    Json::Value shown = PostJson("/api/certificate", Json::Value(), "GET");
    EXPECT_EQ(shown["data"]["subject"], "CN=nas.test");
    // The test root is known to curl through its file only, not to the system.
    EXPECT_FALSE(shown["data"]["trusted_by_system"].asBool());
    std::string statusText = CurlApi("GET", "/api/status", "").body;
    EXPECT_NE(statusText.find("\"certificate\":{\"days_left\":"), std::string::npos) << statusText;
    // The text must end in exactly three closing braces, with nothing after them, not even a
    // newline.
    EXPECT_EQ(statusText.rfind("}}}"), statusText.size() - 3) << statusText;
    EXPECT_NE(statusText.find("\"imported\":true,\"not_after\":\""), std::string::npos) << statusText;

    // The file: one, root's, 0600; the change log names no key.
    struct stat info;
    ASSERT_EQ(stat((root + "/etc/tls/device.pem").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string log = ReadText(root + "/run/changes.log");
    EXPECT_NE(log.find("\"api\":\"certificate\""), std::string::npos);
    EXPECT_EQ(log.find("PRIVATE"), std::string::npos);

    // A reset goes back to the self-signed certificate.
    HostRun reset = RunHost("certificate reset");
    ASSERT_EQ(reset.status, 0) << reset.err;
    // The same serial as at the start: a reset brings back the earlier self-signed certificate and
    // does not make another.
    EXPECT_EQ(ServedSerial(), before);
    EXPECT_EQ(Output(Curl("-o /dev/null -w '%{http_code}' " + status)), "000");
}

// `what` both labels failures and picks the branch in the loop below. A new case needs the same
// text in both places, or the unchanged good pair from Leaf would be sent.
struct BadImport {
    const char *what;
    int code;
    const char *words;  // in the message
};

TEST_F(ServeCertificate, RefusedImportsChangeNothingThroughTheApiAndTheCommandLine)
{
    StartServer({"--tls"});
    std::string goodChain, goodKey;
    Leaf(goodChain, goodKey);
    Json::Value first(Json::objectValue);
    first["certificate"] = goodChain;
    first["key"] = goodKey;
    // A good import first, so that there is a stored file and a served certificate for the
    // refusals to leave alone.
    ASSERT_TRUE(PostJson("/api/certificate", first)["success"].asBool());
    std::string stored = ReadText(root + "/etc/tls/device.pem");
    std::string served = ServedSerial();
    ASSERT_FALSE(served.empty());

    const BadImport cases[] = {
        {"garbage", 4150, "not a PEM certificate"},
        {"encrypted key", 4151, "remove its passphrase first"},
        {"key of another certificate", 4227, "does not belong"},
        {"expired", 4224, "has expired"},
        {"not yet valid", 4224, "not valid yet"},
        {"weak RSA key", 4152, "too weak"},
        {"EC P-521 key", 4152, "P-256 or P-384"},
        {"two keys", 4228, "2 private keys"},
        {"over 64 KiB", 4131, "64 KiB"},
        {"wrong order", 4229, "wrong order"},
        {"not its issuer", 4229, "not signed by the next one"},
        {"a CA as the leaf", 4153, "is a CA certificate"},
        {"client certificate", 4153, "without serverAuth"},
    };
    for (const BadImport &bad : cases) {
        std::string what = bad.what;
        std::string chain, key;
        // Each case starts from a good pair and spoils one thing, so the expected code can have
        // one cause only.
        Leaf(chain, key);
        Key leafKey = EcKey();
        if (what == "garbage") {
            chain = "hello\n";
        } else if (what == "encrypted key") {
            Cert leaf = MakeCert({kName}, leafKey.get(), inter.get(), interKey.get());
            chain = Pem(leaf.get()) + Pem(inter.get());
            key = Pem(leafKey.get(), "secret");
        } else if (what == "key of another certificate") {
            // A sound key, but not the one in the leaf.
            key = Pem(EcKey().get());
        } else if (what == "expired" || what == "not yet valid") {
            CertSpec spec{kName};
            // Expired runs from two hours ago to one hour ago; not yet valid runs from one hour
            // ahead to two.
            spec.fromSeconds = what == "expired" ? -7200 : 3600;
            spec.untilSeconds = what == "expired" ? -3600 : 7200;
            Cert leaf = MakeCert(spec, leafKey.get(), inter.get(), interKey.get());
            chain = Pem(leaf.get()) + Pem(inter.get());
            key = Pem(leafKey.get());
        } else if (what == "weak RSA key" || what == "EC P-521 key") {
            Key weak = what == "weak RSA key" ? RsaKey(1024) : EcKey("P-521");
            Cert leaf = MakeCert({kName}, weak.get(), inter.get(), interKey.get());
            chain = Pem(leaf.get()) + Pem(inter.get());
            key = Pem(weak.get());
        } else if (what == "two keys") {
            // Appended, so the first key still matches the leaf and only the number of keys is
            // wrong.
            key += Pem(EcKey().get());
        } else if (what == "over 64 KiB") {
            // 65536 filler characters after a sound chain: the size passes the limit while the
            // certificates stay good.
            chain += std::string(64 * 1024, '#') + "\n";
        } else if (what == "wrong order") {
            Cert leaf = MakeCert({kName}, leafKey.get(), inter.get(), interKey.get());
            chain = Pem(inter.get()) + Pem(leaf.get());
            key = Pem(leafKey.get());
        } else if (what == "not its issuer") {
            Cert leaf = MakeCert({kName}, leafKey.get(), inter.get(), interKey.get());
            // The root signed the intermediate, not the leaf, so the link from the leaf to the
            // next certificate is broken.
            chain = Pem(leaf.get()) + Pem(ca.get());
            key = Pem(leafKey.get());
        } else if (what == "a CA as the leaf") {
            Cert leaf = MakeCert({kName, true}, leafKey.get(), inter.get(), interKey.get());
            chain = Pem(leaf.get()) + Pem(inter.get());
            key = Pem(leafKey.get());
        } else if (what == "client certificate") {
            CertSpec spec{kName};
            spec.usage = "clientAuth";
            Cert leaf = MakeCert(spec, leafKey.get(), inter.get(), interKey.get());
            chain = Pem(leaf.get()) + Pem(inter.get());
            key = Pem(leafKey.get());
        }
        Json::Value body(Json::objectValue);
        body["certificate"] = chain;
        body["key"] = key;
        Json::Value answer = PostJson("/api/certificate", body);
        EXPECT_EQ(answer["error"]["code"].asInt(), bad.code) << what << ": " << answer;
        EXPECT_NE(answer["error"]["message"].asString().find(bad.words), std::string::npos)
            << what << ": " << answer;

        WriteText(scratch + "/chain.pem", chain);
        WriteText(scratch + "/key.pem", key);
        // The same texts again through the command line, which must give the same code.
        HostRun run = RunHost("certificate import --cert '" + scratch + "/chain.pem' --key '" +
                              scratch + "/key.pem'");
        EXPECT_EQ(run.status, 1) << what << ": " << run.err;
        EXPECT_NE(run.out.find("\"code\":" + std::to_string(bad.code)), std::string::npos)
            << what << ": " << run.out;
        EXPECT_EQ(run.err.find("PRIVATE KEY"), std::string::npos) << what;

        // Checked inside the loop, after both attempts, so a change is blamed on the case that
        // made it.
        EXPECT_EQ(ReadText(root + "/etc/tls/device.pem"), stored) << what;
        EXPECT_EQ(ServedSerial(), served) << what;
    }
}

TEST_F(ServeCertificate, RevisionsRefuseAStaleImportAndTheTlsPolicyIsServed)
{
    StartServer({"--tls"});
    std::string chain, key;
    Leaf(chain, key);
    WriteText(scratch + "/chain.pem", chain);
    WriteText(scratch + "/key.pem", key);
    HostRun shown = RunHost("certificate --print-revision");
    ASSERT_EQ(shown.status, 0);
    // The revision is the second line of the output: the text after the first newline, up to the
    // next.
    std::string revision = shown.out.substr(shown.out.find('\n') + 1);
    revision = revision.substr(0, revision.find('\n'));
    std::string import = "certificate import --cert '" + scratch + "/chain.pem' --key '" + scratch +
                         "/key.pem' --if-match '" + revision + "'";
    // The same command twice. The first import moves the revision, so the second one's --if-match
    // is stale and it exits with 4, not the 1 of a refused certificate.
    EXPECT_EQ(RunHost(import).status, 0);
    EXPECT_EQ(RunHost(import).status, 4);  // the revision is now another

    // TLS 1.1 never; 1.2 until the policy asks for 1.3.
    std::string port = std::to_string(server.port);
    auto handshake = [&](const std::string &version) {
        // SECLEVEL=0 lowers the client's own limits, so that a failed TLS 1.1 handshake is the
        // server's refusal and not the client's.
        return system(("openssl s_client -connect 127.0.0.1:" + port + " " + version +
                       " -cipher DEFAULT@SECLEVEL=0 </dev/null >/dev/null 2>&1").c_str()) == 0;
    };
    EXPECT_FALSE(handshake("-tls1_1"));
    EXPECT_TRUE(handshake("-tls1_2"));
    HostRun set = RunHost("tls --set '{\"min_version\":\"1.3\",\"profile\":\"modern\"}'");
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    // The server was not restarted: the new policy holds for the next handshake.
    EXPECT_FALSE(handshake("-tls1_2"));
    EXPECT_TRUE(handshake("-tls1_3"));
    EXPECT_EQ(RunHost("tls --set '{\"min_version\":\"1.1\"}'").status, 1);
}

// Every answer of the certificate and TLS routes, successes and refusals,
// is kept and checked against the API document when the test ends.
TEST_F(ServeCertificate, TheRoutesAnswerWithTheirStateTheirRevisionsAndClearRefusals)
{
    StartServer();
    auto body = [](const HttpReply &reply) {
        Json::Value answer;
        std::istringstream in(reply.body);
        Json::parseFromStream(Json::CharReaderBuilder(), in, &answer, nullptr);
        return answer;
    };
    HttpReply none = Get("/api/certificate");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_FALSE(body(none)["data"]["imported"].asBool());
    ASSERT_FALSE(none.Header("etag").empty());

    HttpReply policy = Get("/api/tls");
    ASSERT_EQ(policy.status, 200) << policy.body;
    EXPECT_EQ(body(policy)["data"]["min_version"], "1.2");
    EXPECT_EQ(body(policy)["data"]["profile"], "intermediate");
    std::string policyTag = policy.Header("etag");
    // This write makes policyTag stale, and the 412 case for /api/tls below relies on that.
    HttpReply set = Send("POST", "/api/tls", "{\"min_version\":\"1.3\"}", {{"If-Match", policyTag}});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_NE(set.Header("etag"), policyTag);
    HttpReply after = Get("/api/tls");
    EXPECT_EQ(body(after)["data"]["min_version"], "1.3");
    EXPECT_EQ(body(after)["data"]["profile"], "intermediate");  // not given: kept

    struct Refusal {
        const char *method;
        const char *path;
        std::string body;
        // When empty, no If-Match header is sent.
        std::string ifMatch;
        int status;
        int code;
    };
    std::string chain, key;
    Leaf(chain, key);
    Json::Value import(Json::objectValue);
    import["certificate"] = chain;
    import["key"] = key;
    std::string importText = Json::FastWriter().write(import);
    Json::Value large = import;
    // 71680 newlines after a good chain, each written as two characters in JSON, so the body is
    // refused for its size alone.
    large["certificate"] = chain + std::string(70 * 1024, '\n');
    const Refusal refusals[] = {
        {"POST", "/api/tls", "{\"min_version\":\"1.1\"}", "", 422, 4223},
        {"POST", "/api/tls", "{\"ciphers\":\"ALL\"}", "", 422, 4223},
        {"POST", "/api/tls", "[1]", "", 400, 4001},
        {"POST", "/api/tls", "{\"profile\":\"modern\"}", policyTag, 412, 4120},
        {"GET", "/api/tls", "", "W/", 400, 4006},
        {"POST", "/api/certificate", "{\"certificate\":\"x\",\"key\":\"y\"}", "", 415, 4150},
        {"POST", "/api/certificate", Json::FastWriter().write(large), "", 413, 4131},
        {"POST", "/api/certificate", importText, "\"stale\"", 412, 4120},
        {"DELETE", "/api/certificate", "", "\"stale\"", 412, 4120},
    };
    for (const Refusal &refusal : refusals) {
        // The body is cut to 40 characters, which keeps the key and the oversized text out of
        // failure messages.
        std::string what = std::string(refusal.method) + " " + refusal.path + " " +
                           refusal.body.substr(0, 40) + " If-Match " + refusal.ifMatch;
        std::vector<std::pair<std::string, std::string>> headers;
        if (!refusal.ifMatch.empty()) {
            headers.emplace_back("If-Match", refusal.ifMatch);
        }
        HttpReply reply = Send(refusal.method, refusal.path, refusal.body, headers);
        EXPECT_EQ(reply.status, refusal.status) << what << ": " << reply.body;
        EXPECT_EQ(body(reply)["error"]["code"].asInt(), refusal.code) << what << ": " << reply.body;
        // A refusal for a stale revision must still carry an etag.
        if (refusal.status == 412) {
            EXPECT_FALSE(reply.Header("etag").empty()) << what;
        }
    }
    // After all the refusals both routes answer byte for byte as before them.
    EXPECT_EQ(Get("/api/tls").body, after.body);
    EXPECT_EQ(Get("/api/certificate").body, none.body);
    EXPECT_EQ(Send("PUT", "/api/tls", "{}", {}).status, 405);

    // The etag from the very first answer still matches, so the refused imports did not move the
    // revision.
    HttpReply imported = Send("POST", "/api/certificate", importText,
                              {{"If-Match", none.Header("etag")}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    Json::Value shown = body(imported)["data"];
    EXPECT_TRUE(shown["imported"].asBool());
    EXPECT_EQ(shown["subject"], "CN=" + std::string(kName));
    EXPECT_EQ(shown["key_type"], "EC");
    // The leaf and the intermediate.
    EXPECT_EQ(shown["chain_length"].asInt(), 2);
    EXPECT_EQ(body(Get("/api/certificate"))["data"], shown);
    HttpReply status = Get("/api/status");
    EXPECT_TRUE(body(status)["data"]["certificate"]["imported"].asBool()) << status.body;

    // Uses the etag the import returned, so a write's answer gives the revision needed for the
    // next one.
    HttpReply reset = Send("DELETE", "/api/certificate", "", {{"If-Match", imported.Header("etag")}});
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_FALSE(body(reset)["data"]["imported"].asBool());
}

}  // namespace
