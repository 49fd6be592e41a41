// The system log's copy of the records: the line and its journal fields,
// hostile texts that stay inside one line or one field, and the switch
// that sends to a socket the test owns (never the machine's journal).
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "activity/system_log.h"
#include "tests/support/device.h"

namespace {

using qarnsim::live::ActivityRecord;
using qarnsim::live::SystemLogEntry;

// The login holds a newline followed by text shaped like a journal field, so a writer that copied
// it raw would forge a second result. Path and byte count are left at their defaults.
ActivityRecord Hostile()
{
    ActivityRecord record;
    // Milliseconds since the epoch: the last three digits become the .567 in the time the first
    // test expects.
    record.timeMs = 1798250584567LL;
    record.protocol = "sftp";
    record.login = "eve\nQARN_RESULT=ok";
    record.address = "127.0.0.2";
    record.port = 5;
    record.action = "login";
    record.result = "refused";
    record.extra = {{"reason", "authentication failed"}};
    return record;
}

// The fields of a native journal datagram, both of the protocol's forms.
std::multimap<std::string, std::string> ParseJournal(const std::string &datagram)
{
    // A multimap keeps duplicates, so a forged field shows up as a count of 2 instead of replacing
    // the real one.
    std::multimap<std::string, std::string> fields;
    size_t at = 0;
    while (at < datagram.size()) {
        size_t newline = datagram.find('\n', at);
        std::string head = datagram.substr(at, newline - at);
        size_t equals = head.find('=');
        // A line with an equals sign is a whole field. Otherwise the line is just the name,
        // followed by an eight-byte length, the raw value and a newline, which lets a value
        // contain newlines.
        if (equals != std::string::npos) {
            fields.emplace(head.substr(0, equals), head.substr(equals + 1));
            at = newline + 1;
            continue;
        }
        unsigned long long length = 0;
        // The length is little-endian. The hostile login has 18 bytes, so the first byte is 18 and
        // the other seven are 0.
        for (int i = 0; i < 8; ++i) {
            length |= static_cast<unsigned long long>(
                          static_cast<unsigned char>(datagram[newline + 1 + i]))
                      << (8 * i);
        }
        fields.emplace(head, datagram.substr(newline + 9, length));
        // The 9 covers the newline after the name and the length bytes, the last 1 the closing
        // newline. QARN_LOGIN at offset 0 has its newline at 10, its value from 19, and the next
        // field at 38.
        at = newline + 9 + length + 1;
    }
    return fields;
}

TEST(SystemLogTest, OneLineWithTheRecordsFields)
{
    SystemLogEntry entry = qarnsim::live::ActivitySystemLogEntry(Hostile());
    EXPECT_EQ(entry.identifier, "qarn-activity");
    // The newline in the login must appear as a backslash and an n, inside the quotes, so the
    // record stays one line.
    EXPECT_EQ(entry.message,
              "time=2026-12-26T02:03:04.567Z protocol=sftp login=\"eve\\nQARN_RESULT=ok\" "
              "address=\"127.0.0.2\" port=5 action=login path=\"\" bytes=0 result=refused "
              "reason=\"authentication failed\"");
    std::string syslog = qarnsim::live::SyslogDatagram(entry, 5);
    EXPECT_EQ(syslog.find('\n'), std::string::npos);
    // The number in brackets is facility times 8 plus severity: 10 * 8 + 5 = 85, with 5 being the
    // priority passed in.
    EXPECT_EQ(syslog.compare(0, 20, "<85>qarn-activity: t"), 0) << syslog;

    auto fields = ParseJournal(qarnsim::live::JournalDatagram(entry, 5));
    EXPECT_EQ(fields.count("QARN_RESULT"), 1u) << "a login forged a field";
    EXPECT_EQ(fields.find("QARN_RESULT")->second, "refused");
    EXPECT_EQ(fields.find("QARN_LOGIN")->second, "eve\nQARN_RESULT=ok");
    EXPECT_EQ(fields.find("SYSLOG_IDENTIFIER")->second, "qarn-activity");
    EXPECT_EQ(fields.find("PRIORITY")->second, "5");
    EXPECT_EQ(fields.find("MESSAGE")->second, entry.message);
}

// Plays the receiving end of the system log with a datagram socket inside the device root.
class SystemLogSendTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        path = root + "/test-journal.sock";
        struct sockaddr_un address;
        memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        // Strictly less, because the copy below includes the terminating null.
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Non-blocking, so that Received returns at once when nothing was sent instead of hanging
        // the test.
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so the setting must not reach the next
        // test.
        unsetenv("QARN_SYSTEM_LOG");
        if (fd >= 0) {
            close(fd);
        }
        DeviceTest::TearDown();
    }
    // Takes one datagram from the queue; an empty string means that none was waiting.
    std::string Received()
    {
        char buffer[65536];
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }
    std::string path;
    int fd = -1;
};

TEST_F(SystemLogSendTest, GoesWhereTheSettingSays)
{
    SystemLogEntry entry = qarnsim::live::ActivitySystemLogEntry(Hostile());
    unsetenv("QARN_SYSTEM_LOG");
    qarnsim::live::SendToSystemLog(entry);
    setenv("QARN_SYSTEM_LOG", "off", 1);
    qarnsim::live::SendToSystemLog(entry);
    // One read covers both sends above, with the variable unset and with it off, since either
    // would have left a datagram in the queue.
    EXPECT_EQ(Received(), "") << "sent while off";

    setenv("QARN_SYSTEM_LOG", ("journal:" + path).c_str(), 1);
    qarnsim::live::SendToSystemLog(entry);
    // Reading also empties the queue, so the syslog comparison below cannot pick up this datagram.
    EXPECT_EQ(Received(), qarnsim::live::JournalDatagram(entry, 5));

    setenv("QARN_SYSTEM_LOG", ("syslog:" + path).c_str(), 1);
    qarnsim::live::SendToSystemLog(entry);
    EXPECT_EQ(Received(), qarnsim::live::SyslogDatagram(entry, 5));
}

}  // namespace
