// The activity log with real daemons and clients: every action made with
// ftplib, curl, lftp and sftp -b appears once with its login, address,
// port, path and bytes; refused passwords appear as refused logins; names
// with a newline, a quote or control characters stay inside one record.
#include <fstream>
#include <json/reader.h>
#include <json/value.h>
#include <map>
#include <memory>
#include <sstream>

#include "tests/support/live_fixture.h"

namespace livetest {
namespace {

struct Record {
    Json::Value value;
    std::string Get(const char *key) const { return value[key].asString(); }
};

class LiveActivityTest : public LiveTest {
protected:
    std::string LogPath() const { return root + "/log/activity.log"; }

    // Every line of the log, each of which must be one JSON object.
    std::vector<Record> ReadLog()
    {
        std::ifstream in(LogPath());
        std::vector<Record> records;
        std::string line;
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        while (std::getline(in, line)) {
            Record record;
            std::string errors;
            EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &record.value,
                                      &errors) &&
                        record.value.isObject())
                << line;
            records.push_back(record);
        }
        return records;
    }

    // Waits (bounded) until `count` records matching `action` and `result`
    // are in the log; the collector writes them moments after the daemon
    // sent its message.
    std::vector<Record> WaitFor(const std::string &action, size_t count)
    {
        std::vector<Record> records;
        // Bounded at 30 s: under a full parallel suite the collector can
        // take seconds to read the daemons' messages.
        for (int attempt = 0; attempt < 600; ++attempt) {
            records = ReadLog();
            size_t found = 0;
            for (const Record &record : records) {
                found += record.Get("action") == action ? 1 : 0;
            }
            if (found >= count) {
                break;
            }
            usleep(50000);
        }
        return records;
    }

    Outcome Python(const std::string &script)
    {
        return RunProgram({"/usr/bin/python3", "-c", script}, {}, 30);
    }

    // sftp -b with the password given through SSH_ASKPASS.
    Outcome SftpBatch(int port, const std::string &login, const std::string &password,
                      const std::string &commands)
    {
        std::string askpass = dir + "/askpass";
        std::string batch = dir + "/batch";
        {
            std::ofstream out(askpass);
            out << "#!/bin/sh\nprintf '%s\\n' '" << password << "'\n";
        }
        chmod(askpass.c_str(), 0700);
        {
            std::ofstream out(batch);
            out << commands;
        }
        return RunProgram({"/usr/bin/setsid", "-w", "/usr/bin/sftp", "-o", "BatchMode=no", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           "PubkeyAuthentication=no", "-b", batch, "-P", std::to_string(port),
                           login + "@127.0.0.1"},
                          {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"}, 30);
    }

    void StartBoth(int &ftpPort, int &sftpPort)
    {
        ftpPort = FreePorts(1);
        SetFtp(R"({"enable_ftp":true,"enable_ftps":true,"portnum":)" + PortJson(ftpPort) + "}");
        sftpPort = FreePorts(1);
        Set(kSftpApi, 1, R"({"enable":true,"portnum":)" + PortJson(sftpPort) + "}");
    }
};

// "protocol action result login path bytes [to]" of each record but logins,
// logouts and the session's port, which the test checks apart.
std::vector<std::string> Actions(const std::vector<Record> &records, const std::string &protocol)
{
    std::vector<std::string> out;
    for (const Record &record : records) {
        std::string action = record.Get("action");
        if (record.Get("protocol") != protocol || action == "login" || action == "logout") {
            continue;
        }
        std::string text = action + " " + record.Get("result") + " " + record.Get("login") + " " +
                           record.Get("path") + " " + record.value["bytes"].asString();
        if (record.value.isMember("to")) {
            text += " -> " + record.Get("to");
        }
        out.push_back(text);
    }
    return out;
}

TEST_F(LiveActivityTest, EachActionOfEveryClientIsRecordedOnce)
{
    int ftpPort = 0;
    int sftpPort = 0;
    StartBoth(ftpPort, sftpPort);
    std::string port = std::to_string(ftpPort);

    // ftplib over plain FTP: every kind of action.
    Outcome ftp = Python(
        "import ftplib, io\n"
        "f = ftplib.FTP(); f.connect('127.0.0.1', " + port + ", timeout=10)\n"
        "f.login('alice', 'alice-live')\n"
        "f.mkd('/homes/alice/d1')\n"
        "f.storbinary('STOR /homes/alice/d1/a.txt', io.BytesIO(b'hello'))\n"
        "f.retrbinary('RETR /homes/alice/d1/a.txt', lambda b: None)\n"
        "f.rename('/homes/alice/d1/a.txt', '/homes/alice/d1/b.txt')\n"
        "f.delete('/homes/alice/d1/b.txt')\n"
        "f.rmd('/homes/alice/d1')\n"
        "f.quit()\n");
    ASSERT_EQ(ftp.status, 0) << ftp.output;
    // curl over FTPS, and lftp over FTP.
    Outcome up = Upload(Ftp(ftpPort, "/t.bin"), kAlice, 10000, {"--ssl-reqd", "-k"});
    ASSERT_EQ(up.status, 0) << up.output;
    Outcome lftp = RunProgram(
        {"/usr/bin/lftp", "-u", "alice,alice-live", "-e",
         "set ssl:verify-certificate no; set ftp:ssl-allow no; mkdir /homes/alice/l1; "
         "rmdir /homes/alice/l1; quit",
         "ftp://127.0.0.1:" + port},
        {}, 30);
    ASSERT_EQ(lftp.status, 0) << lftp.output;
    // sftp -b.
    Outcome sftp = SftpBatch(sftpPort, "alice", "alice-live",
                             "mkdir /public/s1\n"
                             "put " + dir + "/upload.bin /public/s1/f\n"
                             "rename /public/s1/f /public/s1/g\n"
                             "get /public/s1/g " + dir + "/got\n"
                             "rm /public/s1/g\n"
                             "rmdir /public/s1\n");
    ASSERT_EQ(sftp.status, 0) << sftp.output;
    // Refused passwords.
    EXPECT_NE(List(Ftp(ftpPort), "alice:wrong").status, 0);
    EXPECT_NE(List(Sftp(sftpPort, "/public/"), "alice:wrong", {"-k"}).status, 0);

    WaitFor("logout", 4);
    WaitFor("login", 6);
    std::vector<Record> records = WaitFor("rmdir", 3);
    EXPECT_EQ(Actions(records, "ftp"),
              (std::vector<std::string>{
                  "mkdir ok alice /homes/alice/d1 0",
                  "upload ok alice /homes/alice/d1/a.txt 5",
                  "download ok alice /homes/alice/d1/a.txt 5",
                  "rename ok alice /homes/alice/d1/a.txt 0 -> /homes/alice/d1/b.txt",
                  "delete ok alice /homes/alice/d1/b.txt 0",
                  "rmdir ok alice /homes/alice/d1 0",
                  "mkdir ok alice /homes/alice/l1 0",
                  "rmdir ok alice /homes/alice/l1 0",
              }));
    EXPECT_EQ(Actions(records, "ftps"),
              (std::vector<std::string>{"upload ok alice /homes/alice/t.bin 10000"}));
    EXPECT_EQ(Actions(records, "sftp"),
              (std::vector<std::string>{
                  "mkdir ok alice /public/s1 0",
                  "upload ok alice /public/s1/f 10000",
                  "rename ok alice /public/s1/f 0 -> /public/s1/g",
                  "download ok alice /public/s1/g 10000",
                  "delete ok alice /public/s1/g 0",
                  "rmdir ok alice /public/s1 0",
              }));
    // Logins and logouts: one each per session, with the session's port.
    std::map<std::string, int> logins;
    std::map<std::string, int> refused;
    for (const Record &record : records) {
        EXPECT_EQ(record.Get("address"), "127.0.0.1");
        EXPECT_GT(record.value["port"].asInt(), 0) << record.value.toStyledString();
        if (record.Get("action") == "login") {
            (record.Get("result") == "ok" ? logins : refused)[record.Get("protocol")]++;
        }
    }
    EXPECT_EQ(logins, (std::map<std::string, int>{{"ftp", 2}, {"ftps", 1}, {"sftp", 1}}));
    EXPECT_EQ(refused, (std::map<std::string, int>{{"ftp", 1}, {"sftp", 1}}));
    for (const Record &record : records) {
        if (record.Get("result") == "refused") {
            EXPECT_EQ(record.Get("login"), "alice");
            EXPECT_FALSE(record.Get("reason").empty());
        }
    }
}

TEST_F(LiveActivityTest, HostileNamesCannotForgeARecord)
{
    int ftpPort = 0;
    int sftpPort = 0;
    StartBoth(ftpPort, sftpPort);
    // ftplib sends the control characters and quotes as given (it refuses
    // a newline in a command line itself).
    Outcome ftp = Python(
        "import ftplib, io\n"
        "f = ftplib.FTP(); f.connect('127.0.0.1', " + std::to_string(ftpPort) + ", timeout=10)\n"
        "f.login('alice', 'alice-live')\n"
        "f.storbinary('STOR /homes/alice/q\"\\x01\\x1b[2J" + "\\\"},{\\\"action\\\":\\\"login" +
        "', io.BytesIO(b'x'))\n"
        "f.quit()\n");
    ASSERT_EQ(ftp.status, 0) << ftp.output;
    // curl decodes %0A into a newline in an SFTP path.
    Outcome sftp = Upload(Sftp(sftpPort, "/public/n%0A%7B%22action%22%3A%22login%22%7D%22"),
                          kAlice, 3, {"-k"});
    ASSERT_EQ(sftp.status, 0) << sftp.output;

    WaitFor("upload", 2);
    std::vector<Record> records = WaitFor("logout", 2);
    int uploads = 0;
    int logins = 0;
    for (const Record &record : records) {
        uploads += record.Get("action") == "upload" ? 1 : 0;
        logins += record.Get("action") == "login" ? 1 : 0;
        if (record.Get("protocol") == "sftp" && record.Get("action") == "upload") {
            EXPECT_EQ(record.Get("path"), "/public/n\n{\"action\":\"login\"}\"");
        }
    }
    EXPECT_EQ(uploads, 2);
    EXPECT_EQ(logins, 2);
}

}  // namespace
}  // namespace livetest
