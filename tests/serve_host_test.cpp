// The HTTP host as a program: its start line and options, the token file,
// the admin page's files and the access log.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/serve.h"

namespace {

// Tests use this to lay out files before the server starts and also to replace one while it runs,
// as the file is opened without append and so loses its old content.
void WriteFile(const std::string &path, const std::string &content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the caller changes the mode or sends a request.
    std::ofstream(path, std::ios::binary) << content;
}

// Nothing is started in a SetUp here, since the tests must first lay out web or token files, or
// choose options, and then call StartServer or RunHost themselves.
class ServeHost : public ServeTest {};

TEST_F(ServeHost, PrintsOneStartLineWithTheTokenOfItsTokenFile)
{
    StartServer();
    // The whole line is compared, so nothing else may stand on it. The token follows a '#': a
    // browser keeps that part of an address to itself and does not send it in the request.
    EXPECT_EQ(server.startLine, "qarn-webapi: serving http://127.0.0.1:" +
                                    std::to_string(server.port) + "/#token=" + server.token);
    std::string tokenFile = root + "/run/webapi.token";
    struct stat info;
    ASSERT_EQ(stat(tokenFile.c_str(), &info), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits: a regular
    // file's 0100600 becomes 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file holds the token and one newline, while server.token is the bare text from the start
    // line.
    EXPECT_EQ(ReadDeviceFile("/run/webapi.token"), server.token + "\n");
    std::string first = server.token;
    EXPECT_EQ(server.Stop(), 0);

    // A second start reuses the token while the file exists.
    StartServer();
    EXPECT_EQ(server.token, first);
    EXPECT_EQ(server.Stop(), 0);
    // The file is removed only after the second server has stopped, so the third start finds none
    // and has to make a new token.
    unlink(tokenFile.c_str());
    StartServer();
    EXPECT_NE(server.token, first);
}

TEST_F(ServeHost, RefusesUnsafeOrBrokenTokenFilesAndBadOptions)
{
    std::string token = scratch + "/token";
    // 64 equal letters are a well-formed token: the root test below has the like accepted. In the
    // first two cases the content is therefore no reason to refuse, which leaves the mode or the
    // link.
    std::string valid(64, 'a');
    // Each row prepares the token path and gives the options. The lambdas capture by reference and
    // run later, inside the loop, after the path has been cleared.
    const struct {
        const char *what;
        std::function<void()> prepare;
        std::string arguments;
    } kCases[] = {
        {"readable by others", [&] { WriteFile(token, valid + "\n"); chmod(token.c_str(), 0644); },
         "--token-file '" + token + "'"},
        {"a link", [&] { WriteFile(scratch + "/real", valid); chmod((scratch + "/real").c_str(), 0600);
                         // The link's target has mode 0600 and a valid token, so the link itself
                         // is the one thing left to refuse.
                         symlink((scratch + "/real").c_str(), token.c_str()); },
         "--token-file '" + token + "'"},
        {"a directory", [&] { std::filesystem::create_directories(token); },
         "--token-file '" + token + "'"},
        {"no token inside", [&] { WriteFile(token, "secret\n"); chmod(token.c_str(), 0600); },
         "--token-file '" + token + "'"},
        {"a host name", [] {}, "--listen localhost:0"},
        {"no port", [] {}, "--listen 127.0.0.1"},
        {"a port out of range", [] {}, "--listen 127.0.0.1:65536"},
        {"a missing module", [] {}, "--listen 127.0.0.1:0 --module /nonexistent.so"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // The rows leave a file, a link or a folder at the same path. remove_all takes each of
        // them, removes a link and not its target, and does not mind a path that is absent.
        std::filesystem::remove_all(token);
        c.prepare();
        std::string arguments = c.arguments;
        // The token rows name no address, so they get port 0, which lets the system pick a free
        // port. Rows about --listen keep their own faulty value.
        if (arguments.find("--listen") == std::string::npos) {
            arguments += " --listen 127.0.0.1:0";
        }
        HostRun run = RunHost("serve " + arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.empty());
        // The first two rows have this token in the file, so a message that quoted the file's
        // content would be caught here.
        EXPECT_EQ(run.err.find(valid), std::string::npos) << "the token was shown";
    }
}

// Root (the live service) serves the device that the service account owns:
// it takes the token file of its folder's owner and makes a new one for
// that owner, but still refuses a file of anyone else.
TEST_F(ServeHost, RootTakesAndMakesTheTokenFileOfItsFoldersOwner)
{
    // Giving a file to another account with chown needs root, so an ordinary user skips the test
    // instead of failing it.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const uid_t account = 65534;  // nobody: an account other than root
    const gid_t group = 65534;
    std::string folder = scratch + "/run";
    std::string token = folder + "/webapi.token";
    std::string valid(64, 'b');
    ASSERT_TRUE(std::filesystem::create_directories(folder));

    // A folder of root with a file of another account: refused.
    WriteFile(token, valid + "\n");
    ASSERT_EQ(chmod(token.c_str(), 0600), 0);
    ASSERT_EQ(chown(token.c_str(), account, group), 0);
    HostRun refused = RunHost("serve --listen 127.0.0.1:0 --token-file '" + token + "'");
    EXPECT_EQ(refused.status, 2);
    // Status 2 also stands for bad options and wrong modes, so the text is checked to be sure that
    // the owner was the reason.
    EXPECT_NE(refused.err.find("belongs to another user"), std::string::npos) << refused.err;

    // The folder that account's too: taken.
    ASSERT_EQ(chown(folder.c_str(), account, group), 0);
    StartServer({"--token-file", token});
    // The file is unchanged since the refusal; only the folder's owner differs. The token is now
    // taken from it as it stands.
    EXPECT_EQ(server.token, valid);
    EXPECT_EQ(server.Stop(), 0);

    // No file yet: made for the folder's owner, 0600.
    ASSERT_EQ(unlink(token.c_str()), 0);
    StartServer({"--token-file", token});
    struct stat info;
    ASSERT_EQ(stat(token.c_str(), &info), 0);
    // The server runs as root here, so a file it merely created would belong to uid 0. Owner and
    // group must both have been set to those of the folder.
    EXPECT_EQ(info.st_uid, account);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServeHost, ServesTheWebFolderWithoutTokenAndOnlyItsFiles)
{
    WriteFile(webDir + "/index.html", "<!doctype html><title>FTP</title>");
    WriteFile(webDir + "/app.js", "console.log(1);");
    WriteFile(webDir + "/css/site.css", "body{}");
    // This file and the link below do exist, so their 404 answers come from the leading dot and
    // from the link, not from a missing file.
    WriteFile(webDir + "/.secret", "hidden");
    WriteFile(scratch + "/outside.txt", "outside");
    symlink((scratch + "/outside.txt").c_str(), (webDir + "/link.txt").c_str());
    StartServer();

    // A null type marks the rows that must not be found. In the encoded rows %2e is '.' and %2f is
    // '/', so "css/..%2f..%2foutside.txt" decodes to "css/../../outside.txt" and would climb to
    // the web folder's parent.
    const struct {
        const char *path;
        int status;
        const char *type;
        const char *body;
    } kCases[] = {
        {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>FTP</title>"},
        {"/ui/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>FTP</title>"},
        {"/ui/app.js", 200, "text/javascript; charset=utf-8", "console.log(1);"},
        {"/ui/css/site.css", 200, "text/css; charset=utf-8", "body{}"},
        {"/ui/css", 404, nullptr, nullptr},
        {"/ui/css/", 404, nullptr, nullptr},
        {"/ui/", 404, nullptr, nullptr},
        {"/ui/.secret", 404, nullptr, nullptr},
        {"/ui/link.txt", 404, nullptr, nullptr},
        {"/ui/../outside.txt", 404, nullptr, nullptr},
        {"/ui/%2e%2e/outside.txt", 404, nullptr, nullptr},
        {"/ui/css/..%2f..%2foutside.txt", 404, nullptr, nullptr},
        {"/ui/missing.js", 404, nullptr, nullptr},
        {"/index.html", 404, nullptr, nullptr},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.path);
        // The last argument, false, sends the request without the token; the same call on /api is
        // answered 401 in the access log test.
        HttpReply reply = Send("GET", c.path, "", {}, false);
        EXPECT_EQ(reply.status, c.status);
        // A file is kept and asked for again (its ETag); a 404 is not kept.
        EXPECT_EQ(reply.Header("Cache-Control"), c.status == 200 ? "no-cache" : "no-store");
        EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
        // rfind with position 0 looks at the start only, so this tests for a prefix and leaves the
        // directives after it open.
        EXPECT_EQ(reply.Header("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
        if (c.type) {
            EXPECT_EQ(reply.Header("Content-Type"), c.type);
            EXPECT_EQ(reply.body, c.body);
        } else {
            // The word is the content of outside.txt and also part of several requested paths, so
            // the answer may neither leak the file nor echo such a path.
            EXPECT_EQ(reply.body.find("outside"), std::string::npos);
        }
    }
}

// A second visit sends no file again: a request naming the file's ETag is
// answered 304 without a body, one naming another tag (or a malformed
// field) gets the file; a changed file has a new ETag. API answers are
// never kept.
TEST_F(ServeHost, FilesAreRevalidatedByTheirContentsTag)
{
    WriteFile(webDir + "/index.html", "<!doctype html><title>FTP</title>");
    WriteFile(webDir + "/app.js", "console.log(1);");
    StartServer();
    HttpReply first = Send("GET", "/ui/app.js", "", {}, false);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.Header("ETag");
    // 34 characters are 32 of the tag and its two quotes, which is why substr(1, 32) below gives
    // the tag without quotes.
    ASSERT_EQ(tag.size(), 34u) << tag;
    // Both paths serve the same index.html, so their tags must agree, while app.js with other
    // content must differ.
    EXPECT_EQ(Send("GET", "/", "", {}, false).Header("ETag"),
              Send("GET", "/ui/index.html", "", {}, false).Header("ETag"));
    EXPECT_NE(Send("GET", "/", "", {}, false).Header("ETag"), tag);

    const struct {
        std::string ifNoneMatch;
        int status;
    } kCases[] = {
        {tag, 304},
        {"W/" + tag, 304},                       // weak comparison
        {"\"0000\", " + tag, 304},              // one of a list
        {"*", 304},
        {"\"0000\"", 200},
        {tag.substr(1, 32), 200},                // no quotes: no entity tag
        {tag + " junk", 200},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.ifNoneMatch);
        for (const char *method : {"GET", "HEAD"}) {
            HttpReply reply = Send(method, "/ui/app.js", "", {{"If-None-Match", c.ifNoneMatch}}, false);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.Header("ETag"), tag);
            EXPECT_EQ(reply.Header("Cache-Control"), "no-cache");
            // The && binds tighter than the ?:, so a body is expected only for a GET answered 200.
            // A HEAD and every 304 must come without one, though with the same ETag.
            EXPECT_EQ(reply.body, c.status == 200 && std::string(method) == "GET" ? "console.log(1);" : "");
        }
    }

    // The new content is as long as the old one, 15 bytes, so a tag that followed the size alone
    // would not change. The server keeps running, so it must notice the change by itself.
    WriteFile(webDir + "/app.js", "console.log(2);");
    HttpReply changed = Send("GET", "/ui/app.js", "", {{"If-None-Match", tag}}, false);
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "console.log(2);");
    EXPECT_NE(changed.Header("ETag"), tag);
    EXPECT_EQ(Send("GET", "/ui/app.js", "", {{"If-None-Match", changed.Header("ETag")}}, false).status,
              304);

    // "*" matches any file that exists, so it gave 304 above; for a missing file it must not turn
    // the 404 into a 304.
    HttpReply missing = Send("GET", "/ui/missing.js", "", {{"If-None-Match", "*"}}, false);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Header("ETag"), "");
    HttpReply api = Get("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get");
    EXPECT_EQ(api.Header("Cache-Control"), "no-store");
}

TEST_F(ServeHost, NoLinkLeadsIntoASiblingFolderWhoseNameStartsTheSame)
{
    // "web-private" starts with the web folder's own name.
    WriteFile(webDir + "-private/secret.js", "private");
    WriteFile(webDir + "-private/sub/inner.js", "private");
    // One link names a file, one a folder and one a relative target, which is resolved from the
    // web folder. The last path of the loop uses no link but an encoded slash.
    symlink((webDir + "-private/secret.js").c_str(), (webDir + "/secret.js").c_str());
    symlink((webDir + "-private/sub").c_str(), (webDir + "/sub").c_str());
    symlink("../web-private/secret.js", (webDir + "/relative.js").c_str());
    StartServer();
    for (const char *path : {"/ui/secret.js", "/ui/sub/inner.js", "/ui/relative.js",
                             "/ui/..%2fweb-private/secret.js"}) {
        SCOPED_TRACE(path);
        HttpReply reply = Send("GET", path, "", {}, false);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body.find("private"), std::string::npos);
    }
}

TEST_F(ServeHost, AMissingWebFolderOnlyMeansNotFound)
{
    // The folder is looked up without being a condition for the start: the server runs, files
    // answer 404 and the API works as usual.
    StartServer({"--web-dir", scratch + "/nonexistent"});
    EXPECT_EQ(Send("GET", "/", "", {}, false).status, 404);
    EXPECT_EQ(Get("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get").status, 200);
}

TEST_F(ServeHost, LogsOneAccessLinePerRequestWithoutSecrets)
{
    StartServer();
    // The five requests cover the forms of an access line: a success, a module error under HTTP
    // 200, a read, a host refusal with its code, and a file without a code.
    Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set", R"({"enable":true,"portnum":2468})");
    Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set", R"({"enable":true,"portnum":0})");
    Get("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get", {{"secretvalue", "13579"}});
    Send("GET", "/api", "", {}, false);
    Send("GET", "/ui/nothing.js", "", {}, false);
    // Lines are written after the answers went out, so the log is read only once the server has
    // stopped and written them all.
    EXPECT_EQ(server.Stop(), 0);
    std::string log = server.Stderr();
    std::vector<std::string> access;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("qarn-webapi: access ", 0) == 0) {
            // The duration ends every line.
            size_t ms = line.rfind(" ms");
            EXPECT_EQ(ms, line.size() - 3) << line;
            // The duration differs from run to run and is cut off: in "GET /ui/nothing.js 404 3
            // ms" ms points at the space before "ms", the inner rfind at the space before "3", and
            // "GET /ui/nothing.js 404" remains.
            access.push_back(line.substr(0, line.rfind(' ', ms - 1)));
        }
    }
    // A line is written once its answer went out, so lines of requests
    // that follow one another closely may swap places.
    std::sort(access.begin(), access.end());
    std::vector<std::string> kExpected = {
        "qarn-webapi: access POST QARN.Core.VizoVuvo.FTP.SFTP 1 set 200 success",
        "qarn-webapi: access POST QARN.Core.VizoVuvo.FTP.SFTP 1 set 200 error 1901",
        "qarn-webapi: access GET QARN.Core.VizoVuvo.FTP.SFTP 1 get 200 success",
        "qarn-webapi: access GET /api 401 host 4010",
        "qarn-webapi: access GET /ui/nothing.js 404",
    };
    // Both lists are sorted alike, so the comparison ignores the order but still fails on a
    // missing, extra or doubled line.
    std::sort(kExpected.begin(), kExpected.end());
    EXPECT_EQ(access, kExpected) << log;
    EXPECT_EQ(log.find(server.token), std::string::npos);
    EXPECT_EQ(log.find("13579"), std::string::npos);
    // The module's own log lines are mirrored, with the request it refused.
    EXPECT_NE(log.find("sftp:60 Invalid port value of input."), std::string::npos) << log;
}

}  // namespace
