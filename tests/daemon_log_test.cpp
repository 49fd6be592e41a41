// The daemons' log reader: message sequences as pure-ftpd and sshd send
// them, and the records they make (one per action, with login, address,
// port and the path as the client sees it).
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "activity/daemon_log.h"

namespace {

using qarnsim::live::ActivityRecord;
using qarnsim::live::DaemonLogContext;
using qarnsim::live::DaemonLogReader;

// Feeds scripted syslog datagrams to DaemonLogReader and compares the records it returns with
// expected one-line texts. Ftp and Ssh dress a message as the daemon would send it, Feed passes a
// whole script to one reader, and Summary flattens a record so that one string comparison covers
// it. Facts about the host (peer port, parent process, file size, FTP home) come from FakeContext,
// so expected values follow from the script alone. The order of messages matters: login, current
// folder, open file and a folder command awaiting its outcome all carry over from earlier ones.
const char kVolume[] = "/srv/root/volume1";

// Answers the reader's questions about the host by fixed rules instead of asking the system. A
// test that needs another answer takes this context and replaces one function, as TransferResults
// does with fileSize.
DaemonLogContext FakeContext()
{
    DaemonLogContext context;
    context.volume = kVolume;
    context.anonymousRoot = "/srv/root/volume1/public";
    context.listenPort = 2121;
    // The port encodes the process, so an expected text shows which session a record was credited
    // to: process 55 gives 40055. The FTP messages state no port, so it has to come from this
    // lookup, while sshd's login messages carry their own, such as 39044.
    context.peerPort = [](int pid, const std::string &) { return 40000 + pid; };
    // internal-sftp 49 runs under the session's child 48 under its monitor 46.
    context.parentOf = [](int pid) { return pid == 49 ? 48 : pid == 48 ? 46 : 1; };
    // A path containing "big" is a file of 3000000 bytes, so a download of 1000 or 720000 bytes
    // from it is recorded as aborted. Minus one stands for an unknown size, and a download of such
    // a file is taken as complete.
    context.fileSize = [](const std::string &path) -> long long {
        return path.find("big") != std::string::npos ? 3000000 : -1;
    };
    // The "/./" marks where pure-ftpd's chroot ends: the client sees /srv/root/volume1 as "/" and
    // starts in /homes/alice. A relative name is resolved from there, so "d1" is recorded as
    // /homes/alice/d1. Any other login gets an empty home.
    context.ftpHomeOf = [](const std::string &login) {
        return login == "alice" ? std::string("/srv/root/volume1/./homes/alice") : "";
    };
    return context;
}

// The number in angle brackets is the syslog priority, facility times 8 plus severity: 94 is 11 *
// 8 + 6, the ftp facility at level info. Callers pass 95, 93, 92 or 91 to agree with DEBUG,
// NOTICE, WARNING or ERROR in the text. The tag holds no process number, so only the sender given
// beside the datagram tells two FTP sessions apart.
std::string Ftp(const std::string &text, int priority = 94)
{
    return "<" + std::to_string(priority) + ">Dec 26 02:16:00 pure-ftpd: " + text;
}

// Unlike the FTP form, the tag names the process, and callers repeat the same number as the
// sender. The priority 38 is 4 * 8 + 6, the auth facility at level info, for sshd and
// internal-sftp alike.
std::string Ssh(const char *tag, int pid, const std::string &text)
{
    return std::string("<38>Dec 26 02:16:00 ") + tag + "[" + std::to_string(pid) + "]: " + text;
}

// One message and its sender.
struct Message {
    int pid;
    std::string datagram;
};

// Runs a single reader over the whole script, because what it learned from one message is needed
// for later ones. A message may yield no record, so the results are gathered in the order they
// come out and do not line up with the messages by index.
std::vector<ActivityRecord> Feed(DaemonLogReader::Kind kind, const std::vector<Message> &messages)
{
    DaemonLogReader reader(kind, FakeContext());
    std::vector<ActivityRecord> records;
    // A made-up clock that gives the first message 1001 and each later one a millisecond-like step
    // of one more, so that time moves forward without reading the real clock.
    long long now = 1000;
    for (const Message &message : messages) {
        for (const ActivityRecord &record : reader.Take(message.datagram, message.pid, ++now)) {
            records.push_back(record);
        }
    }
    return records;
}

// action result login path bytes port [to]
std::string Summary(const ActivityRecord &record)
{
    // The brackets keep an empty path visible: a login ends in "[] 0", with no path and no bytes.
    std::string text = record.protocol + " " + record.action + " " + record.result + " " +
                       record.login + "@" + record.address + ":" + std::to_string(record.port) +
                       " [" + record.path + "] " + std::to_string(record.bytes);
    // Extra fields follow in the order the record holds them, which brings reason, method and to
    // into the comparison. The session is left out here because EveryRecordNamesItsSessionProcess
    // checks it through SessionOf.
    for (const auto &field : record.extra) {
        if (field.first != "session") {
            text += " " + field.first + "=" + field.second;
        }
    }
    return text;
}

std::vector<std::string> Summaries(const std::vector<ActivityRecord> &records)
{
    std::vector<std::string> out;
    for (const ActivityRecord &record : records) {
        out.push_back(Summary(record));
    }
    return out;
}

TEST(PureFtpdLogTest, ASessionWithEveryAction)
{
    const int s = 55;
    // Seventeen messages that must give nine records. The user, pass, cwd and stor commands add
    // none of their own, and a mkd or rmd is recorded only once the session's next message shows
    // whether it failed. So the mkd of d1 is settled as ok by the rmd after it, while the rmd of
    // "nope" is settled as failed by the ERROR line.
    std::vector<Message> messages = {
        {s, Ftp("(?@127.0.0.2) [INFO] New connection from 127.0.0.2")},
        {s, Ftp("(?@127.0.0.2) [DEBUG] Command [user] [alice]", 95)},
        {s, Ftp("(?@127.0.0.2) [DEBUG] Command [pass] [<*>]", 95)},
        {s, Ftp("(?@127.0.0.2) [INFO] alice is now logged in")},
        {s, Ftp("(alice@127.0.0.2) [DEBUG] Command [mkd] [d1]", 95)},
        {s, Ftp("(alice@127.0.0.2) [DEBUG] Command [rmd] [nope]", 95)},
        {s, Ftp("(alice@127.0.0.2) [ERROR] Can't remove directory: No such file or directory", 91)},
        {s, Ftp("(alice@127.0.0.2) [DEBUG] Command [cwd] [../../public/x]", 95)},
        {s, Ftp("(alice@127.0.0.2) [INFO] Can't change directory to ../../public/x: No such file or directory")},
        {s, Ftp("(alice@127.0.0.2) [DEBUG] Command [cwd] [d1]", 95)},
        {s, Ftp("(alice@127.0.0.2) [DEBUG] Command [rmd] [/homes/alice/d1]", 95)},
        {s, Ftp("(alice@127.0.0.2) [DEBUG] Command [stor] [x]", 95)},
        {s, Ftp("(alice@127.0.0.2) [NOTICE] /srv/root/volume1//homes/alice/x\"y_z.txt uploaded  "
                "(5 bytes, 22.41KB/sec)", 93)},
        {s, Ftp("(alice@127.0.0.2) [NOTICE] /srv/root/volume1//public/big downloaded  "
                "(1000 bytes, 9.00KB/sec)", 93)},
        {s, Ftp("(alice@127.0.0.2) [NOTICE] File successfully renamed or moved: "
                "[a.txt]->[/homes/alice/b.txt]", 93)},
        {s, Ftp("(alice@127.0.0.2) [NOTICE] Deleted /srv/root/volume1//homes/alice/b.txt", 93)},
        {s, Ftp("(alice@127.0.0.2) [INFO] Logout.")},
    };
    // The rename shows that the current folder is tracked. The cwd to ../../public/x is refused
    // and must leave the folder at /homes/alice, the next cwd moves it to /homes/alice/d1, and
    // "a.txt" therefore becomes /homes/alice/d1/a.txt. Absolute names such as /homes/alice/b.txt
    // ignore the folder. In upload, download and delete messages the volume's prefix is cut off
    // and its double slash becomes one.
    EXPECT_EQ(Summaries(Feed(DaemonLogReader::kPureFtpd, messages)),
              (std::vector<std::string>{
                  "ftp login ok alice@127.0.0.2:40055 [] 0",
                  "ftp mkdir ok alice@127.0.0.2:40055 [/homes/alice/d1] 0",
                  "ftp rmdir failed alice@127.0.0.2:40055 [/homes/alice/nope] 0 "
                  "reason=Can't remove directory: No such file or directory",
                  "ftp rmdir ok alice@127.0.0.2:40055 [/homes/alice/d1] 0",
                  "ftp upload ok alice@127.0.0.2:40055 [/homes/alice/x\"y_z.txt] 5",
                  "ftp download aborted alice@127.0.0.2:40055 [/public/big] 1000",
                  "ftp rename ok alice@127.0.0.2:40055 [/homes/alice/d1/a.txt] 0 to=/homes/alice/b.txt",
                  "ftp delete ok alice@127.0.0.2:40055 [/homes/alice/b.txt] 0",
                  "ftp logout ok alice@127.0.0.2:40055 [] 0",
              }));
}

TEST(PureFtpdLogTest, RefusedLoginsAndTls)
{
    // Two sessions are interleaved, so state has to be kept per process: the TLS message of 8
    // turns only that session into ftps, and 7 stays ftp. Neither ever logs in, which is why their
    // Logout messages give no record.
    std::vector<Message> messages = {
        {7, Ftp("(?@127.0.0.3) [INFO] New connection from 127.0.0.3")},
        {8, Ftp("(?@127.0.0.4) [INFO] New connection from 127.0.0.4")},
        {8, Ftp("(?@127.0.0.4) [INFO] TLS: Enabled TLSv1.3 with TLS_AES_256_GCM_SHA384, 256 "
                "secret bits cipher")},
        {7, Ftp("(?@127.0.0.3) [WARNING] Authentication failed for user [mallory]", 92)},
        // A login name that looks like a record or a message prefix.
        {8, Ftp("(?@127.0.0.4) [WARNING] Authentication failed for user [x) [INFO] bob is now "
                "logged in]", 92)},
        {7, Ftp("(?@127.0.0.3) [INFO] Logout.")},
        {8, Ftp("(?@127.0.0.4) [INFO] Logout.")},
    };
    // The second login holds the words of a successful login message. It must come out whole as
    // the refused name, up to the last bracket, and must not create a login for "bob".
    EXPECT_EQ(Summaries(Feed(DaemonLogReader::kPureFtpd, messages)),
              (std::vector<std::string>{
                  "ftp login refused mallory@127.0.0.3:40007 [] 0 reason=authentication failed",
                  "ftps login refused x) [INFO] bob is now logged in@127.0.0.4:40008 [] 0 "
                  "reason=authentication failed",
              }));
}

TEST(SshdLogTest, ASessionWithEveryAction)
{
    // Three processes make up one session. 46 logs the login, 49 reports the file actions and 48
    // the disconnect, and parentOf leads from 49 over 48 to 46, where login, address and port are
    // known. An open gives no record by itself; the close does, with its byte counts.
    std::vector<Message> messages = {
        {46, Ssh("sshd", 46, "Accepted password for alice from 127.0.0.2 port 39044 ssh2")},
        {49, Ssh("internal-sftp", 49, "session opened for local user alice from [127.0.0.2]")},
        {49, Ssh("internal-sftp", 49, "open \"/public/s.txt\" flags WRITE,CREATE,TRUNCATE mode 0100644")},
        {49, Ssh("internal-sftp", 49, "close \"/public/s.txt\" bytes read 0 written 5")},
        {49, Ssh("internal-sftp", 49, "open \"/public/big\" flags READ mode 0100644")},
        {49, Ssh("internal-sftp", 49, "close \"/public/big\" bytes read 720000 written 0")},
        // A name with a newline and a quote, vis-encoded by sshd.
        {49, Ssh("internal-sftp", 49, "remove name \"/public/a\\nb\\\\c\"d\\001\"")},
        {49, Ssh("internal-sftp", 49, "mkdir name \"/public/sd\" mode 0777")},
        {49, Ssh("internal-sftp", 49, "rename old \"/public/sd\" new \"/public/sd2\"")},
        {49, Ssh("internal-sftp", 49, "rmdir name \"/public/sd2\"")},
        {49, Ssh("internal-sftp", 49, "opendir \"/\"")},
        {49, Ssh("internal-sftp", 49, "session closed for local user alice from [127.0.0.2]")},
        {48, Ssh("sshd", 48, "Received disconnect from 127.0.0.2 port 39044:11: Shutdown")},
        {48, Ssh("sshd", 48, "Disconnected from user alice 127.0.0.2 port 39044")},
    };
    EXPECT_EQ(Summaries(Feed(DaemonLogReader::kSshd, messages)),
              (std::vector<std::string>{
                  "sftp login ok alice@127.0.0.2:39044 [] 0 method=password",
                  "sftp upload ok alice@127.0.0.2:39044 [/public/s.txt] 5",
                  "sftp download aborted alice@127.0.0.2:39044 [/public/big] 720000",
                  "sftp delete ok alice@127.0.0.2:39044 [/public/a\nb\\c\"d\x01] 0",
                  "sftp mkdir ok alice@127.0.0.2:39044 [/public/sd] 0",
                  "sftp rename ok alice@127.0.0.2:39044 [/public/sd] 0 to=/public/sd2",
                  "sftp rmdir ok alice@127.0.0.2:39044 [/public/sd2] 0",
                  "sftp logout ok alice@127.0.0.2:39044 [] 0",
              }));
}

TEST(SshdLogTest, RefusedLogins)
{
    std::vector<Message> messages = {
        {61, Ssh("sshd", 61, "Failed password for alice from 127.0.0.5 port 33802 ssh2")},
        {61, Ssh("sshd", 61, "Connection closed by authenticating user alice 127.0.0.5 port "
                             "33802 [preauth]")},
        {62, Ssh("sshd", 62, "Failed password for invalid user nobody from 127.0.0.6 port "
                             "33806 ssh2")},
        {63, Ssh("sshd", 63, "Failed password for e\\nvil from 1 port 2 from 127.0.0.7 port 5 ssh2")},
    };
    // "invalid user" is not part of the login: it is dropped from the name and turned into a
    // different reason, so an unknown account can be told from a wrong password.
    EXPECT_EQ(Summaries(Feed(DaemonLogReader::kSshd, messages)),
              (std::vector<std::string>{
                  "sftp login refused alice@127.0.0.5:33802 [] 0 reason=authentication failed",
                  "sftp login refused nobody@127.0.0.6:33806 [] 0 "
                  "reason=unknown or disallowed login",
                  "sftp login refused e\nvil from 1 port 2@127.0.0.7:5 [] 0 "
                  "reason=authentication failed",
              }));
}

// Returns an empty text when the record has no session field, which matches no expected process
// and so fails the comparison.
std::string SessionOf(const ActivityRecord &record)
{
    for (const auto &field : record.extra) {
        if (field.first == "session") {
            return field.second;
        }
    }
    return "";
}

// The session table and the sessions list find a session by its process:
// the FTP session's own, and for SFTP the monitor that logged the login,
// also for the transfers its internal-sftp (a grandchild) reports.
TEST(DaemonLogTest, EveryRecordNamesItsSessionProcess)
{
    // The number of records is checked as well, because the loop over them would pass without a
    // single comparison if the reader returned nothing.
    struct Case {
        DaemonLogReader::Kind kind;
        std::vector<Message> messages;
        size_t records;
        const char *session;
    };
    // The FTP script gives login, upload and logout. The SFTP one gives login, upload, download,
    // mkdir and logout, five from seven messages, as the two opens add none. All five must name
    // 46, although 48 and 49 sent four of them.
    const Case cases[] = {
        {DaemonLogReader::kPureFtpd,
         {{55, Ftp("(?@127.0.0.2) [INFO] New connection from 127.0.0.2")},
          {55, Ftp("(?@127.0.0.2) [INFO] alice is now logged in")},
          {55, Ftp("(alice@127.0.0.2) [NOTICE] /srv/root/volume1//homes/alice/x uploaded  "
                   "(5 bytes, 22.41KB/sec)", 93)},
          {55, Ftp("(alice@127.0.0.2) [INFO] Logout.")}},
         3, "55"},
        {DaemonLogReader::kSshd,
         {{46, Ssh("sshd", 46, "Accepted password for alice from 127.0.0.2 port 39044 ssh2")},
          {49, Ssh("internal-sftp", 49, "open \"/public/s.txt\" flags WRITE,CREATE mode 0644")},
          {49, Ssh("internal-sftp", 49, "close \"/public/s.txt\" bytes read 0 written 5")},
          {49, Ssh("internal-sftp", 49, "open \"/public/big\" flags READ mode 0644")},
          {49, Ssh("internal-sftp", 49, "close \"/public/big\" bytes read 3000000 written 0")},
          {49, Ssh("internal-sftp", 49, "mkdir name \"/public/d\" mode 0777")},
          {48, Ssh("sshd", 48, "Disconnected from user alice 127.0.0.2 port 39044")}},
         5, "46"},
    };
    for (const Case &c : cases) {
        std::vector<ActivityRecord> records = Feed(c.kind, c.messages);
        EXPECT_EQ(records.size(), c.records);
        for (const ActivityRecord &record : records) {
            EXPECT_EQ(SessionOf(record), c.session) << Summary(record);
        }
    }
}

// A download is whole when as many bytes went out as the file holds, and
// aborted when fewer did; pure-ftpd names the file by its path on the
// machine, internal-sftp inside the volume, and a close forced by the
// client going away is aborted whatever the count.
TEST(DaemonLogTest, TransferResults)
{
    struct Case {
        const char *name;
        DaemonLogReader::Kind kind;
        std::string transfer;  // the message that ends the transfer
        std::string open;      // internal-sftp's open before it, if any
        const char *expected;
    };
    const std::string ftpPrefix = "(alice@127.0.0.2) [NOTICE] /srv/root/volume1//public/";
    // The size is 1000 for "sized" and unknown for the others. So 1000 bytes sent is ok and 999 is
    // aborted, while 7 bytes of "gone" are ok because there is nothing to compare with. Uploads
    // are not measured against the size: 5 bytes to the same file are ok. A forced close overrides
    // the count, so even 1000 of 1000 bytes is aborted.
    const Case cases[] = {
        {"ftp whole download", DaemonLogReader::kPureFtpd,
         ftpPrefix + "sized downloaded  (1000 bytes, 9.00KB/sec)", "",
         "ftp download ok alice@127.0.0.2:40055 [/public/sized] 1000"},
        {"ftp download one byte short", DaemonLogReader::kPureFtpd,
         ftpPrefix + "sized downloaded  (999 bytes, 9.00KB/sec)", "",
         "ftp download aborted alice@127.0.0.2:40055 [/public/sized] 999"},
        {"ftp download of a file of unknown size", DaemonLogReader::kPureFtpd,
         ftpPrefix + "gone downloaded  (7 bytes, 9.00KB/sec)", "",
         "ftp download ok alice@127.0.0.2:40055 [/public/gone] 7"},
        {"ftp upload smaller than the file", DaemonLogReader::kPureFtpd,
         ftpPrefix + "sized uploaded  (5 bytes, 9.00KB/sec)", "",
         "ftp upload ok alice@127.0.0.2:40055 [/public/sized] 5"},
        {"sftp whole download", DaemonLogReader::kSshd,
         "close \"/public/sized\" bytes read 1000 written 0",
         "open \"/public/sized\" flags READ mode 0644",
         "sftp download ok alice@127.0.0.2:39044 [/public/sized] 1000"},
        {"sftp download one byte short", DaemonLogReader::kSshd,
         "close \"/public/sized\" bytes read 999 written 0",
         "open \"/public/sized\" flags READ mode 0644",
         "sftp download aborted alice@127.0.0.2:39044 [/public/sized] 999"},
        {"sftp upload closed by the client going away", DaemonLogReader::kSshd,
         "forced close \"/public/up\" bytes read 0 written 3",
         "open \"/public/up\" flags WRITE,CREATE,TRUNCATE mode 0644",
         "sftp upload aborted alice@127.0.0.2:39044 [/public/up] 3"},
        {"sftp whole-looking download closed by the client going away", DaemonLogReader::kSshd,
         "forced close \"/public/sized\" bytes read 1000 written 0",
         "open \"/public/sized\" flags READ mode 0644",
         "sftp download aborted alice@127.0.0.2:39044 [/public/sized] 1000"},
    };
    for (const Case &c : cases) {
        DaemonLogContext context = FakeContext();
        // Both spellings of the path are accepted: the FTP message has a double slash after the
        // volume, and the SFTP path is only joined to the volume by the reader. Without either
        // one, the size could be unknown and a short download would pass as ok.
        context.fileSize = [](const std::string &path) -> long long {
            const std::string sized = "/srv/root/volume1//public/sized";
            return path == sized || path == "/srv/root/volume1/public/sized" ? 1000 : -1;
        };
        // The loop of Feed is repeated here because Feed builds its reader from the plain
        // FakeContext, without this test's file sizes.
        DaemonLogReader reader(c.kind, context);
        std::vector<Message> messages;
        if (c.kind == DaemonLogReader::kPureFtpd) {
            messages = {{55, Ftp("(?@127.0.0.2) [INFO] New connection from 127.0.0.2")},
                        {55, Ftp("(?@127.0.0.2) [INFO] alice is now logged in")},
                        {55, Ftp(c.transfer, 93)}};
        } else {
            // The open has to come before the close, and the login from 46 before both, since the
            // transfer's record takes its login, address and port from that session.
            messages = {
                {46, Ssh("sshd", 46, "Accepted password for alice from 127.0.0.2 port 39044 ssh2")},
                {49, Ssh("internal-sftp", 49, c.open)},
                {49, Ssh("internal-sftp", 49, c.transfer)}};
        }
        std::vector<ActivityRecord> records;
        long long now = 1000;
        for (const Message &message : messages) {
            for (const ActivityRecord &record : reader.Take(message.datagram, message.pid, ++now)) {
                records.push_back(record);
            }
        }
        // Exactly the login and the transfer are expected. The assertion stops the test before
        // records[1] is read from a shorter list.
        ASSERT_EQ(records.size(), 2u) << c.name;
        EXPECT_EQ(Summary(records[1]), c.expected) << c.name;
    }
}

// pure-ftpd says nothing when a folder is made or removed, only when that
// fails, at the level it chose for the reason: the command's next message
// settles it.
TEST(PureFtpdLogTest, AFolderCommandThatFailsAtAnyLevelIsFailed)
{
    struct Case {
        const char *command;  // as -d logs it
        const char *level;
        int priority;
        const char *reason;
        const char *expected;
    };
    // The level differs between the cases but the outcome may not: WARNING and ERROR both mean
    // failure. The older command names xmkd and xrmd have to be recorded as mkdir and rmdir, and
    // "d" is resolved from alice's home to /homes/alice/d.
    const Case cases[] = {
        {"mkd", "WARNING", 92, "Can't create directory: Permission denied",
         "ftp mkdir failed alice@127.0.0.2:40055 [/homes/alice/d] 0 "
         "reason=Can't create directory: Permission denied"},
        {"xmkd", "ERROR", 91, "Can't create directory: File exists",
         "ftp mkdir failed alice@127.0.0.2:40055 [/homes/alice/d] 0 "
         "reason=Can't create directory: File exists"},
        {"rmd", "WARNING", 92, "Can't remove directory: Directory not empty",
         "ftp rmdir failed alice@127.0.0.2:40055 [/homes/alice/d] 0 "
         "reason=Can't remove directory: Directory not empty"},
        {"xrmd", "ERROR", 91, "Can't remove directory: Permission denied",
         "ftp rmdir failed alice@127.0.0.2:40055 [/homes/alice/d] 0 "
         "reason=Can't remove directory: Permission denied"},
    };
    for (const Case &c : cases) {
        // The failure message settles the waiting command, so the Logout after it must add only
        // its own record. Were the command still waiting then, a false "ok" would appear as a
        // fourth record.
        std::vector<Message> messages = {
            {55, Ftp("(?@127.0.0.2) [INFO] New connection from 127.0.0.2")},
            {55, Ftp("(?@127.0.0.2) [INFO] alice is now logged in")},
            {55, Ftp(std::string("(alice@127.0.0.2) [DEBUG] Command [") + c.command + "] [d]", 95)},
            {55, Ftp(std::string("(alice@127.0.0.2) [") + c.level + "] " + c.reason, c.priority)},
            {55, Ftp("(alice@127.0.0.2) [INFO] Logout.")},
        };
        EXPECT_EQ(Summaries(Feed(DaemonLogReader::kPureFtpd, messages)),
                  (std::vector<std::string>{"ftp login ok alice@127.0.0.2:40055 [] 0", c.expected,
                                            "ftp logout ok alice@127.0.0.2:40055 [] 0"}))
            << c.command << " " << c.level;
    }
}

// Clients over IPv6: an address as the daemon spells it (any case, long
// or short form) gets its one short spelling, and an IPv4 client of an
// IPv6 socket its IPv4 address; the session's later messages still match.
TEST(DaemonLogTest, Ipv6ClientsAreRecordedInOneSpelling)
{
    // The last two are IPv4 addresses mapped into IPv6, once in dotted and once in hexadecimal
    // form: 7f00:3 is 7f 00 00 03, that is 127.0.0.3. In the second, zeros are shortened and
    // letters lowered.
    const std::pair<std::string, std::string> cases[] = {
        {"::1", "::1"},
        {"2001:DB8:0:0::7", "2001:db8::7"},
        {"::ffff:127.0.0.2", "127.0.0.2"},
        {"::FFFF:7f00:3", "127.0.0.3"},
    };
    for (const auto &c : cases) {
        const std::string &a = c.first;
        // A refusal does not end the session: the same process then logs in, and both records are
        // expected with the same address and port. The colons within the address must not upset
        // the reading of the "(login@address)" prefix.
        std::vector<Message> ftp = {
            {5, Ftp("(?@" + a + ") [INFO] New connection from " + a)},
            {5, Ftp("(?@" + a + ") [WARNING] Authentication failed for user [bob]", 92)},
            {5, Ftp("(?@" + a + ") [INFO] alice is now logged in")},
            {5, Ftp("(alice@" + a + ") [INFO] Logout.")},
        };
        EXPECT_EQ(Summaries(Feed(DaemonLogReader::kPureFtpd, ftp)),
                  (std::vector<std::string>{
                      "ftp login refused bob@" + c.second + ":40005 [] 0 "
                      "reason=authentication failed",
                      "ftp login ok alice@" + c.second + ":40005 [] 0",
                      "ftp logout ok alice@" + c.second + ":40005 [] 0",
                  }))
            << a;
        // The refusal belongs to a connection of its own, 61. The logout comes from 48 and is
        // matched to the login logged by its parent 46, though the address is spelled the long way
        // in both.
        std::vector<Message> ssh = {
            {61, Ssh("sshd", 61, "Failed password for bob from " + a + " port 33802 ssh2")},
            {46, Ssh("sshd", 46, "Accepted password for alice from " + a + " port 39044 ssh2")},
            {48, Ssh("sshd", 48, "Disconnected from user alice " + a + " port 39044")},
        };
        EXPECT_EQ(Summaries(Feed(DaemonLogReader::kSshd, ssh)),
                  (std::vector<std::string>{
                      "sftp login refused bob@" + c.second + ":33802 [] 0 "
                      "reason=authentication failed",
                      "sftp login ok alice@" + c.second + ":39044 [] 0 method=password",
                      "sftp logout ok alice@" + c.second + ":39044 [] 0",
                  }))
            << a;
    }
}

TEST(DaemonLogTest, MessagesOfAnotherFormAreIgnored)
{
    // Covers a datagram without a priority, one too short to hold a header, an sshd message about
    // no session, and a close from process 3, which has no open file and whose parent 1 logged no
    // login. Each must be passed over without a record.
    std::vector<Message> messages = {
        {1, "no priority"},
        {1, "<38>short"},
        {2, Ssh("sshd", 2, "Server listening on 127.0.0.1 port 2222.")},
        {3, Ssh("internal-sftp", 3, "close \"/x\" bytes read 1 written 0")},  // no session
    };
    EXPECT_TRUE(Feed(DaemonLogReader::kSshd, messages).empty());
}

}  // namespace
