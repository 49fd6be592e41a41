/*
 * Gives tests a throwaway device root and a way to run the module's handlers in-process and
 * inspect what they did. SetUp points the simulator at a new directory through the environment,
 * and Call or CallWith then finds a handler in the API table and copies its response into an
 * Answer. Syslog calls made meanwhile collect in one process-wide list, which SetUp empties so
 * that lines don't carry over between tests. The store helpers read and rewrite key=value files
 * under the same root.
 */
#include "tests/support/device.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <json/reader.h>
#include <json/writer.h>
#include <memory>
#include <sstream>
#include <syslog.h>
#include <unistd.h>

#include "module/table.h"
#include "platform/webapi.h"
#include "sim/sim.h"

const char kFtpApi[] = "QARN.Core.VizoVuvo.FTP";
const char kSecurityApi[] = "QARN.Core.VizoVuvo.FTP.Security";
const char kChrootApi[] = "QARN.Core.VizoVuvo.FTP.ChrootUser";
const char kSftpApi[] = "QARN.Core.VizoVuvo.FTP.SFTP";

namespace {
struct LogLine {
    int priority;
    std::string text;
};

std::vector<LogLine> &CapturedLogs()
{
    // Created on first use, so a syslog call made during static initialization still finds a
    // constructed list.
    static std::vector<LogLine> lines;
    return lines;
}
}  // namespace

// The test program stands in for the system logger: the module's syslog
// calls land here.
extern "C" void syslog(int priority, const char *format, ...)
{
    // Longer messages are cut to 65535 characters plus the terminator.
    char text[65536];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    CapturedLogs().push_back({priority, text});
}

std::vector<std::string> Logs()
{
    std::vector<std::string> texts;
    for (const LogLine &line : CapturedLogs()) {
        texts.push_back(line.text);
    }
    return texts;
}

std::vector<int> LogPriorities()
{
    std::vector<int> priorities;
    for (const LogLine &line : CapturedLogs()) {
        priorities.push_back(line.priority);
    }
    return priorities;
}

void ClearLogs()
{
    CapturedLogs().clear();
}

std::string JsonText(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value ParseJson(const std::string &text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string error;
    // A non-fatal check: on bad text the test is marked failed but goes on with whatever value the
    // parser left.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &error))
        << "bad JSON in test: " << text << ": " << error;
    return value;
}

void DeviceTest::SetUp()
{
    // Must be a writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/qarn-device-XXXXXX";
    char *made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    // The simulator seeds a root that does not exist yet.
    root = std::string(made) + "/root";
    setenv("QARN_ROOT", root.c_str(), 1);
    unsetenv("QARN_SIM_FAIL");
    unsetenv("QARN_SIM_JOURNAL");
    qarnsim::Reset();
    qarnsim::KeepJournal(true);
    // Stops the test before it touches any files if the simulator resolved a different root.
    ASSERT_EQ(qarnsim::Root(), root);
    qarnsim::ClearJournal();
    ClearLogs();
}

void DeviceTest::TearDown()
{
    // Strips the last path component to remove the directory mkdtemp made:
    // "/tmp/qarn-device-a1b2c3/root" gives "/tmp/qarn-device-a1b2c3".
    std::string command = "rm -rf '" + root.substr(0, root.rfind('/')) + "'";
    if (system(command.c_str()) != 0) {
        ADD_FAILURE() << "cannot remove " << root;
    }
    qarnsim::Reset();
}

Answer DeviceTest::Call(const std::string &api, int version, const std::string &method,
                        const std::string &params)
{
    return CallWith(api, version, method, ParseJson(params));
}

Answer DeviceTest::CallWith(const std::string &api, int version, const std::string &method,
                            const Json::Value &params)
{
    Answer answer;
    // The table ends at a row whose api is null. The version must match exactly, and the first
    // matching row wins.
    for (const APITableEntry *row = GetAPITable(); row->api; ++row) {
        if (api == row->api && version == row->version && method == row->method) {
            QARN::APIRequest request(params);
            QARN::APIResponse response;
            row->handler(&request, &response);
            // Kept as a count so that a test can tell a handler that never answered from one that
            // answered twice.
            answer.answers = response.AnswerCount();
            answer.success = response.IsSuccess();
            answer.code = response.ErrorCode();
            answer.data = response.Data();
            return answer;
        }
    }
    // The caller still gets a default Answer, with zero answers and success false.
    ADD_FAILURE() << "no table row for " << api << " " << version << " " << method;
    return answer;
}

std::vector<std::string> DeviceTest::Journal() const
{
    return qarnsim::Journal();
}

std::vector<std::string> DeviceTest::JournalOf(const std::string &name) const
{
    return qarnsim::JournalOf(name);
}

std::vector<std::string> DeviceTest::JournalOfAny(const std::vector<std::string> &names) const
{
    std::vector<std::string> lines;
    for (const std::string &line : qarnsim::Journal()) {
        // The call name is the text before the first space, or the whole line if there is none.
        std::string call = line.substr(0, line.find(' '));
        for (const std::string &name : names) {
            if (call == name) {
                lines.push_back(line);
                // Keeps a line from being added twice when `names` holds duplicates.
                break;
            }
        }
    }
    return lines;
}

std::string DeviceTest::ReadDeviceFile(const std::string &devicePath) const
{
    // A file that cannot be opened reads as "", the same as an empty one.
    std::ifstream in(root + devicePath);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void DeviceTest::WriteDeviceFile(const std::string &devicePath, const std::string &content) const
{
    std::ofstream out(root + devicePath, std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << devicePath;
}

std::string DeviceTest::StoreValue(const std::string &devicePath, const std::string &key) const
{
    std::istringstream lines(ReadDeviceFile(devicePath));
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        // The whole text before the first '=' must equal the key, so "port" does not match
        // "sftp_port=22".
        if (equals == std::string::npos || line.substr(0, equals) != key) {
            continue;
        }
        std::string value = line.substr(equals + 1);
        // One surrounding pair of quotes is dropped, so both port="22" and port=22 give 22. The
        // size check keeps a lone quote from counting as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return "";
}

void DeviceTest::SetStoreValue(const std::string &devicePath, const std::string &key,
                               const std::string &value) const
{
    // The old content is read in full before WriteDeviceFile truncates the file.
    std::istringstream lines(ReadDeviceFile(devicePath));
    std::string line;
    std::string content;
    bool replaced = false;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos && line.substr(0, equals) == key) {
            // Every line with this key is replaced, whereas StoreValue returns only the first. The
            // value is written without escaping.
            line = key + "=\"" + value + "\"";
            replaced = true;
        }
        content += line + "\n";
    }
    // An absent key is appended, so a missing file ends up holding just this one line.
    if (!replaced) {
        content += key + "=\"" + value + "\"\n";
    }
    WriteDeviceFile(devicePath, content);
}
