// Revisions: every read answers with an ETag, every write takes If-Match
// and is refused (412, host code 4120) without being called when the
// settings changed since the revision it names, through HTTP and exec.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "tests/support/serve.h"

namespace {

// Each row pairs a write with the read whose answer it changes, and the ServeRevision tests run
// once per row. They read a revision, write with it or with another one, and read again, first
// over HTTP and then through exec. The call journal shows what ran: a refused write must leave the
// same journal as a single read, so each step has to empty the journal before the next one. The
// two fixtures further down take no rows; they cover malformed tags, failing reads and the status
// route.
struct WriteRow {
    const char *api;
    int version;
    const char *write;
    const char *read;
    const char *change;  // parameters that change what the read answers
};

// The parameters must differ from the settings that the device starts with. Otherwise the revision
// after the write would equal the one before, and the tests that expect a new one would fail.
const WriteRow kWrites[] = {
    {kFtpApi, 1, "set", "get", R"({"enable_ftp":true,"enable_ftps":false,"timeout":120,"enable_utf8":false})"},
    {kFtpApi, 2, "set", "get", R"({"enable_ftp":true,"enable_ftps":true,"use_utf8":true,"maxuploadrate":300})"},
    {kFtpApi, 3, "set", "get", R"({"enable_ftp":true,"enable_ftps":false,"utf8_mode":2,"timeout":700})"},
    {kSecurityApi, 1, "set", "get", R"({"anonymous":true,"user_chroot":true,"anonymous_chroot_share":"photo"})"},
    {kChrootApi, 2, "save", "load", R"({"rules":[{"type":"user","name":"alice","path":"/home"}]})"},
    {kSftpApi, 1, "set", "get", R"({"enable":true,"portnum":2222})"},
};

// It has the form of a real revision, so it is refused because it does not match (412) and not
// because it is malformed (400).
const char kStale[] = "\"00000000000000000000000000000000\"";

std::string PathOf(const WriteRow &row, const char *method)
{
    return std::string("/api/") + row.api + "/" + std::to_string(row.version) + "/" + method;
}

// Callers append --params, --if-match and --print-revision as they need them.
std::string ExecOf(const WriteRow &row, const char *method)
{
    return std::string("exec --api ") + row.api + " --version " + std::to_string(row.version) +
           " --method " + method;
}

// Wraps the text in single quotes for the shell, so the double quotes of JSON and of revisions
// arrive unchanged. A single quote closes the string, is escaped and opens it again: a'b becomes
// 'a'\''b'.
std::string Quoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string ReadText(const std::string &path)
{
    // A file that cannot be opened reads as empty text.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ExpectRevision(const std::string &tag)
{
    static const std::regex kTag("\"[0-9a-f]{32}\"");
    // The match covers the whole text, 34 characters with both quotes, so an empty header or a
    // weak tag with W/ in front fails.
    EXPECT_TRUE(std::regex_match(tag, kTag)) << "not a revision: " << tag;
}

// A server with a call journal that each step takes and empties.
class ServeRevision : public ServeTest, public ::testing::WithParamInterface<WriteRow> {
protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        journal = scratch + "/journal";
    }
    // Kept out of SetUp because the exec tests run the host directly and need no server.
    void StartJournaled(const std::string &environment = "")
    {
        StartServer({}, "QARN_SIM_JOURNAL=" + journal + " " + environment);
    }
    std::string TakeJournal()
    {
        std::string text = ReadText(journal);
        // Truncating fails when the file does not exist, so a step that left no journal at all is
        // reported here.
        EXPECT_EQ(truncate(journal.c_str(), 0), 0);
        return text;
    }
    HttpReply Write(const WriteRow &row, const std::string &ifMatch)
    {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty string means no If-Match field at all, not a field with an empty value.
        if (!ifMatch.empty()) {
            headers.push_back({"If-Match", ifMatch});
        }
        return Send("POST", PathOf(row, row.write), row.change, headers);
    }
    // Asserts that a write was refused as stale: nothing but the read ran
    // and no file changed.
    void ExpectRefusedAsChanged(const HttpReply &reply, const std::string &readJournal,
                                const std::map<std::string, std::string> &files)
    {
        EXPECT_EQ(reply.status, 412) << reply.body;
        Json::Value answer = ParseJson(reply.body);
        EXPECT_EQ(answer["error"]["code"].asInt(), 4120);
        EXPECT_NE(answer["error"]["message"].asString().find("changed"), std::string::npos);
        // The refusal does not hand out the current revision; a client has to read again to get
        // it.
        EXPECT_EQ(reply.Header("ETag"), "");
        // The check itself reads the settings once, so the journal must equal that of one read.
        // Taking it also clears it for the next step.
        EXPECT_EQ(TakeJournal(), readJournal) << "the write was called";
        EXPECT_EQ(FileSnapshot(root), files) << "a refused write changed a file";
    }

    std::string journal;
};

TEST_P(ServeRevision, WritesOnlyAtTheRevisionTheyName)
{
    const WriteRow &row = GetParam();
    StartJournaled();
    HttpReply read = Get(PathOf(row, row.read));
    ASSERT_EQ(read.status, 200);
    const std::string before = read.Header("ETag");
    ExpectRevision(before);
    // Holds the platform calls of exactly one read, the measure for the refused writes below.
    const std::string readJournal = TakeJournal();
    // The same state reads as the same revision.
    EXPECT_EQ(Post(PathOf(row, row.read), "").Header("ETag"), before);
    // Drops the calls of the second read, or they would be counted with the first refused write.
    TakeJournal();
    const std::map<std::string, std::string> files = FileSnapshot(root);

    // A revision that is not the current one, also the current one as a
    // weak tag (If-Match compares strongly).
    ExpectRefusedAsChanged(Write(row, kStale), readJournal, files);
    // The revision carries its own quotes, so putting W/ in front gives a well-formed weak tag.
    ExpectRefusedAsChanged(Write(row, "W/" + before), readJournal, files);

    // One matching tag in a list is enough; the answer names the new state.
    HttpReply written = Write(row, std::string(kStale) + ", " + before);
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(ParseJson(written.body)["success"].asBool(), true) << written.body;
    const std::string after = written.Header("ETag");
    ExpectRevision(after);
    EXPECT_NE(after, before);
    // Clears the calls of the write, so the journal taken after the next read holds that read
    // alone.
    TakeJournal();
    HttpReply reread = Get(PathOf(row, row.read));
    EXPECT_EQ(reread.Header("ETag"), after);
    // Taken anew because the read now runs on changed settings and its calls need not be the same
    // as before.
    const std::string changedReadJournal = TakeJournal();

    // A second client still holding the old revision is refused.
    ExpectRefusedAsChanged(Write(row, before), changedReadJournal, FileSnapshot(root));

    // "*" holds for any state; without If-Match the write runs as before.
    HttpReply any = Write(row, "*");
    EXPECT_EQ(any.status, 200);
    // The same parameters were written again and the revision stayed the same: it follows the
    // settings, not the number of writes.
    EXPECT_EQ(any.Header("ETag"), after);
    HttpReply plain = Write(row, "");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, written.body);
    EXPECT_EQ(plain.Header("ETag"), after);
}

TEST_P(ServeRevision, ExecTakesAndPrintsRevisions)
{
    const WriteRow &row = GetParam();
    HostRun read = RunHost(ExecOf(row, row.read));
    ASSERT_EQ(read.status, 0) << read.err;
    // Without the flag exec prints its one line.
    EXPECT_EQ(std::count(read.out.begin(), read.out.end(), '\n'), 1);
    HostRun tagged = RunHost(ExecOf(row, row.read) + " --print-revision");
    ASSERT_EQ(tagged.status, 0);
    // The flag must leave the normal output as it is and add to its end, so the revision is what
    // follows the plain output.
    ASSERT_EQ(tagged.out.rfind(read.out, 0), 0u);
    std::string before = tagged.out.substr(read.out.size());
    ASSERT_FALSE(before.empty());
    // Removes the newline that ends the revision. The check above is needed because pop_back on an
    // empty string is undefined.
    before.pop_back();
    ExpectRevision(before);

    const std::string journalFile = scratch + "/exec-journal";
    const std::map<std::string, std::string> files = FileSnapshot(root);
    // The host inherits this variable. It is set after the two reads above, so their calls stay
    // out of the journal.
    setenv("QARN_SIM_JOURNAL", journalFile.c_str(), 1);
    RunHost(ExecOf(row, row.read));
    const std::string readJournal = ReadText(journalFile);
    // The read's calls are saved by now; the journal has to be empty for the write that follows.
    ASSERT_EQ(truncate(journalFile.c_str(), 0), 0);
    HostRun stale = RunHost(ExecOf(row, row.write) + " --params " + Quoted(row.change) +
                            " --if-match " + Quoted(kStale));
    const std::string staleJournal = ReadText(journalFile);
    // The environment belongs to the whole test process, so later runs of the host would go on
    // writing to this journal.
    unsetenv("QARN_SIM_JOURNAL");
    // Exec tells a stale revision (4) from a malformed one (2) by its exit status.
    EXPECT_EQ(stale.status, 4) << stale.err;
    EXPECT_EQ(ParseJson(stale.out)["error"]["code"].asInt(), 4120);
    EXPECT_EQ(staleJournal, readJournal) << "the write was called";
    EXPECT_EQ(FileSnapshot(root), files);

    // The revision without its quotes, as a shell passes it most easily.
    std::string bare = before.substr(1, before.size() - 2);
    // The 34 characters of the revision are cut to its 32 hex digits, which need no quoting in a
    // shell.
    HostRun written = RunHost(ExecOf(row, row.write) + " --params " + Quoted(row.change) +
                              " --if-match " + bare + " --print-revision");
    ASSERT_EQ(written.status, 0) << written.err;
    // The first newline separates the JSON answer from the revision printed after it.
    size_t newline = written.out.find('\n');
    EXPECT_EQ(written.out.substr(0, newline), R"({"success":true,"data":null})");
    std::string after = written.out.substr(newline + 1);
    ASSERT_FALSE(after.empty());
    after.pop_back();
    EXPECT_NE(after, before);
    HostRun reread = RunHost(ExecOf(row, row.read) + " --print-revision");
    // The newline was removed from the expected revision above, so it is added again to match the
    // line as printed.
    EXPECT_EQ(reread.out.substr(reread.out.find('\n') + 1), after + "\n");
}

TEST_P(ServeRevision, ExecPrintsTheRevisionAfterAWriteOnlyForPrintRevision)
{
    const WriteRow &row = GetParam();
    const std::string journalFile = scratch + "/exec-journal";
    // Both writes start from the same device.
    const std::string kept = scratch + "/device-before";
    // The copy is made before the first write and keeps modes and times. The target does not exist
    // yet, so it becomes the copy of the device itself.
    ASSERT_EQ(system(("cp -a " + Quoted(root) + " " + Quoted(kept)).c_str()), 0);
    setenv("QARN_SIM_JOURNAL", journalFile.c_str(), 1);
    HostRun tagged = RunHost(ExecOf(row, row.write) + " --params " + Quoted(row.change) +
                             " --print-revision");
    const std::string taggedJournal = ReadText(journalFile);
    ASSERT_EQ(truncate(journalFile.c_str(), 0), 0);
    // The old tree has to go first: cp -a into an existing directory would put the copy inside it
    // and leave the changed files in place.
    ASSERT_EQ(system(("rm -rf " + Quoted(root) + " && cp -a " + Quoted(kept) + " " + Quoted(root))
                         .c_str()),
              0);
    HostRun plain = RunHost(ExecOf(row, row.write) + " --params " + Quoted(row.change));
    const std::string plainJournal = ReadText(journalFile);
    ASSERT_EQ(truncate(journalFile.c_str(), 0), 0);
    // This read sees the device as the second write left it. Both writes began from the same
    // files, so its revision must also be the one that the first write printed.
    HostRun read = RunHost(ExecOf(row, row.read) + " --print-revision");
    const std::string readJournal = ReadText(journalFile);
    unsetenv("QARN_SIM_JOURNAL");
    // The exit statuses are checked after the variable is cleared, since a failed ASSERT leaves
    // the test at once.
    ASSERT_EQ(tagged.status, 0) << tagged.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1) << plain.out;
    // With an empty journal the comparison of the endings below would hold for any write.
    ASSERT_FALSE(readJournal.empty());
    // The write's own calls, then the read's once, with the flag or without
    // it: the change log takes the values after the write from that read.
    EXPECT_EQ(taggedJournal, plainJournal);
    // Guards the subtraction below: the sizes are unsigned, so a shorter journal would wrap around
    // to a huge position.
    ASSERT_GE(plainJournal.size(), readJournal.size());
    EXPECT_EQ(plainJournal.substr(plainJournal.size() - readJournal.size()), readJournal);
    // What the write printed is what the next read answers.
    EXPECT_EQ(tagged.out.substr(tagged.out.find('\n') + 1),
              read.out.substr(read.out.find('\n') + 1));
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, ServeRevision, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteRow> &info) {
                             // The first 19 characters are the prefix "QARN.Core.VizoVuvo.", so
                             // QARN.Core.VizoVuvo.FTP.SFTP with version 1 ends up as FTP_SFTP1.
                             // The version keeps the three rows of one API apart, as test names
                             // must be unique.
                             std::string name = std::string(info.param.api).substr(19) +
                                                std::to_string(info.param.version);
                             for (char &c : name) {
                                 // Googletest takes letters, digits and underscores in these
                                 // names. The cast is needed because isalnum is undefined for
                                 // negative values.
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

class ServeRevisionEdges : public ServeTest {};

TEST_F(ServeRevisionEdges, RefusesAnIfMatchThatIsNoListOfTags)
{
    StartServer();
    const std::map<std::string, std::string> files = FileSnapshot(root);
    // In order: no quotes, an unclosed quote, a weak prefix without a tag, two tags without a
    // comma, a star beside a tag, and a good tag followed by a bare word.
    const char *kValues[] = {"abc", "\"abc", "W/", "\"a\" \"b\"", "*, \"a\"", "\"a\",x"};
    for (const char *value : kValues) {
        SCOPED_TRACE(value);
        HttpReply reply = Send("POST", "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set",
                               R"({"enable":true,"portnum":2222})", {{"If-Match", value}});
        EXPECT_EQ(reply.status, 400) << reply.body;
        // The parameters are valid, so the code must come from the header; it differs from 4120,
        // the code for a stale revision.
        EXPECT_EQ(ParseJson(reply.body)["error"]["code"].asInt(), 4006);
    }
    EXPECT_EQ(FileSnapshot(root), files);
    // Exec accepts bare digits as a revision, but two tags without a comma are a usage error that
    // names the option.
    HostRun exec = RunHost("exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 --method set "
                           "--params '{\"enable\":true}' --if-match '\"a\" \"b\"'");
    EXPECT_EQ(exec.status, 2);
    EXPECT_NE(exec.err.find("--if-match"), std::string::npos) << exec.err;
}

TEST_F(ServeRevisionEdges, AReadThatFailsDuringTheCheckAnswersAsThatReadAndWritesNothing)
{
    // The variable names the platform call that fails. If-Match "*" holds for any state, so the
    // failed read is what stops the write.
    StartServer({}, "QARN_SIM_FAIL=QARNSFTPConfigGet");
    const std::map<std::string, std::string> files = FileSnapshot(root);
    HttpReply reply = Send("POST", "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set",
                           R"({"enable":true,"portnum":2222})", {{"If-Match", "*"}});
    // An error of the module comes with HTTP status 200 and its code in the body, unlike the
    // refusals of the host.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"success":false,"error":{"code":1902}})");
    EXPECT_EQ(reply.Header("ETag"), "");
    EXPECT_EQ(FileSnapshot(root), files);
}

TEST_F(ServeRevisionEdges, AFailedReadOrWriteCarriesNoRevision)
{
    StartServer({}, "QARN_SIM_FAIL=QARNFTPShareEnum");
    HttpReply list = Get("/api/QARN.Core.VizoVuvo.FTP.Security/1/list_ftp_share");
    EXPECT_EQ(list.body, R"({"success":false,"error":{"code":1902}})");
    EXPECT_EQ(list.Header("ETag"), "");
    // Port 0 is refused by the module, so no write succeeded and there is no new state to name.
    HttpReply refused = Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set", R"({"enable":true,"portnum":0})");
    EXPECT_EQ(ParseJson(refused.body)["error"]["code"].asInt(), 1901);
    EXPECT_EQ(refused.Header("ETag"), "");
    // The share listing reads again once the fault has passed.
    ExpectRevision(Get("/api/QARN.Core.VizoVuvo.FTP.Security/1/list_ftp_share").Header("ETag"));
}

TEST_F(ServeRevisionEdges, AReadWithIfMatchAnswersOnlyAtThatRevision)
{
    StartServer();
    const std::string path = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
    std::string current = Get(path).Header("ETag");
    // The condition works on reads as well: the current revision gives the normal answer, another
    // one the same 412 as for a write.
    EXPECT_EQ(Send("GET", path, "", {{"If-Match", current}}).status, 200);
    HttpReply stale = Send("GET", path, "", {{"If-Match", kStale}});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(ParseJson(stale.body)["error"]["code"].asInt(), 4120);
}

class ServeStatus : public ServeTest {};

TEST_F(ServeStatus, AnswersTheStoredStateOfEachServiceAndFollowsChanges)
{
    StartServer();
    HttpReply status = Get("/api/status");
    ASSERT_EQ(status.status, 200) << status.body;
    // The whole text is compared, so the order of the services and their states on a fresh device
    // are fixed here too.
    EXPECT_EQ(status.body,
              R"({"success":true,"data":{"live":false,"services":{)"
              R"("ftpd":{"enabled":true,"paused":false,"running":true},)"
              R"("ftpd-pure":{"enabled":true,"paused":false,"running":true},)"
              R"("ftpd-ssl":{"enabled":false,"paused":false,"running":false},)"
              R"("sftp":{"enabled":false,"paused":false,"running":false}}}})");

    Post("/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set", R"({"enable":true,"portnum":2222})");
    Json::Value sftp = ParseJson(Get("/api/status").body)["data"]["services"]["sftp"];
    EXPECT_TRUE(sftp["enabled"].asBool());
    EXPECT_TRUE(sftp["running"].asBool());

    // A paused service is stored as running but does not run.
    SetStoreValue("/etc/services.conf", "sftp.paused", "1");
    // The store was changed directly while the server ran, so the answer must come from the file
    // and not from a state kept since the start.
    sftp = ParseJson(Get("/api/status").body)["data"]["services"]["sftp"];
    EXPECT_TRUE(sftp["paused"].asBool());
    EXPECT_FALSE(sftp["running"].asBool());

    EXPECT_EQ(Send("GET", "/api/status", "", {}, false).status, 401);
    EXPECT_TRUE(ParseJson(Get("/api/openapi.json").body)["paths"].isMember("/api/status"));
}

TEST_F(ServeStatus, SaysSoWhenTheServiceStatesCannotBeRead)
{
    StartServer();
    // The file exists but does not parse. The server must report that as an error and not show the
    // services as switched off.
    WriteDeviceFile("/etc/services.conf", "not a store\n");
    HttpReply status = Get("/api/status");
    EXPECT_EQ(status.status, 500);
    EXPECT_EQ(ParseJson(status.body)["error"]["code"].asInt(), 5002);
}

}  // namespace
