// Test fixtures: a fresh device root per test, the module's syslog lines,
// and calls through the module's API table as the host makes them.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <string>
#include <vector>

// What the host received for one request.
struct Answer {
    int answers = 0;  // how many times the module answered
    bool success = false;
    int code = 0;
    Json::Value data;
};

// Syslog lines of the module since the last ClearLogs(), each as the text
// after the priority ("sftp:120 Failed to set SFTP config.").
std::vector<std::string> Logs();
void ClearLogs();
// The priorities of the captured lines, in order.
std::vector<int> LogPriorities();

// One-line JSON text of a value with its keys sorted, so that answers can be
// compared whatever integer type the module chose (22 and 22u read alike).
std::string JsonText(const Json::Value &value);

// Parses JSON text; fails the test on bad JSON.
Json::Value ParseJson(const std::string &text);

// A test with its own device root, seeded with the sample device, an empty
// journal, no armed faults and no captured log lines.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Calls the table row (api, version, method) with `params`, a JSON
    // object given as text.
    Answer Call(const std::string &api, int version, const std::string &method,
                const std::string &params = "{}");
    Answer CallWith(const std::string &api, int version, const std::string &method,
                    const Json::Value &params);

    // The journal since the last ClearJournal(), and the calls of one name.
    std::vector<std::string> Journal() const;
    std::vector<std::string> JournalOf(const std::string &name) const;
    // Journal lines whose call name is one of `names`, in order.
    std::vector<std::string> JournalOfAny(const std::vector<std::string> &names) const;

    // Reads and writes files of the device by their device path.
    std::string ReadDeviceFile(const std::string &devicePath) const;
    void WriteDeviceFile(const std::string &devicePath, const std::string &content) const;
    // The value of `key` in a store file of the device, "" when absent.
    std::string StoreValue(const std::string &devicePath, const std::string &key) const;
    void SetStoreValue(const std::string &devicePath, const std::string &key,
                       const std::string &value) const;

    std::string root;
};

// Names of the four APIs.
extern const char kFtpApi[];
extern const char kSecurityApi[];
extern const char kChrootApi[];
extern const char kSftpApi[];
