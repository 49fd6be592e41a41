// The HTTP host answers every row of the API table as exec does, through
// POST with a JSON body and through GET with query fields.
#include "tests/support/serve.h"

namespace {

// `params` is JSON text that the test sends in three forms: as a quoted argument to exec, as the
// POST body, and split into query fields for GET.
struct RowCase {
    const char *api;
    int version;
    const char *method;
    const char *params;
};

// The rows run in order against one root, so later rows see what earlier ones stored. Each row
// also runs three times, so a set has to give the same answer when repeated. The refused ports 0
// and 5000 come after 2222 and must leave it stored.
const RowCase kRows[] = {
    {kFtpApi, 1, "get", "{}"},
    {kFtpApi, 1, "set", R"({"enable_ftp":true,"enable_ftps":false,"timeout":120,"enable_utf8":false})"},
    {kFtpApi, 2, "get", "{}"},
    {kFtpApi, 2, "set", R"({"enable_ftp":true,"enable_ftps":true,"use_utf8":true,"maxuploadrate":300})"},
    {kFtpApi, 3, "get", "{}"},
    {kFtpApi, 3, "set", R"({"enable_ftp":true,"enable_ftps":false,"utf8_mode":2,"ext_ip":"10.0.0.9"})"},
    {kSecurityApi, 1, "get", "{}"},
    {kSecurityApi, 1, "set", R"({"anonymous":true,"user_chroot":true,"anonymous_chroot_share":"photo"})"},
    {kSecurityApi, 1, "list_ftp_share", "{}"},
    {kChrootApi, 2, "load", "{}"},
    {kChrootApi, 2, "save", R"({"rules":[{"type":"user","name":"alice","path":"/home"},{"type":"group","name":"users","path":"/volume1/public"}]})"},
    {kSftpApi, 1, "get", "{}"},
    {kSftpApi, 1, "set", R"({"enable":true,"portnum":2222})"},
    // Module errors pass through as HTTP 200 with the module's code.
    {kSftpApi, 1, "set", R"({"enable":true,"portnum":0})"},
    {kSftpApi, 1, "set", R"({"enable":true,"portnum":5000})"},
    {kFtpApi, 3, "set", R"({"enable_ftp":true})"},
    {kSecurityApi, 1, "set", R"({"anonymous_chroot_share":"nosuchshare"})"},
};

// Builds the command line for one row, with the JSON in single quotes so that a shell leaves its
// double quotes and braces alone.
std::string ExecArguments(const RowCase &row)
{
    std::string params = row.params;
    std::string quoted;
    for (char c : params) {
        // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
        // escaped quote and opens the string again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return "exec --api " + std::string(row.api) + " --version " + std::to_string(row.version) +
           " --method " + row.method + " --params '" + quoted + "'";
}

class ServeApi : public ServeTest {};

TEST_F(ServeApi, EveryRowAnswersThroughPostAndGetAsExecDoes)
{
    StartServer();
    for (const RowCase &row : kRows) {
        std::string path = std::string("/api/") + row.api + "/" + std::to_string(row.version) +
                           "/" + row.method;
        SCOPED_TRACE(path + " " + row.params);
        // exec runs first and its answer is what both HTTP answers are compared with, so the table
        // needs no expected texts of its own.
        HostRun exec = RunHost(ExecArguments(row));
        // The table includes rows that the module refuses, so status 1 is accepted besides 0;
        // another status means there is no answer to compare.
        ASSERT_TRUE(exec.status == 0 || exec.status == 1) << exec.err;
        // Keeps the first line without its newline, since the HTTP body is compared byte for byte
        // and has none.
        std::string expected = exec.out.substr(0, exec.out.find('\n'));

        HttpReply post = Post(path, row.params);
        EXPECT_EQ(post.status, 200);
        EXPECT_EQ(post.body, expected);
        EXPECT_EQ(post.Header("Content-Type"), "application/json");
        EXPECT_EQ(post.Header("Cache-Control"), "no-store");

        // GET runs the method just as POST does, so for a set row this writes the settings once
        // more.
        HttpReply get = Get(path, QueryOf(row.params));
        EXPECT_EQ(get.status, 200);
        EXPECT_EQ(get.body, expected);
    }
    // What the sets stored is what a later get reads.
    EXPECT_EQ(Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get", "").body,
              R"({"success":true,"data":{"enable":true,"portnum":2222}})");
    // Looks in the store file itself, so the check does not rest on the API's own reading of it.
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "2222");
}

TEST_F(ServeApi, QueryValuesThatAreNotJsonAreStrings)
{
    StartServer();
    // "photo" unquoted is not JSON, so it is the string "photo"; "true" is
    // the boolean.
    HttpReply set = Get("/api/QARN.Core.VizoVuvo.FTP.Security/1/set",
                        {{"anonymous_chroot_share", "photo"}, {"anonymous", "true"}});
    EXPECT_EQ(set.body, R"({"success":true,"data":null})");
    // Reads the settings back to show which type each query value was taken as, which the answer
    // to the set does not tell.
    HttpReply get = Get("/api/QARN.Core.VizoVuvo.FTP.Security/1/get");
    Json::Value data = ParseJson(get.body)["data"];
    EXPECT_EQ(data["anonymous_chroot_share"].asString(), "photo");
    EXPECT_TRUE(data["anonymous"].asBool());
    // A quoted number stays a string, which the module refuses by type.
    EXPECT_EQ(Get("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set", {{"enable", "true"}, {"portnum", "\"22\""}}).body,
              R"({"success":false,"error":{"code":1901}})");
}

TEST_F(ServeApi, ListsTheModuleTableAndServesItsDescription)
{
    StartServer();
    HttpReply list = Get("/api");
    ASSERT_EQ(list.status, 200);
    Json::Value answer = ParseJson(list.body);
    EXPECT_TRUE(answer["success"].asBool());
    // Stops here if the count differs, since the entries at fixed positions are read next. Adding
    // a row to the module table means changing this number.
    ASSERT_EQ(answer["data"].size(), 13u);
    // Pins the order of the table as well as the form of an entry; the keys come out in
    // alphabetical order.
    EXPECT_EQ(JsonText(answer["data"][0]), R"({"api":"QARN.Core.VizoVuvo.FTP","method":"get","version":1})");
    EXPECT_EQ(JsonText(answer["data"][10]),
              R"({"api":"QARN.Core.VizoVuvo.FTP.ChrootUser","method":"save","version":2})");

    HttpReply document = Get("/api/openapi.json");
    ASSERT_EQ(document.status, 200);
    Json::Value openapi = ParseJson(document.body);
    EXPECT_EQ(openapi["openapi"].asString(), "3.1.0");
    // Every row of the table is described.
    for (const Json::Value &row : answer["data"]) {
        std::string path = "/api/" + row["api"].asString() + "/" +
                           std::to_string(row["version"].asInt()) + "/" + row["method"].asString();
        // Checks one direction only: a path in the description that has no row in the table would
        // not fail here.
        EXPECT_TRUE(openapi["paths"].isMember(path)) << path;
    }
}

}  // namespace
