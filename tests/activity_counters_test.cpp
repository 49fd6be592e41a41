// The counters files that the log collectors keep for /metrics: what a
// record counts as, that two collectors of one daemon add up rather than
// overwrite each other, that a new collector goes on from the file, and
// that no text of a record becomes a key.
#include <sys/stat.h>

#include "activity/counters.h"
#include "tests/support/device.h"

namespace {

using qarnsim::live::ActivityCounters;
using qarnsim::live::ActivityRecord;
using qarnsim::live::CounterValues;
using qarnsim::live::ReadCounters;

ActivityRecord Record(const std::string &protocol, const std::string &action,
                      const std::string &result, long long bytes = 0)
{
    ActivityRecord record;
    record.protocol = protocol;
    record.login = "mallory";
    record.address = "192.0.2.7";
    record.action = action;
    record.path = "/secret/name.txt";
    record.result = result;
    record.bytes = bytes;
    return record;
}

class ActivityCountersTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        mkdir((root + "/live").c_str(), 0755);
        mkdir((root + "/live/ftpd").c_str(), 0755);
        file = qarnsim::live::CountersFile("ftpd");
    }
    std::string file;
};

TEST_F(ActivityCountersTest, RecordsCountByProtocolActionAndResultOnly)
{
    ActivityCounters counters;
    counters.Count(Record("ftp", "login", "ok"), true);
    counters.Count(Record("ftp", "login", "refused"), true);
    counters.Count(Record("ftps", "upload", "ok", 300), true);
    counters.Count(Record("ftps", "upload", "ok", 200), true);
    counters.Count(Record("sftp", "download", "aborted", 7), true);
    counters.Count(Record("ftp", "mkdir", "ok"), true);
    counters.Count(Record("gopher\nlogins ftp ok 99", "login", "maybe"), true);
    counters.Count(Record("ftp", "upload", "ok", 5), false);
    counters.Flush(file, 0, true);

    CounterValues expected = {
        {"logins ftp ok", 1},
        {"logins ftp refused", 1},
        {"logins other other", 1},
        {"transfers ftps upload ok", 2},
        {"bytes ftps upload", 500},
        {"transfers sftp download aborted", 1},
        {"bytes sftp download", 7},
        {"records_written", 7},
        {"records_dropped", 1},
    };
    EXPECT_EQ(ReadCounters(file), expected);
}

TEST_F(ActivityCountersTest, CollectorsOfOneDaemonAddUpAndANewOneGoesOn)
{
    // The collector of a daemon that ended still reads its sessions while
    // the next start's collector runs: both add to the file.
    ActivityCounters old;
    ActivityCounters next;
    next.SetOpenSessions({{"ftp", 2}});
    old.Count(Record("ftp", "login", "ok"), true);
    next.Count(Record("ftp", "login", "ok"), true);
    next.Flush(file, 0, true);
    old.Flush(file, 0, true);
    old.Count(Record("ftp", "logout", "ok"), true);
    old.Flush(file, 5000);
    CounterValues values = ReadCounters(file);
    EXPECT_EQ(values["logins ftp ok"], 2);
    EXPECT_EQ(values["records_written"], 3);
    // The old collector keeps no session table: it never sets the gauge.
    EXPECT_EQ(values["sessions ftp"], 2);

    // A collector started again goes on from the file.
    ActivityCounters restarted;
    restarted.Count(Record("ftp", "login", "ok"), true);
    restarted.Flush(file, 0, true);
    EXPECT_EQ(ReadCounters(file)["logins ftp ok"], 3);
}

TEST_F(ActivityCountersTest, WritesAtMostOnceASecondAndKeepsWhatItCouldNotWrite)
{
    ActivityCounters counters;
    counters.Count(Record("ftp", "login", "ok"), true);
    counters.Flush(file, 10000);
    counters.Count(Record("ftp", "login", "ok"), true);
    counters.Flush(file, 10500);
    EXPECT_EQ(ReadCounters(file)["logins ftp ok"], 1);
    counters.Flush(file, 11000);
    EXPECT_EQ(ReadCounters(file)["logins ftp ok"], 2);

    // A folder that cannot be written: the counts wait for the next write.
    std::string missing = root + "/live/gone/counters";
    counters.Count(Record("ftp", "login", "ok"), true);
    counters.Flush(missing, 20000);
    counters.Flush(file, 30000);
    EXPECT_EQ(ReadCounters(file)["logins ftp ok"], 3);
}

TEST_F(ActivityCountersTest, ALineThatDoesNotParseIsPassedOver)
{
    WriteDeviceFile("/live/ftpd/counters",
                    "logins ftp ok 4\nbroken\nlogins ftp refused -1\nbytes ftp upload 12x\n"
                    "records_written 9\n");
    CounterValues expected = {{"logins ftp ok", 4}, {"records_written", 9}};
    EXPECT_EQ(ReadCounters(file), expected);
}

}  // namespace
