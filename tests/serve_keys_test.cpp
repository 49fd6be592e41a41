// The key login routes of the HTTP host: keys added, listed and removed
// with revisions, the same key twice, password logins, the device's
// authorities and revoked keys, and every refusal with its host code,
// nothing stored and no private key text anywhere under the root.
#include <cstdio>
#include <fstream>
#include <json/writer.h>
#include <sys/stat.h>

#include "tests/support/serve.h"

namespace {

// Every test talks to a server that SetUp has started. NewKey supplies real keys as text, and
// KeyBody wraps such a text into the body that the add routes take.
class ServeKeysTest : public ServeTest {
protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        StartServer();
    }
    // A fresh key of ssh-keygen: its private file's text and its line.
    void NewKey(const std::string &name, const std::string &options, std::string &privateText,
                std::string &line)
    {
        // The files lie beside the root and not in it, so the later searches under the root can
        // find only what the server itself stored.
        std::string file = root + "/../" + name;
        unlink(file.c_str());
        unlink((file + ".pub").c_str());
        // The empty passphrase keeps ssh-keygen from asking, and `options` chooses type, size and
        // file format. If the command fails, ASSERT leaves this helper with both output strings as
        // they were.
        ASSERT_EQ(system(("/usr/bin/ssh-keygen -q -N '' -C " + name + " " + options + " -f " +
                          file + " >/dev/null 2>&1")
                             .c_str()),
                  0);
        std::ifstream in(file);
        privateText.assign(std::istreambuf_iterator<char>(in), {});
        std::ifstream pub(file + ".pub");
        std::getline(pub, line);
        unlink(file.c_str());
        unlink((file + ".pub").c_str());
    }
    // The writer escapes the text, so a newline or carriage return inside `key` reaches the server
    // as part of the value and does not break the JSON.
    static std::string KeyBody(const std::string &key)
    {
        Json::Value body(Json::objectValue);
        body["key"] = key;
        return CompactText(body);
    }
    // Writes a value on one line; besides making bodies it turns a JSON array into text that can
    // be searched.
    static std::string CompactText(const Json::Value &value)
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return Json::writeString(builder, value);
    }
};

TEST_F(ServeKeysTest, KeysAreAddedListedAndRemovedWithRevisions)
{
    std::string privateText;
    std::string line;
    NewKey("k1", "-t ed25519", privateText, line);
    HttpReply before = Get("/api/accounts/alice/keys");
    ASSERT_EQ(before.status, 200) << before.body;
    // This revision is used twice: it is current for the first add and stale for the second, as
    // that add has moved the list on.
    std::string tag = before.Header("etag");
    EXPECT_TRUE(ParseJson(before.body)["data"]["password_login"].asBool());

    HttpReply added = Send("POST", "/api/accounts/alice/keys", KeyBody(line), {{"If-Match", tag}});
    ASSERT_EQ(added.status, 200) << added.body;
    Json::Value data = ParseJson(added.body)["data"];
    EXPECT_TRUE(data["changed"].asBool());
    std::string fingerprint = data["fingerprint"].asString();
    EXPECT_EQ(fingerprint.compare(0, 7, "SHA256:"), 0);
    // A SHA-256 has 32 bytes, which base64 writes as 44 characters with one '=' at the end.
    // Without that padding 43 remain after the 7 of "SHA256:".
    EXPECT_EQ(fingerprint.size(), 7u + 43u);
    // The stale tag writes nothing; the same key again changes nothing.
    HttpReply stale = Send("POST", "/api/accounts/alice/keys", KeyBody(line), {{"If-Match", tag}});
    EXPECT_EQ(stale.status, 412) << stale.body;
    // No If-Match is sent, so the write is not tied to a revision. One newline at the end of the
    // line is accepted, and the key still counts as the same one.
    HttpReply again = Post("/api/accounts/alice/keys", KeyBody(line + "\n"));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_FALSE(ParseJson(again.body)["data"]["changed"].asBool());

    HttpReply listed = Get("/api/accounts/alice/keys");
    Json::Value keys = ParseJson(listed.body)["data"]["keys"];
    ASSERT_EQ(keys.size(), 1u) << listed.body;
    EXPECT_EQ(keys[0]["fingerprint"].asString(), fingerprint);
    EXPECT_EQ(keys[0]["type"].asString(), "ED25519");
    EXPECT_EQ(keys[0]["bits"].asInt(), 256);
    EXPECT_EQ(keys[0]["comment"].asString(), "k1");
    // The closing Z marks a time in UTC in the ISO 8601 form.
    EXPECT_EQ(keys[0]["added"].asString().back(), 'Z');
    Json::Value accounts = ParseJson(Get("/api/accounts").body)["data"]["accounts"];
    // Without this flag the loop would also pass if alice were not in the list at all.
    bool seen = false;
    for (const Json::Value &account : accounts) {
        if (account["login"].asString() == "alice") {
            seen = true;
            EXPECT_EQ(account["keys"].asInt(), 1);
        }
    }
    EXPECT_TRUE(seen);

    // Off with no key left: the answer warns that nothing logs in.
    std::string path = "/api/accounts/alice/keys/" + fingerprint;
    // The text "/api/accounts/alice/keys/" is 25 characters long, so the search starts at the
    // fingerprint and leaves the path's own slashes alone. "%2F" holds no slash, so each round
    // removes one and the loop ends.
    for (size_t at = 0; (at = path.find('/', 25)) != std::string::npos;) {
        path.replace(at, 1, "%2F");
    }
    HttpReply removed = Send("DELETE", path, "", {});
    ASSERT_EQ(removed.status, 200) << removed.body;
    // Removing a key that is gone is an error with its own code, not a quiet success.
    HttpReply gone = Send("DELETE", path, "", {});
    EXPECT_EQ(ParseJson(gone.body)["error"]["code"].asInt(), 4047) << gone.body;
    HttpReply off = Post("/api/accounts/alice/login", R"({"password_login":false})");
    ASSERT_EQ(off.status, 200) << off.body;
    // The request is still answered 200: with the last key removed, switching the password off is
    // allowed but comes with a warning.
    std::string warning = ParseJson(off.body)["data"]["warnings"][0].asString();
    EXPECT_NE(warning.find("cannot log in at all"), std::string::npos) << off.body;
    EXPECT_FALSE(ParseJson(Get("/api/accounts/alice/keys").body)["data"]["password_login"].asBool());
}

TEST_F(ServeKeysTest, RefusalsCarryHostCodesAndStoreNothing)
{
    std::string edPrivate;
    std::string edLine;
    NewKey("k-ed", "-t ed25519", edPrivate, edLine);
    std::string rsaPrivate;
    std::string rsaLine;
    // A real and well-formed key, so only its size of 1024 bits can be the reason to refuse it.
    NewKey("k-rsa", "-t rsa -b 1024", rsaPrivate, rsaLine);
    std::string pemPrivate;
    std::string pemLine;
    // The PEM format has another BEGIN line than OpenSSH's own, so both kinds of private key file
    // are tried.
    NewKey("k-pem", "-t ecdsa -m PEM", pemPrivate, pemLine);
    // A marker inside the private keys' text, searched for afterwards.
    const std::string marker = "MARKERXYZZY";
    std::string edPasted = edPrivate;
    // The marker goes in after the BEGIN line, which is left whole, so the text can still be
    // recognised as a private key.
    edPasted.insert(edPasted.find('\n') + 1, marker + "\n");
    std::string pemPasted = pemPrivate;
    pemPasted.insert(pemPasted.find('\n') + 1, marker + "\n");
    // "ssh-ed25519 " takes 12 characters, and the last space stands before the comment. What lies
    // between is the base64 blob, which the rows below put behind other type names.
    std::string blob = edLine.substr(12, edLine.rfind(' ') - 12);
    std::string certificate = "ssh-ed25519-cert-v01@openssh.com " + blob;

    struct Case {
        const char *what;
        std::string method;
        std::string path;
        std::string body;
        int code;
    };
    std::vector<Case> cases = {
        {"OpenSSH private key", "POST", "/api/accounts/alice/keys", KeyBody(edPasted), 4155},
        {"PEM private key", "POST", "/api/accounts/alice/keys", KeyBody(pemPasted), 4155},
        {"private key as an authority", "POST", "/api/sftp/authorities", KeyBody(edPasted), 4155},
        {"embedded newline", "POST", "/api/accounts/alice/keys", KeyBody(edLine + "\n" + edLine),
         4154},
        {"carriage return", "POST", "/api/accounts/alice/keys", KeyBody(edLine + "\r"), 4154},
        {"NUL", "POST", "/api/accounts/alice/keys",
         R"({"key":")" + edLine.substr(0, 20) + R"(\u0000x"})", 4154},
        {"command= option", "POST", "/api/accounts/alice/keys",
         KeyBody("command=\"/bin/sh\" " + edLine), 4154},
        {"from= option", "POST", "/api/accounts/alice/keys",
         KeyBody("from=\"10.0.0.1\" " + edLine), 4154},
        {"no-pty option", "POST", "/api/accounts/alice/keys", KeyBody("no-pty " + edLine), 4154},
        {"ssh-dss", "POST", "/api/accounts/alice/keys", KeyBody("ssh-dss " + blob), 4154},
        {"RSA 1024", "POST", "/api/accounts/alice/keys", KeyBody(rsaLine), 4154},
        {"unknown type", "POST", "/api/accounts/alice/keys", KeyBody("ssh-foo " + blob), 4154},
        {"type not matching its blob", "POST", "/api/accounts/alice/keys",
         KeyBody("ssh-rsa " + blob), 4154},
        {"bad base64", "POST", "/api/accounts/alice/keys", KeyBody("ssh-ed25519 AAAA*bad"), 4154},
        {"certificate", "POST", "/api/accounts/alice/keys", KeyBody(certificate), 4154},
        {"over-long line", "POST", "/api/accounts/alice/keys",
         KeyBody(edLine + " " + std::string(17 * 1024, 'c')), 4154},
        {"no key", "POST", "/api/accounts/alice/keys", R"({"key":5})", 4156},
        {"unknown parameter", "POST", "/api/accounts/alice/keys", R"({"kee":"x"})", 4156},
        {"password_login not a bool", "POST", "/api/accounts/alice/login",
         R"({"password_login":"off"})", 4156},
        {"unknown login", "POST", "/api/accounts/mallory/keys", KeyBody(edLine), 4046},
        {"unknown login read", "GET", "/api/accounts/mallory/keys", "", 4046},
        {"anonymous account", "POST", "/api/accounts/ftp/keys", KeyBody(edLine), 4031},
        {"path outside", "GET", "/api/accounts/..%2F..%2Fetc/keys", "", 4040},
        {"no such authority", "DELETE", "/api/sftp/authorities/SHA256:nothing", "", 4047},
        {"wrong method", "PUT", "/api/accounts/alice/keys", "", 4050},
        {"wrong method on a key", "GET", "/api/accounts/alice/keys/SHA256:x", "", 4050},
    };
    for (const Case &c : cases) {
        HttpReply reply = Send(c.method, c.path, c.body, {});
        EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), c.code)
            << c.what << ": " << reply.body;
        // The first three digits of a host code are the HTTP status: 4155 / 10 gives 415, 4046
        // gives 404 and 4031 gives 403.
        EXPECT_EQ(reply.status, c.code / 10) << c.what;
        // A refusal must not quote what was sent, neither the body of a private key nor the end of
        // its heading.
        EXPECT_EQ(reply.body.find(marker), std::string::npos) << c.what;
        EXPECT_EQ(reply.body.find("PRIVATE KEY-----"), std::string::npos) << c.what;
    }
    HttpReply refused = Post("/api/accounts/alice/keys", KeyBody(edPasted));
    // The message has to say what was pasted, so that a user who took the wrong file can tell.
    EXPECT_NE(ParseJson(refused.body)["error"]["message"].asString().find("private key"),
              std::string::npos);
    // No row stores a key, so the files themselves must be absent; an empty file left by a refusal
    // would fail here too.
    EXPECT_NE(access((root + "/etc/sftp_keys/alice").c_str(), F_OK), 0) << "a refusal stored";
    EXPECT_NE(access((root + "/etc/sftp_authorities").c_str(), F_OK), 0);
    // The private keys' text is in no file under the root (logs included)
    // and in nothing the server printed.
    for (const auto &file : FileSnapshot(root)) {
        // A snapshot entry holds the path in `first` and the content in `second`, so a failure
        // names the file.
        EXPECT_EQ(file.second.find(marker), std::string::npos) << file.first;
    }
    // The server is stopped before its output is searched, so what it wrote last is included.
    server.Stop();
    EXPECT_EQ(server.Stderr().find(marker), std::string::npos);
}

TEST_F(ServeKeysTest, TheHundredAndFirstKeyIsRefused)
{
    std::string privateText;
    std::string line;
    // The key that comes on top is a real one from ssh-keygen, so the number of keys is the only
    // reason to refuse it.
    NewKey("one", "-t ed25519", privateText, line);
    // 100 distinct Ed25519 keys: any 32 bytes make one.
    std::string text = "# made by the test\n";
    for (int i = 0; i < 100; ++i) {
        // The blob is a length of 11, the type name, a length of 32 and the key: 4 + 11 + 4 + 32 =
        // 51 bytes. The 19 bytes given here are the part before the key; the rest starts as zero.
        unsigned char blob[51] = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9',
                                  0, 0, 0, 32};
        // Byte 19 is the first byte of the key itself, so i from 0 to 99 makes 100 different keys.
        blob[19] = static_cast<unsigned char>(i);
        static const char table[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string encoded;
        // 51 is a multiple of 3, so blob[at + 2] stays inside the array and the 17 groups give 68
        // characters without padding.
        for (size_t at = 0; at < sizeof(blob); at += 3) {
            // Three bytes form 24 bits, read out six at a time from the top. The bytes 11, 's',
            // 's' are 0x0B7373, which splits into 2, 55, 13 and 51 and so gives "C3Nz".
            unsigned int group = (blob[at] << 16) | (blob[at + 1] << 8) | blob[at + 2];
            for (int shift = 18; shift >= 0; shift -= 6) {
                encoded += table[(group >> shift) & 63];
            }
        }
        text += "key 1000 ssh-ed25519 " + encoded + " n" + std::to_string(i) + "\n";
    }
    mkdir((root + "/etc/sftp_keys").c_str(), 0755);
    // The full list is written straight into the account's file, in the form the server stores,
    // instead of by a hundred requests.
    std::ofstream(root + "/etc/sftp_keys/alice") << text;
    HttpReply full = Get("/api/accounts/alice/keys");
    ASSERT_EQ(full.status, 200) << full.body.substr(0, 300);
    // Proves that the server could read every line written above; otherwise the refusal below
    // would say nothing about the limit.
    ASSERT_EQ(ParseJson(full.body)["data"]["keys"].size(), 100u);
    HttpReply more = Post("/api/accounts/alice/keys", KeyBody(line));
    EXPECT_EQ(ParseJson(more.body)["error"]["code"].asInt(), 4091) << more.body;
    // The refused key must not have pushed out or replaced one of the hundred.
    EXPECT_EQ(ParseJson(Get("/api/accounts/alice/keys").body)["data"]["keys"].size(), 100u);
}

// The command line makes the same calls: the same codes, exit 1 for a
// host error, 2 for a usage error, and no private key text anywhere.
TEST_F(ServeKeysTest, TheCommandLineAnswersAsTheRoutesDo)
{
    std::string edPrivate;
    std::string edLine;
    NewKey("c-ed", "-t ed25519", edPrivate, edLine);
    const std::string marker = "MARKERPLUGH";
    std::string pasted = edPrivate;
    pasted.insert(pasted.find('\n') + 1, marker + "\n");
    struct Case {
        const char *what;
        std::string arguments;
        // Text for the command's standard input, which the rows with "-" in place of a file name
        // read the key from.
        std::string input;
        int status;
        int code;  // 0: success
    };
    // The rows run in order on one account: the key is added, then added again, and the password
    // is switched off. The state they leave is checked after the loop.
    const Case cases[] = {
        {"private key on stdin", "keys add alice -", pasted, 1, 4155},
        {"options", "keys add alice -", "no-pty " + edLine, 1, 4154},
        {"unknown login", "keys add mallory -", edLine, 1, 4046},
        {"anonymous account", "keys add ftp -", edLine, 1, 4031},
        {"added", "keys add alice -", edLine + "\n", 0, 0},
        {"added again", "keys add alice -", edLine, 0, 0},
        {"no such key", "keys remove alice SHA256:nothing", "", 1, 4047},
        {"bad switch", "keys password alice maybe", "", 2, -1},
        {"password off", "keys password alice off", "", 0, 0},
        {"an authority", "authorities add -", edLine, 0, 0},
        {"private key as a revoked key", "revoked add -", pasted, 1, 4155},
    };
    for (const Case &c : cases) {
        HostRun run = RunHost(c.arguments, c.input);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.out << run.err;
        // Codes above 0 are looked up in the printed answer and 0 asks for success. The -1 of the
        // usage error fits neither branch, so that row is judged by its exit status alone.
        if (c.code > 0) {
            EXPECT_EQ(ParseJson(run.out)["error"]["code"].asInt(), c.code) << c.what << run.out;
        } else if (c.code == 0) {
            EXPECT_TRUE(ParseJson(run.out)["success"].asBool()) << c.what << run.out;
        }
        // Both outputs are joined, so a key echoed on either of them is found.
        EXPECT_EQ((run.out + run.err).find(marker), std::string::npos) << c.what;
    }
    Json::Value keys = ParseJson(RunHost("keys alice").out)["data"];
    // The key was added twice but is stored once, and none of the refused rows left anything
    // behind.
    EXPECT_EQ(keys["keys"].size(), 1u);
    EXPECT_FALSE(keys["password_login"].asBool());
    for (const auto &file : FileSnapshot(root)) {
        EXPECT_EQ(file.second.find(marker), std::string::npos) << file.first;
    }
}

}  // namespace

namespace {

// A key revocation list made by ssh-keygen -k from `lines` (the text of
// its input file: "key: ...", "hash: ..."); its bytes in base64 on one line.
std::string KrlOf(const std::string &folder, const std::string &lines)
{
    std::string inputFile = folder + "/krl.lines";
    std::string krlFile = folder + "/made.krl";
    std::ofstream(inputFile) << lines;
    unlink(krlFile.c_str());
    // The && lets base64 run only if ssh-keygen succeeded, so a failure gives an empty text, which
    // the caller checks for. The option -w0 keeps the result free of newlines for use inside JSON.
    std::string made = "/usr/bin/ssh-keygen -q -k -f " + krlFile + " " + inputFile +
                       " >/dev/null 2>&1 && /usr/bin/base64 -w0 " + krlFile;
    FILE *out = popen(made.c_str(), "r");
    std::string text;
    char chunk[4096];
    size_t got = 0;
    while (out && (got = fread(chunk, 1, sizeof(chunk), out)) > 0) {
        text.append(chunk, got);
    }
    if (out) {
        pclose(out);
    }
    // Both files are removed at once; the test goes on with the text alone.
    unlink(inputFile.c_str());
    unlink(krlFile.c_str());
    return text;
}

TEST_F(ServeKeysTest, AKeyRevocationListIsTakenBesideThePlainKeysAndRefusedWhenItDoesNotParse)
{
    std::string privateText;
    std::string line;
    NewKey("krl-key", "-t ed25519", privateText, line);
    // This plain key stays revoked throughout, so the later steps can show that the list neither
    // replaces it nor takes it along.
    HttpReply plain = Post("/api/sftp/revoked", KeyBody(line));
    ASSERT_EQ(plain.status, 200) << plain.body;
    std::string print = ParseJson(plain.body)["data"]["fingerprint"].asString();
    std::string other;
    NewKey("krl-other", "-t ed25519", privateText, other);
    std::string third;
    NewKey("krl-third", "-t ed25519", privateText, third);
    // One key by its blob, one by the SHA-256 of its blob.
    std::string thirdPrint = ParseJson(Post("/api/sftp/authorities", KeyBody(third)).body)
                                 ["data"]["fingerprint"].asString();
    std::string encoded;
    for (char c : thirdPrint) {
        // Slash and plus can occur in a fingerprint and are encoded, so that the whole fingerprint
        // stays one segment of the path.
        encoded += c == '/' ? std::string("%2F") : c == '+' ? std::string("%2B") : std::string(1, c);
    }
    // `third` was added as an authority to get its fingerprint from the answer; it is taken out
    // again so that it plays no other part.
    ASSERT_EQ(Send("DELETE", "/api/sftp/authorities/" + encoded, "", {}).status, 200);
    std::string krl = KrlOf(root + "/..", "key: " + other + "\nhash: " + thirdPrint + "\n");
    ASSERT_FALSE(krl.empty());

    HttpReply before = Get("/api/sftp/revoked");
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_TRUE(ParseJson(before.body)["data"]["krl"].isNull()) << before.body;
    Json::Value body(Json::objectValue);
    body["krl"] = krl;
    // Sent with the revision of the plain keys' listing, since keys and list share one resource
    // and one ETag; further down the ETag must have changed.
    HttpReply taken = Send("POST", "/api/sftp/revoked", CompactText(body),
                           {{"If-Match", before.Header("etag")}});
    ASSERT_EQ(taken.status, 200) << taken.body;
    Json::Value data = ParseJson(taken.body)["data"];
    EXPECT_TRUE(data["changed"].asBool());
    EXPECT_EQ(data["krl"]["sha256"].asString().compare(0, 7, "SHA256:"), 0) << taken.body;
    std::string entries = CompactText(data["krl"]["entries"]);
    // The entry given by its hash must be shown as a hash, as the list does not hold the key
    // behind it.
    EXPECT_NE(entries.find("hash: SHA256:"), std::string::npos) << entries;
    EXPECT_EQ(data["krl"]["entries"].size(), 2u) << entries;
    // The plain keys stay listed beside it; the same list again changes nothing.
    HttpReply listed = Get("/api/sftp/revoked");
    Json::Value now = ParseJson(listed.body)["data"];
    ASSERT_EQ(now["revoked"].size(), 1u) << listed.body;
    EXPECT_EQ(now["revoked"][0]["fingerprint"].asString(), print);
    // The listing must describe the stored list exactly as the answer to the upload did, with the
    // same checksum and entries.
    EXPECT_EQ(now["krl"], data["krl"]);
    EXPECT_NE(listed.Header("etag"), before.Header("etag"));
    HttpReply again = Post("/api/sftp/revoked", CompactText(body));
    EXPECT_FALSE(ParseJson(again.body)["data"]["changed"].asBool()) << again.body;

    // Refused, each with its code, the stored list left as it was.
    std::string stored = listed.body;
    std::string junk = "U1NIS1JMCgAAAAAB";  // the magic, then nothing that parses
    // Two codes are told apart: 4157 for a text that is not a usable list, and 4156 for a body of
    // the wrong shape, such as a number or a key sent along with a list. Both give status 415.
    struct Refusal {
        const char *name;
        std::string body;
        int code;
    } refusals[] = {
        {"not base64", R"({"krl":"not base64!"})", 4157},
        {"not a list", R"({"krl":"aGVsbG8gd29ybGQK"})", 4157},
        {"a torn list", "{\"krl\":\"" + junk + "\"}", 4157},
        {"a key line as a list", "{\"krl\":\"" + std::string("c3NoLWVkMjU1MTkgQUFBQQo=") + "\"}",
         4157},
        {"empty", R"({"krl":""})", 4157},
        {"not a text", R"({"krl":5})", 4156},
        {"a key beside it", "{\"krl\":\"" + krl + "\",\"key\":\"x\"}", 4156},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        HttpReply refused = Post("/api/sftp/revoked", refusal.body);
        EXPECT_EQ(refused.status, 415) << refused.body;
        EXPECT_EQ(ParseJson(refused.body)["error"]["code"].asInt(), refusal.code) << refused.body;
        // The whole listing is compared after each refusal, so a change to the list or to the
        // plain keys would show up at once.
        EXPECT_EQ(Get("/api/sftp/revoked").body, stored);
    }

    // "krl" in place of a fingerprint names the list as a whole; the plain key must still be there
    // afterwards.
    HttpReply removed = Send("DELETE", "/api/sftp/revoked/krl", "", {});
    ASSERT_EQ(removed.status, 200) << removed.body;
    HttpReply after = Get("/api/sftp/revoked");
    EXPECT_TRUE(ParseJson(after.body)["data"]["krl"].isNull()) << after.body;
    EXPECT_EQ(ParseJson(after.body)["data"]["revoked"].size(), 1u);
    HttpReply none = Send("DELETE", "/api/sftp/revoked/krl", "", {});
    // With the list gone a second removal gets 4047, the same code as for an unknown fingerprint.
    EXPECT_EQ(ParseJson(none.body)["error"]["code"].asInt(), 4047) << none.body;
}

}  // namespace
