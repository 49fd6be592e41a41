// The change log: one record per accepted write of each API, through HTTP
// and exec, with who sent it, the fields before and after and the
// revisions; writes refused by If-Match recorded as refused; after kill -9
// during many writes only whole records, and every answered success has one.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <json/reader.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/changes.h"
#include "host/revision.h"
#include "activity/system_log.h"
#include "tests/support/serve.h"

namespace {

struct WriteRow {
    const char *api;
    int version;
    const char *write;
    const char *read;
    const char *change;
    const char *field;  // one field the change sets
};

const WriteRow kWrites[] = {
    {kFtpApi, 1, "set", "get", R"({"enable_ftp":true,"enable_ftps":false,"timeout":120})", "timeout"},
    {kFtpApi, 2, "set", "get", R"({"enable_ftp":true,"enable_ftps":true,"maxuploadrate":300})", "maxuploadrate"},
    {kFtpApi, 3, "set", "get", R"({"enable_ftp":true,"enable_ftps":false,"timeout":700})", "timeout"},
    {kSecurityApi, 1, "set", "get", R"({"anonymous":true,"user_chroot":true})", "user_chroot"},
    {kChrootApi, 2, "save", "load", R"({"rules":[{"type":"user","name":"alice","path":"/home"}]})", "rules"},
    {kSftpApi, 1, "set", "get", R"({"enable":true,"portnum":2222})", "portnum"},
};

std::string PathOf(const WriteRow &row, const char *method)
{
    return std::string("/api/") + row.api + "/" + std::to_string(row.version) + "/" + method;
}

class ServeChanges : public ServeTest, public ::testing::WithParamInterface<WriteRow> {
protected:
    std::vector<Json::Value> Records()
    {
        std::ifstream in(root + "/run/changes.log");
        std::vector<Json::Value> records;
        std::string line;
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        while (std::getline(in, line)) {
            Json::Value value;
            std::string errors;
            EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors) &&
                        value.isObject())
                << "not a whole record: " << line;
            records.push_back(value);
        }
        return records;
    }
};

// The change entry of `field`, null when there is none.
Json::Value ChangeOf(const Json::Value &record, const std::string &field)
{
    for (const Json::Value &change : record["changes"]) {
        if (change["field"].asString() == field) {
            return change;
        }
    }
    return Json::Value();
}

TEST_P(ServeChanges, EachWriteHasOneRecordWithItsFieldsBeforeAndAfter)
{
    const WriteRow &row = GetParam();
    StartServer();
    HttpReply read = Get(PathOf(row, row.read));
    ASSERT_EQ(read.status, 200);
    Json::Value before = ParseJson(read.body)["data"];
    HttpReply written = Send("POST", PathOf(row, row.write), row.change,
                             {{"User-Agent", "change-test/1"}});
    ASSERT_EQ(written.status, 200) << written.body;
    Json::Value after = ParseJson(Get(PathOf(row, row.read)).body)["data"];

    std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), 1u);
    const Json::Value &record = records[0];
    EXPECT_EQ(record["via"].asString(), "http");
    EXPECT_EQ(record["address"].asString(), "127.0.0.1");
    EXPECT_EQ(record["user_agent"].asString(), "change-test/1");
    EXPECT_EQ(record["api"].asString(), row.api);
    EXPECT_EQ(record["version"].asInt(), row.version);
    EXPECT_EQ(record["method"].asString(), row.write);
    EXPECT_EQ(record["result"].asString(), "ok");
    EXPECT_EQ(record["revision_before"].asString(), read.Header("ETag"));
    EXPECT_EQ(record["revision_after"].asString(), written.Header("ETag"));
    Json::Value change = ChangeOf(record, row.field);
    ASSERT_FALSE(change.isNull()) << record.toStyledString();
    if (after[row.field].isArray()) {
        EXPECT_EQ(change["added"].size(), 1u) << record.toStyledString();
        EXPECT_EQ(change["removed"].size(), before[row.field].size());
    } else {
        EXPECT_EQ(change["before"], before[row.field]);
        EXPECT_EQ(change["after"], after[row.field]);
    }
    // Only fields that changed are named.
    for (const Json::Value &entry : record["changes"]) {
        std::string name = entry["field"].asString();
        EXPECT_NE(before[name], after[name]) << name;
    }

    // The same write again through exec: a record of its own, from exec,
    // with the state the server's write left as its before.
    HostRun exec = RunHost(std::string("exec --api ") + row.api + " --version " +
                           std::to_string(row.version) + " --method " + row.write +
                           " --params '{}'");
    records = Records();
    if (exec.status == 0) {
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1]["via"].asString(), "exec");
        EXPECT_EQ(records[1]["revision_before"].asString(), written.Header("ETag"));
    } else {
        EXPECT_EQ(records.size(), 1u) << "a refused write was recorded as a change";
    }
}

TEST_P(ServeChanges, AWriteRefusedByIfMatchIsRecordedAsRefused)
{
    const WriteRow &row = GetParam();
    StartServer();
    HttpReply refused = Send("POST", PathOf(row, row.write), row.change,
                             {{"If-Match", "\"00000000000000000000000000000000\""}});
    ASSERT_EQ(refused.status, 412);
    std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"].asString(), "refused");
    EXPECT_EQ(records[0]["changes"].size(), 0u);
    EXPECT_EQ(records[0]["revision_before"], records[0]["revision_after"]);
}

// A write that no read of this host came before (a fresh root's first
// write, here after an exec read whose kept state is gone) still names the
// values before it: the host reads them under the write's own lock.
TEST_P(ServeChanges, AFirstWriteNamesTheValuesBeforeIt)
{
    const WriteRow &row = GetParam();
    HostRun read = RunHost(std::string("exec --api ") + row.api + " --version " +
                           std::to_string(row.version) + " --method " + row.read);
    ASSERT_EQ(read.status, 0) << read.err;
    const Json::Value before = ParseJson(read.out)["data"];
    ASSERT_TRUE(before.isObject()) << read.out;
    unlink((root + "/run/changes.state").c_str());
    StartServer();
    HttpReply written = Post(PathOf(row, row.write), row.change);
    ASSERT_EQ(written.status, 200) << written.body;

    std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), 1u);
    const Json::Value &record = records[0];
    EXPECT_FALSE(record.isMember("before_known")) << record.toStyledString();
    EXPECT_EQ(record["revision_before"].asString(), RevisionOf(JsonText(before)));
    ASSERT_FALSE(ChangeOf(record, row.field).isNull()) << record.toStyledString();
    for (const Json::Value &change : record["changes"]) {
        const Json::Value &old = before[change["field"].asString()];
        if (change.isMember("removed")) {
            for (const Json::Value &item : change["removed"]) {
                EXPECT_NE(std::find(old.begin(), old.end(), item), old.end()) << JsonText(item);
            }
        } else {
            EXPECT_EQ(change["before"], old) << record.toStyledString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, ServeChanges, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteRow> &info) {
                             std::string name = std::string(info.param.api) +
                                                std::to_string(info.param.version);
                             for (char &c : name) {
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name.substr(name.find("FTP"));
                         });

// What a write names as the state before it, when its own read came
// earlier: a read keeps what it saw while no store changed since, and a
// read after another store changed takes that state up again.
class ServeChangesBefore : public ServeChanges {
protected:
    const std::string sftpGet = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/get";
    const std::string sftpSet = "/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set";
};

using ServeChanges5003 = ServeChangesBefore;

TEST_F(ServeChangesBefore, AReadAfterAnotherStoreChangedIsTheWritesBefore)
{
    StartServer();
    ASSERT_EQ(Get(sftpGet).status, 200);
    ASSERT_EQ(Post("/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save",
                   R"({"rules":[{"type":"user","name":"alice","path":"/home"}]})")
                  .status,
              200);
    HttpReply read = Get(sftpGet);  // the same settings, other stores changed
    ASSERT_EQ(read.status, 200);
    ASSERT_EQ(Post(sftpSet, R"({"enable":true,"portnum":2222})").status, 200);

    std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), 2u);
    const Json::Value &record = records[1];
    EXPECT_FALSE(record.isMember("before_known")) << record.toStyledString();
    EXPECT_EQ(record["revision_before"].asString(), read.Header("ETag"));
    EXPECT_EQ(ChangeOf(record, "portnum")["before"].asInt(), 22) << record.toStyledString();
}

TEST_F(ServeChangesBefore, AStoreEditedInPlaceIsNeverNamedWithItsOldValues)
{
    StartServer();
    ASSERT_EQ(Get(sftpGet).status, 200);
    // Rewritten in place (same file, no rename), as some editors do.
    {
        std::ofstream store(root + "/etc/sftp.conf", std::ios::trunc);
        store << "portnum=\"2200\"\nmax_sessions=\"10\"\nhost_key_type=\"ed25519\"\n"
                 "idle_timeout=\"300\"\n";
    }
    HttpReply read = Get(sftpGet);
    ASSERT_EQ(read.status, 200);
    ASSERT_EQ(ParseJson(read.body)["data"]["portnum"].asInt(), 2200);
    ASSERT_EQ(Post(sftpSet, R"({"enable":true,"portnum":2222})").status, 200);

    std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), 1u);
    const Json::Value &record = records[0];
    // Either the state before is known as it was, or it is said to be unknown.
    if (record.isMember("before_known")) {
        EXPECT_FALSE(record["before_known"].asBool());
        EXPECT_TRUE(ChangeOf(record, "portnum")["before"].isNull()) << record.toStyledString();
    } else {
        EXPECT_EQ(ChangeOf(record, "portnum")["before"].asInt(), 2200) << record.toStyledString();
        EXPECT_EQ(record["revision_before"].asString(), read.Header("ETag"));
    }
}

// A store replaced from outside after the host's last read (as an editor
// or a restore does: a new file renamed over the old one): the next write
// names what the store held then, not the values the host saw before.
TEST_F(ServeChangesBefore, AWriteAfterAnOutsideChangeNamesWhatTheStoreHeld)
{
    StartServer();
    HttpReply seen = Get(sftpGet);
    ASSERT_EQ(seen.status, 200);
    ASSERT_EQ(ParseJson(seen.body)["data"]["portnum"].asInt(), 22);
    const std::string store = root + "/etc/sftp.conf";
    {
        std::ofstream replaced(store + ".new", std::ios::trunc);
        replaced << "portnum=\"2200\"\nmax_sessions=\"10\"\nhost_key_type=\"ed25519\"\n"
                    "idle_timeout=\"300\"\n";
    }
    ASSERT_EQ(rename((store + ".new").c_str(), store.c_str()), 0);
    ASSERT_EQ(Post(sftpSet, R"({"enable":true,"portnum":2222})").status, 200);

    std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), 1u);
    const Json::Value &record = records[0];
    EXPECT_FALSE(record.isMember("before_known")) << record.toStyledString();
    EXPECT_EQ(ChangeOf(record, "portnum")["before"].asInt(), 2200) << record.toStyledString();
    EXPECT_EQ(ChangeOf(record, "portnum")["after"].asInt(), 2222);
    EXPECT_NE(record["revision_before"].asString(), seen.Header("ETag"));
    EXPECT_FALSE(record["revision_before"].asString().empty());
}

// A list field's change names the items added and removed, in the order
// of their lists; an item held n times before and m times after counts
// m - n times; a list whose order alone changed is named with neither.
TEST(ChangeListDiff, NamesTheItemsAddedAndRemoved)
{
    struct Case {
        const char *before;
        const char *after;
        const char *added;
        const char *removed;
    };
    const Case cases[] = {
        {R"(["a","b"])", R"(["a","b"])", nullptr, nullptr},
        {R"(["a","b"])", R"(["b","a"])", R"([])", R"([])"},  // only the order changed
        {R"(["a","b","b"])", R"(["b","c","a"])", R"(["c"])", R"(["b"])"},
        {R"(["b"])", R"(["b","a","b","b"])", R"(["a","b","b"])", R"([])"},
        {R"([{"name":"x","path":"/p"},{"name":"y","path":"/q"}])",
         R"([{"path":"/p","name":"x"},{"name":"y","path":"/r"}])", R"([{"name":"y","path":"/r"}])",
         R"([{"name":"y","path":"/q"}])"},
        {R"([1,2,3])", R"([])", R"([])", R"([1,2,3])"},
    };
    for (const Case &c : cases) {
        Json::Value before(Json::objectValue);
        Json::Value after(Json::objectValue);
        before["rules"] = ParseJson(c.before);
        after["rules"] = ParseJson(c.after);
        Json::Value changes = DiffFields(before, after);
        if (!c.added) {
            EXPECT_EQ(changes.size(), 0u) << c.before << " -> " << c.after;
            continue;
        }
        ASSERT_EQ(changes.size(), 1u) << c.before << " -> " << c.after;
        EXPECT_EQ(changes[0]["field"].asString(), "rules");
        EXPECT_EQ(changes[0]["added"], ParseJson(c.added)) << c.before << " -> " << c.after;
        EXPECT_EQ(changes[0]["removed"], ParseJson(c.removed)) << c.before << " -> " << c.after;
    }
}

// A field present before and missing after is named as changed, with its
// value before and null after, scalars and lists alike; so is one that
// appears.
TEST(ChangeFieldDiff, NamesAFieldGoneOrNew)
{
    struct Case {
        const char *before;
        const char *after;
        const char *changes;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", R"({"a":1})", R"([{"field":"b","before":2,"after":null}])"},
        {R"({"a":1,"rules":[1,2]})", R"({"a":1})",
         R"([{"field":"rules","before":[1,2],"after":null}])"},
        {R"({"a":1,"b":{"c":3}})", R"({"b":{"c":3}})", R"([{"field":"a","before":1,"after":null}])"},
        {R"({"a":1})", R"({"a":2,"b":3})",
         R"([{"field":"a","before":1,"after":2},{"field":"b","before":null,"after":3}])"},
        {R"({"a":1,"b":2})", R"({})",
         R"([{"field":"a","before":1,"after":null},{"field":"b","before":2,"after":null}])"},
    };
    for (const Case &c : cases) {
        Json::Value changes = DiffFields(ParseJson(c.before), ParseJson(c.after));
        EXPECT_EQ(JsonText(changes), JsonText(ParseJson(c.changes))) << c.before << " -> " << c.after;
        // And the record says so.
        std::string line = ChangeRecordText(0, ChangeOrigin{"exec", "", ""}, kSftpApi, 1, "set",
                                            false, "\"1\"", "\"2\"", ParseJson(c.before),
                                            ParseJson(c.after), false);
        EXPECT_EQ(JsonText(ParseJson(line)["changes"]), JsonText(ParseJson(c.changes)));
    }
}

// A record is made from the compact texts of the states (as the module's
// answers render them); it names the changes that comparing the values
// names, texts of any shape alike: unsigned and signed numbers, nested
// objects, escaped names, lists with repeated items, data that is no
// object, a state before that is not known.
TEST(ChangeRecordText, NamesWhatComparingTheValuesNames)
{
    struct Case {
        const char *before;
        const char *after;
    };
    const Case cases[] = {
        {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
        {R"({"a":1,"b":"x"})", R"({"a":2,"b":"x"})"},
        {R"({"a":{"c":[1,{"d":null}]},"b":true})", R"({"a":{"c":[1,{"d":false}]},"b":true})"},
        {R"({"a\"b":"q\\\"","z":[]})", R"({"a\"b":"q\\","z":[]})"},
        {R"({"rules":[{"n":"a"},{"n":"b"},{"n":"b"}]})", R"({"rules":[{"n":"b"},{"n":"c"},{"n":"a"}]})"},
        {R"({"rules":["x","x","y"]})", R"({"rules":["y","x","x","x"]})"},
        {R"({"rules":[1,2]})", R"({"rules":3})"},
        {R"({"n":-1.5e+20})", R"({"n":-15})"},
        {R"({"a":1})", R"({"b":null})"},
        {R"({})", R"({"a":[1],"b":{}})"},
        {R"(null)", R"({"a":1,"rules":[{"x":1}]})"},
        {R"([1,2])", R"([2,3])"},
        {R"("text")", R"(7)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        const Json::Value before = ParseJson(c.before);
        const Json::Value after = ParseJson(c.after);
        std::string line = ChangeRecordTextOf(0, ChangeOrigin{"exec", "", ""}, kSftpApi, 1, "set",
                                              false, "\"1\"", "\"2\"", JsonText(before),
                                              JsonText(after), false);
        ASSERT_EQ(line.back(), '\n');
        Json::Value record = ParseJson(line);
        EXPECT_EQ(JsonText(record["changes"]), JsonText(DiffFields(before, after)));
        EXPECT_EQ(record.isMember("before_known"), before.isNull());
    }
    // An unsigned value and a signed one of the same number are one value.
    Json::Value unsignedPort(Json::objectValue);
    unsignedPort["portnum"] = Json::Value(22u);
    std::string line = ChangeRecordTextOf(0, ChangeOrigin{"exec", "", ""}, kSftpApi, 1, "set",
                                          false, "\"1\"", "\"1\"", R"({"portnum":22})",
                                          JsonText(unsignedPort), false);
    EXPECT_EQ(ParseJson(line)["changes"].size(), 0u) << line;
}

// The system log's entry of a record: the record as its message, each key
// as a field, texts as the strings they stand for, every other value as
// its compact text, in the order of the names.
TEST(ChangeRecordText, TheSystemLogEntryHasEveryKeyOfTheRecord)
{
    const ChangeOrigin origin{"http", "127.0.0.1", "agent \"x\"\n\\"};
    std::string line = ChangeRecordTextOf(1767225600000, origin, kChrootApi, 2, "save", false, "",
                                          "\"ab\"", "null",
                                          R"({"rules":[{"name":"al\u00e9","path":"/p"}]})", true);
    const Json::Value record = ParseJson(line);
    qarnsim::live::SystemLogEntry entry = ChangeSystemLogEntry(line);
    EXPECT_EQ(entry.identifier, "qarn-changes");
    EXPECT_EQ(entry.message, line.substr(0, line.size() - 1));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string &name : record.getMemberNames()) {
        std::string field = "QARN_";
        for (char c : name) {
            field += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        const Json::Value &value = record[name];
        expected.emplace_back(field, value.isString() ? value.asString() : JsonText(value));
    }
    EXPECT_EQ(entry.fields, expected);
    // A line that is no record of ours keeps its message and no fields.
    EXPECT_TRUE(ChangeSystemLogEntry("{\"a\":1,\"a\":2}\n").fields.empty());
    EXPECT_TRUE(ChangeSystemLogEntry("{\"a\": 1\n").fields.empty());
}

// A change log that cannot be written: the write is made and answers 5003,
// through HTTP and exec alike; its record waits, made, and the next write
// that can append puts it in the log before its own, in their order.
TEST_F(ServeChanges5003, AWriteThatCannotBeRecordedAnswers5003AndItsRecordFollows)
{
    StartServer();
    const std::string log = root + "/run/changes.log";
    ASSERT_EQ(mkdir(log.c_str(), 0700), 0);  // no file can be appended there

    HttpReply written = Post(sftpSet, R"({"enable":true,"portnum":2222})");
    EXPECT_EQ(written.status, 500);
    EXPECT_EQ(ParseJson(written.body)["error"]["code"].asInt(), 5003) << written.body;
    HttpReply read = Get(sftpGet);
    EXPECT_EQ(ParseJson(read.body)["data"]["portnum"].asInt(), 2222) << "the write was made";

    HostRun exec = RunHost(std::string("exec --api ") + kSftpApi +
                           " --version 1 --method set --params '{\"enable\":true,\"portnum\":2223}'");
    EXPECT_EQ(exec.status, 1) << exec.err;
    EXPECT_EQ(ParseJson(exec.out)["error"]["code"].asInt(), 5003) << exec.out;
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "2223");

    ASSERT_EQ(rmdir(log.c_str()), 0);
    ASSERT_EQ(Post(sftpSet, R"({"enable":true,"portnum":2224})").status, 200);
    std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), 3u);
    const char *via[] = {"http", "exec", "http"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i]["via"].asString(), via[i]);
        EXPECT_EQ(ChangeOf(records[i], "portnum")["after"].asInt(), 2222 + i)
            << records[i].toStyledString();
        EXPECT_FALSE(records[i].isMember("recovered"));
    }
    EXPECT_EQ(ChangeOf(records[1], "portnum")["before"].asInt(), 2222);
}

// A host that starts appends the records still waiting before it answers
// anything, with no write of its own.
TEST_F(ServeChanges5003, AHostThatStartsAppendsTheWaitingRecords)
{
    const std::string log = root + "/run/changes.log";
    ASSERT_EQ(RunHost("exec --api " + std::string(kSftpApi) + " --version 1 --method get").status,
              0);
    ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
    HostRun exec = RunHost(std::string("exec --api ") + kSftpApi +
                           " --version 1 --method set --params '{\"enable\":true,\"portnum\":2223}'");
    ASSERT_EQ(exec.status, 1) << exec.err;
    ASSERT_EQ(rmdir(log.c_str()), 0);
    StartServer();
    std::vector<Json::Value> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(ChangeOf(records[0], "portnum")["after"].asInt(), 2223);
}

// The temporary files of the state and the journal are a writer's own;
// a write removes those whose writer is gone and leaves the others.
TEST_F(ServeChanges5003, AWriteRemovesTheTemporariesOfGoneWriters)
{
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    ASSERT_EQ(RunHost("exec --api " + std::string(kSftpApi) + " --version 1 --method get").status,
              0);
    const std::string run = root + "/run/";
    const std::vector<std::string> goneFiles = {
        "changes.state.tmp." + std::to_string(gone) + ".1",
        "changes.journal.tmp." + std::to_string(gone) + ".3"};
    const std::string running = "changes.state.tmp." + std::to_string(getpid()) + ".2";
    for (const std::string &name : goneFiles) {
        std::ofstream(run + name) << "{";
    }
    std::ofstream(run + running) << "{";
    HostRun exec = RunHost(std::string("exec --api ") + kSftpApi +
                           " --version 1 --method set --params '{\"enable\":true,\"portnum\":2223}'");
    ASSERT_EQ(exec.status, 0) << exec.err;
    struct stat info;
    for (const std::string &name : goneFiles) {
        EXPECT_NE(stat((run + name).c_str(), &info), 0) << "left behind: " << name;
    }
    EXPECT_EQ(stat((run + running).c_str(), &info), 0) << "removed: " << running;
    EXPECT_EQ(Records().size(), 1u);
}

class ServeChangesKill : public ServeChanges {};

TEST_F(ServeChangesKill, KillDuringManyWritesLeavesWholeRecordsAndNoAnsweredWriteWithout)
{
    StartServer();
    std::vector<std::string> answered;  // revisions of the successes the client saw
    std::atomic<int> count{0};
    std::thread writer([&] {
        for (int n = 0; n < 300; ++n) {
            HttpReply reply = Post("/api/QARN.Core.VizoVuvo.FTP/3/set",
                                   R"({"enable_ftp":true,"enable_ftps":false,"timeout":)" +
                                       std::to_string(100 + n) + "}");
            if (reply.status != 200) {
                break;  // the server is gone
            }
            answered.push_back(reply.Header("ETag"));
            ++count;
        }
    });
    for (int wait = 0; wait < 2000 && count.load() < 120; ++wait) {
        usleep(5000);
    }
    server.Signal(SIGKILL);
    writer.join();
    server.Wait();
    ASSERT_GT(answered.size(), 0u);

    std::vector<Json::Value> records = Records();
    std::set<std::string> recorded;
    for (const Json::Value &record : records) {
        if (record["result"].asString() == "ok") {
            recorded.insert(record["revision_after"].asString());
        }
    }
    for (const std::string &revision : answered) {
        EXPECT_EQ(recorded.count(revision), 1u) << "an answered write has no record: " << revision;
    }
    EXPECT_LE(records.size(), answered.size() + 1);
}

}  // namespace
