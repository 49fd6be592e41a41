// A session's idle time counts from its last recorded action, not from its
// start: the session table follows each action, and the sessions' answer
// measures from it.
#include "activity/sessions.h"
#include "host/log_pages.h"
#include "tests/support/device.h"

namespace {

using qarnsim::live::ActivityRecord;
using qarnsim::live::LiveSession;
using qarnsim::live::SessionTable;

const long long kStart = 1798250584000LL;  // 2026-12-26T02:03:04Z

ActivityRecord RecordOf(const char *action, long long timeMs)
{
    ActivityRecord record;
    record.timeMs = timeMs;
    record.protocol = "ftp";
    record.login = "alice";
    record.address = "127.0.0.2";
    record.port = 40312;
    record.action = action;
    record.path = "/public/a.txt";
    record.result = "ok";
    record.extra = {{"session", "4711"}};
    return record;
}

TEST(SessionIdleTest, AnActionLaterThanTheStartIsTheSessionsLast)
{
    SessionTable table;
    ASSERT_TRUE(table.Take(RecordOf("login", kStart)));
    ASSERT_TRUE(table.Take(RecordOf("upload", kStart + 60000)));
    // The table as the collector keeps it in its file, read back as the host reads it.
    std::map<int, LiveSession> sessions = SessionTable::Parse(table.Render());
    ASSERT_EQ(sessions.count(4711), 1u);
    const LiveSession &session = sessions[4711];
    EXPECT_EQ(session.startMs, kStart);
    EXPECT_EQ(session.lastMs, kStart + 60000);

    Json::Value entry = SessionEntry(session, kStart + 65000);
    EXPECT_EQ(entry["idle_seconds"].asInt64(), 5) << JsonText(entry);
    EXPECT_EQ(entry["start"].asString(), "2026-12-26T02:03:04.000Z");
}

TEST(SessionIdleTest, ATransferAndAClockThatWentBackAreNotIdle)
{
    LiveSession session;
    session.pid = 4711;
    session.protocol = "sftp";
    session.startMs = kStart;
    session.lastMs = kStart + 10000;
    EXPECT_EQ(SessionEntry(session, kStart + 5000)["idle_seconds"].asInt64(), 0);
    session.transferring = true;
    session.transferPath = "/public/big.bin";
    session.direction = "download";
    Json::Value entry = SessionEntry(session, kStart + 100000);
    EXPECT_EQ(entry["idle_seconds"].asInt64(), 0);
    EXPECT_EQ(entry["transfer"]["path"].asString(), "/public/big.bin");
}

}  // namespace
