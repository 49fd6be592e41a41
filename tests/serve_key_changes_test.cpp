// The key logins' writes in the change log: each key, login method,
// authority and revocation change, through HTTP and through exec, gives one
// record with its origin and fingerprints; a stale If-Match is recorded as
// refused; bad input and a write that changes nothing are not recorded; no
// key's line or private text reaches the log.
#include <cstdio>
#include <fstream>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/serve.h"

namespace {

// One key in the four forms the tests need: the private file's whole text, the public line, the
// base64 field of that line, and the fingerprint as ssh-keygen prints it. NewKey deletes the
// files, so these strings are what is left of the key.
struct MadeKey {
    std::string privateText;
    std::string line;
    std::string blob;
    std::string fingerprint;
};

// Each test begins with a running server. Commands run through RunHost work beside it, and the
// tests read the records of both through the server.
class ServeKeyChangesTest : public ServeTest {
protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        StartServer();
    }

    // The key and its fingerprint both come from ssh-keygen, so the expected values do not depend
    // on the program under test. The name also becomes the key's comment.
    MadeKey NewKey(const std::string &name)
    {
        MadeKey key;
        std::string file = root + "/../" + name;
        // ssh-keygen asks before it overwrites a file, so leftovers of the same name are removed
        // first.
        unlink(file.c_str());
        unlink((file + ".pub").c_str());
        EXPECT_EQ(system(("/usr/bin/ssh-keygen -q -N '' -t ed25519 -C " + name + " -f " + file +
                          " >/dev/null 2>&1")
                             .c_str()),
                  0);
        std::ifstream in(file);
        key.privateText.assign(std::istreambuf_iterator<char>(in), {});
        std::ifstream pub(file + ".pub");
        std::getline(pub, key.line);
        size_t space = key.line.find(' ');
        // The blob lies between the first two spaces. In an Ed25519 line the first space is at 11
        // and the second at 80, so the text starts at 12 and is 80 - 11 - 1 = 68 characters long.
        key.blob = key.line.substr(space + 1, key.line.find(' ', space + 1) - space - 1);
        FILE *out = popen(("/usr/bin/ssh-keygen -l -f " + file + ".pub").c_str(), "r");
        char text[512] = {0};
        // The output looks like "256 SHA256:... own (ED25519)", and the second word is taken. If
        // the command gives no output the fingerprint stays empty.
        if (out && fgets(text, sizeof(text), out)) {
            std::string printed = text;
            size_t start = printed.find(' ') + 1;
            key.fingerprint = printed.substr(start, printed.find(' ', start) - start);
        }
        if (out) {
            pclose(out);
        }
        unlink(file.c_str());
        unlink((file + ".pub").c_str());
        return key;
    }

    // A key revocation list of ssh-keygen -k naming `key`, at `file`.
    void MakeKrl(const MadeKey &key, const std::string &file)
    {
        std::string lines = file + ".lines";
        // The temporary stream closes at the end of the statement, so ssh-keygen finds the
        // complete line in the file.
        std::ofstream(lines) << "key: " << key.line << "\n";
        unlink(file.c_str());
        // A failed ASSERT leaves only this helper and not the test that called it, so the caller
        // checks for itself that the list is not empty.
        ASSERT_EQ(system(("/usr/bin/ssh-keygen -q -k -f " + file + " " + lines +
                          " >/dev/null 2>&1")
                             .c_str()),
                  0);
        unlink(lines.c_str());
    }

    // The option -w0 puts the whole text on one line without a newline, so it can go into a JSON
    // value as it is. A command that cannot be run gives an empty string.
    static std::string Base64Of(const std::string &file)
    {
        FILE *out = popen(("/usr/bin/base64 -w0 " + file).c_str(), "r");
        std::string text;
        char chunk[4096];
        size_t got = 0;
        while (out && (got = fread(chunk, 1, sizeof(chunk), out)) > 0) {
            text.append(chunk, got);
        }
        if (out) {
            pclose(out);
        }
        return text;
    }

    // The JSON writer escapes the value, so a private key of many lines arrives as one string with
    // its newlines intact. The empty indentation keeps the body on one line.
    static std::string Body(const char *name, const std::string &value)
    {
        Json::Value body(Json::objectValue);
        body[name] = value;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return Json::writeString(builder, body);
    }

    // A fingerprint is base64 and may hold '/' and '+'. A bare '/' would split the path into
    // another segment, so "SHA256:a/b+c" becomes "SHA256:a%2Fb%2Bc"; the colon may stay.
    static std::string Encoded(const std::string &fingerprint)
    {
        std::string encoded;
        for (char c : fingerprint) {
            encoded += c == '/' ? std::string("%2F") : c == '+' ? std::string("%2B")
                                                                : std::string(1, c);
        }
        return encoded;
    }

    // Returns the latest record and sets `total` to the number of records. With an empty log the
    // record is a null value, which is what the first call of a test may get.
    Json::Value Newest(int &total)
    {
        HttpReply reply = Get("/api/changes?limit=1&total=true");
        EXPECT_EQ(reply.status, 200) << reply.body;
        Json::Value data = ParseJson(reply.body)["data"];
        total = data["total"].asInt();
        return data["items"].size() ? data["items"][0] : Json::Value();
    }

    // Reads the raw file and not the API's answer, so a search also covers whatever the API might
    // leave out. A missing file reads as empty text.
    std::string ChangeLog()
    {
        std::ifstream in(root + "/run/changes.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ServeKeyChangesTest, EveryKeyChangeIsRecordedWithItsOriginAndFingerprints)
{
    MadeKey own = NewKey("own");
    MadeKey other = NewKey("other");
    MadeKey authority = NewKey("authority");
    MadeKey revoked = NewKey("revoked");
    MadeKey listed = NewKey("listed");
    std::string krlFile = root + "/../listed.krl";
    // The list names this one key, which is why the records about it are expected to have
    // "entries" equal to "1".
    MakeKrl(listed, krlFile);
    std::string krl = Base64Of(krlFile);
    ASSERT_FALSE(krl.empty());
    const std::string marker = "MARKERXYZZY";
    std::string pasted = own.privateText;
    // The marker becomes the second line, right after the BEGIN line, so the text still starts
    // like a private key and any copy of it can be found by the marker.
    pasted.insert(pasted.find('\n') + 1, marker + "\n");
    // The exec rows take file names instead of a body, so the same texts are also written to files
    // beside the root.
    std::ofstream(root + "/../own.pub") << own.line << "\n";
    std::ofstream(root + "/../other.pub") << other.line << "\n";
    std::ofstream(root + "/../pasted") << pasted;
    std::string up = root + "/../";

    // Taken before any change: the first row sends it as If-Match, and the end of the test expects
    // it as that record's revision_before.
    std::string keysTag = Get("/api/accounts/alice/keys").Header("etag");
    struct Case {
        const char *what;
        // Through HTTP: method, path, body, If-Match ("" none); through
        // exec when `arguments` is set.
        const char *method;
        std::string path, body, ifMatch;
        std::string arguments;
        int status;
        // The record expected: none when `kind` is empty.
        const char *kind, *api, *recordMethod, *result;
        std::string objectField, objectValue;
        std::string field;  // the first change's field ("" for none)
    };
    // The rows build on one another and must keep their order: a key is there before it is added
    // again, an authority is removed before its second removal gives 404, and a list is uploaded
    // before it is removed. `own` is removed as a login key over HTTP before exec uses it as an
    // authority.
    const Case cases[] = {
        {"key added", "POST", "/api/accounts/alice/keys", Body("key", own.line), keysTag, "",
         200, "key", "keys", "add", "ok", "fingerprint", own.fingerprint, "key"},
        {"the same key again", "POST", "/api/accounts/alice/keys", Body("key", own.line), "", "",
         200, "", "", "", "", "", "", ""},
        {"a stale If-Match", "POST", "/api/accounts/alice/keys", Body("key", other.line),
         "\"stale\"", "", 412, "key", "keys", "add", "refused", "fingerprint", other.fingerprint,
         ""},
        {"a malformed If-Match", "POST", "/api/accounts/alice/keys", Body("key", other.line),
         "stale", "", 400, "", "", "", "", "", "", ""},
        {"a private key", "POST", "/api/accounts/alice/keys", Body("key", pasted), "", "", 415,
         "", "", "", "", "", "", ""},
        {"password login off", "POST", "/api/accounts/alice/login", R"({"password_login":false})",
         "", "", 200, "login_method", "accounts", "set", "ok", "login", "alice",
         "password_login"},
        {"password login off again", "POST", "/api/accounts/alice/login",
         R"({"password_login":false})", "", "", 200, "", "", "", "", "", "", ""},
        {"an authority added", "POST", "/api/sftp/authorities", Body("key", authority.line), "",
         "", 200, "authority", "authorities", "add", "ok", "fingerprint", authority.fingerprint,
         "key"},
        {"an authority removed", "DELETE", "/api/sftp/authorities/" + Encoded(authority.fingerprint),
         "", "", "", 200, "authority", "authorities", "remove", "ok", "fingerprint",
         authority.fingerprint, "key"},
        {"no such authority", "DELETE", "/api/sftp/authorities/" + Encoded(authority.fingerprint),
         "", "", "", 404, "", "", "", "", "", "", ""},
        {"a key revoked", "POST", "/api/sftp/revoked", Body("key", revoked.line), "", "", 200,
         "revoked", "revoked", "add", "ok", "fingerprint", revoked.fingerprint, "key"},
        {"a list uploaded", "POST", "/api/sftp/revoked", Body("krl", krl), "", "", 200, "revoked",
         "revoked", "upload", "ok", "entries", "1", "krl"},
        {"a list that does not parse", "POST", "/api/sftp/revoked", Body("krl", "aGVsbG8K"), "",
         "", 415, "", "", "", "", "", "", ""},
        {"the list removed", "DELETE", "/api/sftp/revoked/krl", "", "", "", 200, "revoked",
         "revoked", "remove", "ok", "entries", "1", "krl"},
        {"a revoked key removed", "DELETE", "/api/sftp/revoked/" + Encoded(revoked.fingerprint),
         "", "", "", 200, "revoked", "revoked", "remove", "ok", "fingerprint",
         revoked.fingerprint, "key"},
        {"a key removed", "DELETE", "/api/accounts/alice/keys/" + Encoded(own.fingerprint), "",
         "", "", 200, "key", "keys", "remove", "ok", "fingerprint", own.fingerprint, "key"},
        // The same through exec.
        {"exec: key added", "", "", "", "", "keys add alice " + up + "other.pub", 0, "key", "keys",
         "add", "ok", "login", "alice", "key"},
        {"exec: a private key", "", "", "", "", "keys add alice " + up + "pasted", 1, "", "", "",
         "", "", "", ""},
        {"exec: password login on", "", "", "", "", "keys password alice on", 0, "login_method",
         "accounts", "set", "ok", "login", "alice", "password_login"},
        {"exec: an authority added", "", "", "", "", "authorities add " + up + "own.pub", 0,
         "authority", "authorities", "add", "ok", "fingerprint", own.fingerprint, "key"},
        {"exec: a key revoked", "", "", "", "", "revoked add " + up + "own.pub", 0, "revoked",
         "revoked", "add", "ok", "fingerprint", own.fingerprint, "key"},
        {"exec: a list uploaded", "", "", "", "", "revoked krl " + krlFile, 0, "revoked",
         "revoked", "upload", "ok", "entries", "1", "krl"},
        {"exec: the list removed", "", "", "", "", "revoked remove krl", 0, "revoked", "revoked",
         "remove", "ok", "entries", "1", "krl"},
        {"exec: a key removed", "", "", "", "",
         "keys remove alice " + other.fingerprint, 0, "key", "keys", "remove", "ok",
         "fingerprint", other.fingerprint, "key"},
    };
    int total = 0;
    // Sets the count to start from, so that each row can be judged by how far the total moves.
    Newest(total);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An empty `arguments` selects HTTP; the exec rows leave method, path and body empty
        // instead.
        bool http = c.arguments.empty();
        if (http) {
            std::vector<std::pair<std::string, std::string>> headers = {
                {"User-Agent", "key-changes/1"}};
            if (!c.ifMatch.empty()) {
                headers.emplace_back("If-Match", c.ifMatch);
            }
            HttpReply reply = Send(c.method, c.path, c.body, headers);
            // ASSERT ends the test at the first wrong status, since the later rows rest on the
            // state this one should have left.
            ASSERT_EQ(reply.status, c.status) << reply.body;
        } else {
            HostRun run = RunHost(c.arguments);
            ASSERT_EQ(run.status, c.status) << run.out << run.err;
        }
        int now = 0;
        // The record is read through the running server even after an exec row, so this also shows
        // that the server sees what another process has written.
        Json::Value record = Newest(now);
        // An empty kind means that no record may appear: the total must be the same as before the
        // row, and it is not advanced.
        if (*c.kind == '\0') {
            EXPECT_EQ(now, total) << record.toStyledString();
            continue;
        }
        // Exactly one record per change. A second one would also shift the count that all later
        // rows compare with.
        ASSERT_EQ(now, total + 1);
        total = now;
        EXPECT_EQ(record["kind"].asString(), c.kind);
        EXPECT_EQ(record["api"].asString(), c.api);
        EXPECT_EQ(record["method"].asString(), c.recordMethod);
        EXPECT_EQ(record["result"].asString(), c.result);
        EXPECT_EQ(record["via"].asString(), http ? "http" : "exec");
        // A command has no peer and no client program, so address and user_agent must be empty for
        // exec.
        EXPECT_EQ(record["address"].asString(), http ? "127.0.0.1" : "");
        EXPECT_EQ(record["user_agent"].asString(), http ? "key-changes/1" : "");
        // asString also turns a JSON number into text, so the one comparison serves logins,
        // fingerprints and the entry count.
        EXPECT_EQ(record["object"][c.objectField].asString(), c.objectValue)
            << record.toStyledString();
        // The write refused for its stale If-Match is the row with a record but no field: it tells
        // who tried what, with an empty list of changes.
        if (c.field.empty()) {
            EXPECT_EQ(record["changes"].size(), 0u) << record.toStyledString();
        } else {
            ASSERT_EQ(record["changes"].size(), 1u) << record.toStyledString();
            EXPECT_EQ(record["changes"][0]["field"].asString(), c.field);
        }
    }

    // The first record names the revisions and the key by its fingerprint.
    HttpReply all = Get("/api/changes?kind=key&limit=100");
    Json::Value keys = ParseJson(all.body)["data"]["items"];
    // Records come newest first, so the last item is the first key change. Five records of this
    // kind exist by now, well within the limit of 100, so none is cut off.
    const Json::Value &added = keys[keys.size() - 1];
    EXPECT_EQ(added["revision_before"].asString(), keysTag);
    EXPECT_EQ(added["object"]["login"].asString(), "alice");
    EXPECT_EQ(added["object"]["type"].asString(), "ED25519");
    EXPECT_EQ(added["object"]["comment"].asString(), "own");
    EXPECT_TRUE(added["changes"][0]["before"].isNull());
    EXPECT_EQ(added["changes"][0]["after"]["fingerprint"].asString(), own.fingerprint);
    Json::Value methods = ParseJson(Get("/api/changes?kind=login_method").body)["data"]["items"];
    // Two and not three, because switching the password login off a second time changed nothing.
    // Item 0 is the later one, exec's "on", and item 1 the "off" sent over HTTP.
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_TRUE(methods[0]["changes"][0]["after"].asBool());
    EXPECT_FALSE(methods[1]["changes"][0]["after"].asBool());
    EXPECT_TRUE(methods[1]["changes"][0]["before"].asBool());

    // Fingerprints only: no key's base64, no list's bytes, no private text.
    std::string log = ChangeLog();
    // All five keys are searched for, including the one that was once refused and the one that was
    // only named inside the uploaded list.
    for (const MadeKey *key : {&own, &other, &authority, &revoked, &listed}) {
        EXPECT_EQ(log.find(key->blob), std::string::npos) << key->line;
    }
    // The first 40 base64 characters stand for 30 bytes of the list, so even a shortened copy in
    // the log would be found.
    EXPECT_EQ(log.find(krl.substr(0, 40)), std::string::npos);
    EXPECT_EQ(log.find(marker), std::string::npos);
    // The marker finds the body of a pasted key, and this word finds its BEGIN or END line.
    EXPECT_EQ(log.find("PRIVATE"), std::string::npos);
    unlink(krlFile.c_str());
}

// A change log that cannot be written: the change is made, and the answer
// says that its record is missing (5003), with the new revision.
TEST_F(ServeKeyChangesTest, AChangeWhoseRecordCannotBeWrittenAnswers5003)
{
    MadeKey key = NewKey("unrecorded");
    const std::string log = root + "/run/changes.log";
    // A folder at the log's path makes opening it for append fail even for root, whom a mere file
    // mode would not stop.
    ASSERT_EQ(mkdir(log.c_str(), 0700), 0);  // no file can be appended there
    HttpReply added = Post("/api/accounts/alice/keys", Body("key", key.line));
    EXPECT_EQ(added.status, 500) << added.body;
    EXPECT_EQ(ParseJson(added.body)["error"]["code"].asInt(), 5003) << added.body;
    HttpReply listed = Get("/api/accounts/alice/keys");
    // The failed answer carries the revision that is current after the write, so a client can go
    // on with its next If-Match without reading the list again.
    EXPECT_EQ(added.Header("etag"), listed.Header("etag"));
    ASSERT_EQ(ParseJson(listed.body)["data"]["keys"].size(), 1u) << "the key was not stored";
    // The command meets the same obstacle: it exits with 1 and reports the same code, while the
    // next read shows that the password login was indeed switched off.
    HostRun exec = RunHost("keys password alice off");
    EXPECT_EQ(exec.status, 1) << exec.out << exec.err;
    EXPECT_EQ(ParseJson(exec.out)["error"]["code"].asInt(), 5003) << exec.out;
    EXPECT_FALSE(ParseJson(Get("/api/accounts/alice/keys").body)["data"]["password_login"].asBool());
    // rmdir takes only an empty folder, so this also shows that nothing was put inside it.
    ASSERT_EQ(rmdir(log.c_str()), 0);
}

}  // namespace
