// The session table a log collector keeps, fed with what the daemons' log
// reader makes of their messages: only a login that was let in opens a
// session, whatever else the connection does while it stays open.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "activity/daemon_log.h"
#include "activity/sessions.h"

namespace {

using qarnsim::live::ActivityRecord;
using qarnsim::live::DaemonLogContext;
using qarnsim::live::DaemonLogReader;
using qarnsim::live::SessionTable;

std::string Ftp(const std::string &text)
{
    return "<94>Dec 26 02:16:00 pure-ftpd: " + text;
}

std::string Sshd(int pid, const std::string &text)
{
    return "<38>Dec 26 02:16:00 sshd[" + std::to_string(pid) + "]: " + text;
}

struct Case {
    const char *name;
    DaemonLogReader::Kind kind;
    std::vector<std::string> messages;  // all from the session's process
    std::vector<std::string> logins;    // the sessions in the table after them
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

class SessionTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(SessionTableTest, OnlyALoginLetInOpensASession)
{
    // The session's process is this one: it is alive, as a connection that
    // stays open after a refused login is.
    const int pid = static_cast<int>(getpid());
    DaemonLogContext context;
    context.volume = "/srv/root/volume1";
    context.peerPort = [](int, const std::string &) { return 40001; };
    DaemonLogReader reader(GetParam().kind, context);
    SessionTable table;
    long long now = 1000;
    for (const std::string &message : GetParam().messages) {
        for (const ActivityRecord &record : reader.Take(message, pid, ++now)) {
            table.Take(record);
        }
    }
    EXPECT_TRUE(table.TakeEnded(++now).empty());
    std::vector<std::string> logins;
    for (const auto &entry : SessionTable::Parse(table.Render())) {
        EXPECT_EQ(entry.first, pid);
        logins.push_back(entry.second.login);
    }
    EXPECT_EQ(logins, GetParam().logins);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SessionTableTest,
    ::testing::Values(
        Case{"ftp_refused_login_connection_open",
             DaemonLogReader::kPureFtpd,
             {Ftp("(?@127.0.0.2) [INFO] New connection from 127.0.0.2"),
              Ftp("(?@127.0.0.2) [WARNING] Authentication failed for user [alice]")},
             {}},
        Case{"ftp_anonymous_refused_connection_open",
             DaemonLogReader::kPureFtpd,
             {Ftp("(?@127.0.0.2) [INFO] New connection from 127.0.0.2"),
              Ftp("(?@127.0.0.2) [WARNING] Sorry, but anonymous logins are not allowed")},
             {}},
        Case{"ftp_refused_then_let_in_on_the_same_connection",
             DaemonLogReader::kPureFtpd,
             {Ftp("(?@127.0.0.2) [INFO] New connection from 127.0.0.2"),
              Ftp("(?@127.0.0.2) [WARNING] Authentication failed for user [mallory]"),
              Ftp("(?@127.0.0.2) [INFO] alice is now logged in")},
             {"alice"}},
        Case{"sftp_refused_login_connection_open",
             DaemonLogReader::kSshd,
             {Sshd(1, "Failed password for alice from 127.0.0.2 port 40001 ssh2"),
              Sshd(1, "Failed password for invalid user bob from 127.0.0.2 port 40001 ssh2")},
             {}},
        Case{"sftp_refused_then_let_in",
             DaemonLogReader::kSshd,
             {Sshd(1, "Failed password for alice from 127.0.0.2 port 40001 ssh2"),
              Sshd(1, "Accepted password for alice from 127.0.0.2 port 40001 ssh2")},
             {"alice"}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
