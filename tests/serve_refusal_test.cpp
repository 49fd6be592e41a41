// Requests that never reach the module: no or a wrong token, bad
// parameters, unknown routes, other HTTP methods and bodies over the cap.
// Each gets its HTTP status and host code, and no platform call is made and
// no file of the device changes.
#include <fstream>
#include <sstream>

#include "tests/support/serve.h"

namespace {

// Requests go to a server that is started with a call journal. The journal and a snapshot of the
// device's files are the state that the checks share: ExpectRefused reads the reply, then wants
// the journal still empty and the files as they were after the start. The journal is not emptied
// between cases, so a request that made a platform call would fail the later checks of its test
// too. For that reason the tests send a request that succeeds after their last ExpectRefused.
const char kSftpSet[] = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set";
const char kChrootSave[] = "/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save";

// The object counts as one level and the arrays make up the rest: Nested(3) gives {"enable":[[]]}.
// The depth must be at least 1, since a negative count turns into a huge string length.
std::string Nested(int depth)
{
    return "{\"enable\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

class ServeRefusal : public ServeTest {
protected:
    void SetUp() override
    {
        // The lines below use scratch and root of the base fixture, so its set-up comes first.
        ServeTest::SetUp();
        journal = scratch + "/journal";
        StartServer({}, "QARN_SIM_JOURNAL=" + journal);
        // Taken after the start, so files that the server makes while starting belong to the
        // baseline and do not count as a change.
        before = FileSnapshot(root);
    }

    std::string JournalText() const
    {
        // A journal that does not exist yet reads as empty text, which means no platform call so
        // far.
        std::ifstream in(journal);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void ExpectRefused(const HttpReply &reply, int status, int code)
    {
        EXPECT_EQ(reply.status, status) << reply.body;
        Json::Value answer = ParseJson(reply.body);
        EXPECT_FALSE(answer["success"].asBool());
        // The status alone does not tell the reason: 400 goes with 4000, 4001, 4002 and 4003 in
        // these tests.
        EXPECT_EQ(answer["error"]["code"].asInt(), code);
        EXPECT_FALSE(answer["error"]["message"].asString().empty());
        EXPECT_EQ(JournalText(), "") << "a refused request reached the platform";
        EXPECT_EQ(FileSnapshot(root), before) << "a refused request changed a file";
    }

    std::string journal;
    std::map<std::string, std::string> before;
};

TEST_F(ServeRefusal, EveryApiRouteNeedsTheToken)
{
    std::string wrong = server.token;
    // Swapping one character for a different one keeps the length, so this token is wrong by its
    // content alone.
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    const std::vector<std::pair<std::string, std::string>> kHeaders[] = {
        {},
        {{"Authorization", "Bearer " + wrong}},
        {{"Authorization", "Bearer " + server.token.substr(0, 63)}},
        {{"Authorization", "Bearer " + server.token + "0"}},
        {{"Authorization", "Basic " + server.token}},
        {{"Authorization", server.token}},
        {{"Authorization", "Bearer"}},
    };
    // With the token, PUT would get 405 and No.Such 404. All 42 pairs of header and route must get
    // 401, so the token is checked before route and method.
    const std::pair<const char *, std::string> kRoutes[] = {
        {"POST", kSftpSet}, {"GET", kSftpSet}, {"GET", "/api"}, {"GET", "/api/openapi.json"},
        {"PUT", kSftpSet},  {"GET", "/api/No.Such/1/get"},
    };
    for (const auto &headers : kHeaders) {
        for (const auto &route : kRoutes) {
            SCOPED_TRACE(std::string(route.first) + " " + route.second + " with " +
                         (headers.empty() ? "no header" : headers[0].second));
            HttpReply reply = Send(route.first, route.second, R"({"enable":true,"portnum":2222})",
                                   headers, false);
            ExpectRefused(reply, 401, 4010);
            EXPECT_EQ(reply.Header("WWW-Authenticate"), "Bearer");
        }
    }
    // The scheme's name is case-insensitive.
    EXPECT_EQ(Send("GET", "/api", "", {{"Authorization", "bearer " + server.token}}, false).status,
              200);
}

TEST_F(ServeRefusal, BadRequestsGetTheirHostCodes)
{
    // 4000 is a body that does not parse, which includes a repeated key and a lone blank. 4001 is
    // valid JSON that is no object, 4002 is nesting too deep, and 4003 is a version that is no
    // plain number.
    const struct {
        const char *method;
        std::string path;
        std::string body;
        int status;
        int code;
    } kCases[] = {
        {"POST", kSftpSet, "{", 400, 4000},
        {"POST", kSftpSet, "{\"enable\":true} trailing", 400, 4000},
        {"POST", kSftpSet, "{\"enable\":true,\"enable\":false}", 400, 4000},
        {"POST", kSftpSet, " ", 400, 4000},
        {"POST", kSftpSet, "[1]", 400, 4001},
        {"POST", kSftpSet, "\"text\"", 400, 4001},
        {"POST", kSftpSet, "null", 400, 4001},
        {"POST", kSftpSet, Nested(65), 400, 4002},
        {"POST", "/api/QARN.Core.VizoVuvo.FTP.SFTP/x/set", "{}", 400, 4003},
        {"POST", "/api/QARN.Core.VizoVuvo.FTP.SFTP/1.0/set", "{}", 400, 4003},
        {"GET", "/api/QARN.Core.VizoVuvo.FTP.SFTP/-1/get", "", 400, 4003},
        {"POST", "/api/No.Such.API/1/get", "{}", 404, 4040},
        {"POST", "/api/QARN.Core.VizoVuvo.FTP.SFTP/9/get", "{}", 404, 4040},
        {"GET", "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/nosuch", "", 404, 4040},
        {"GET", "/api/QARN.Core.VizoVuvo.FTP.SFTP", "", 404, 4040},
        {"GET", "/api/", "", 404, 4040},
        {"PUT", kSftpSet, "{}", 405, 4050},
        {"DELETE", kSftpSet, "", 405, 4050},
        {"PATCH", "/api", "{}", 405, 4050},
        {"HEAD", "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get", "", 405, 4050},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 80));
        HttpReply reply = Send(c.method, c.path, c.body, {});
        // An answer to HEAD has no body, so there is no host code to parse.
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(reply.status, c.status);
            continue;
        }
        ExpectRefused(reply, c.status, c.code);
    }
    // The nesting limit is 64 levels: 64 reaches the module, which refuses
    // the value by its type.
    EXPECT_EQ(Post(kSftpSet, Nested(64)).body, R"({"success":false,"error":{"code":1901}})");
}

TEST_F(ServeRefusal, BracketsAndEscapedQuotesInStringsDoNotCountAsNesting)
{
    // Within strings, brackets and escaped quotes are text: 64 real levels
    // reach the module, whatever the strings hold; 65 do not.
    const std::string kTricky = R"("\"[[[{{{\\\"]]]}}}\"")";
    std::string deepest = "{\"enable\":" + std::string(63, '[') + kTricky + std::string(63, ']') + "}";
    EXPECT_EQ(Post(kSftpSet, deepest).body, R"({"success":false,"error":{"code":1901}})");
    EXPECT_EQ(Post(kSftpSet, "{\"enable\":" + kTricky + ",\"x\":\"" + std::string(100, '[') + "\"}").body,
              R"({"success":false,"error":{"code":1901}})");
    std::string tooDeep = "{\"enable\":" + std::string(64, '[') + kTricky + std::string(64, ']') + "}";
    // The two writes above reached the module, and the host read the
    // settings before each of them for the change log: only what the
    // refused one does counts here.
    std::ofstream(journal, std::ios::trunc).close();
    ExpectRefused(Post(kSftpSet, tooDeep), 400, 4002);
}

TEST_F(ServeRefusal, TooDeepQueryValuesAreRefused)
{
    // The 65 arrays are over the limit by themselves, without an object around them.
    std::string deep = std::string(65, '[') + std::string(65, ']');
    ExpectRefused(Get(kSftpSet, {{"enable", deep}}), 400, 4002);
}

TEST_F(ServeRefusal, BodiesOverTheCapAreRefusedBeforeTheyAreRead)
{
    // Only the header arrives: the answer comes without waiting for a body.
    const struct {
        const char *path;
        size_t length;
    } kCases[] = {
        {kSftpSet, 1024 * 1024 + 1},
        {kChrootSave, 32 * 1024 * 1024 + 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.path);
        HttpReply reply = Raw("POST " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\n" +
                              "Authorization: Bearer " + server.token + "\r\n" +
                              "Content-Length: " + std::to_string(c.length) + "\r\n\r\n");
        ExpectRefused(reply, 413, 4130);
    }
    // A body sent in chunks, without a length, is cut off at the cap too.
    std::string chunk(64 * 1024, ' ');
    std::string request = "POST " + std::string(kSftpSet) + " HTTP/1.1\r\nHost: x\r\n" +
                          "Authorization: Bearer " + server.token + "\r\n" +
                          "Transfer-Encoding: chunked\r\n\r\n";
    // Hex 10000 is 65536 bytes: 16 chunks make exactly 1 MiB, and the 17th goes over it.
    for (int i = 0; i < 17; ++i) {
        request += "10000\r\n" + chunk + "\r\n";
    }
    // The closing chunk makes the request complete, so its size is the one reason to refuse it.
    request += "0\r\n\r\n";
    ExpectRefused(Raw(request), 413, 4130);
    // The chroot save takes more than 1 MiB.
    std::string rules = "{\"rules\":[";
    while (rules.size() < 1024 * 1024 + 100) {
        rules += "{\"type\":\"user\",\"name\":\"alice\",\"path\":\"/home\"},";
    }
    // The last character is the comma after the last rule. It becomes the end of the array, as
    // JSON allows no trailing comma.
    rules.back() = ']';
    rules += "}";
    EXPECT_EQ(Post(kChrootSave, rules).body, R"({"success":true,"data":null})");
}

}  // namespace
