// Reads of the simulator's stores through its parse cache: every key of a
// store found by name, numbers read as the file holds them, and the records
// that calls derive from a parse (the FTP record, the service states)
// following each hand edit at the next request, on every thread that read
// them before.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sim/files.h"
#include "sim/sim.h"
#include "tests/support/device.h"

class StoreReadTest : public DeviceTest {
protected:
    // One get as the hosts make it: inside a request scope of its own.
    Answer Get(const std::string &api, int version)
    {
        qarnsim::RequestScope scope;
        return Call(api, version, "get");
    }
};

// A store with more keys than the lookup table's first size, keys that are
// prefixes of each other or differ in their last letter, and values that
// are and are not decimal integers.
TEST_F(StoreReadTest, EveryKeyOfAStoreIsFoundWithItsValue)
{
    std::string content = "# comment\n\nshort=\"1\"\nshortx=\"2\"\nshorty=\" 3\"\nempty=\"\"\n";
    content += "big=\"2147483648\"\nnegative=\"-17\"\nword=\"seven\"\ntrailing=\"12x\"\n";
    for (int i = 0; i < 40; ++i) {
        content += "key" + std::to_string(i) + "=\"" + std::to_string(i * 11) + "\"\n";
    }
    WriteDeviceFile("/etc/many.conf", content);

    qarnsim::KeyValueFile file;
    ASSERT_TRUE(file.Load("/etc/many.conf"));
    EXPECT_EQ(file.Entries().size(), 48u);
    for (int i = 0; i < 40; ++i) {
        const std::string key = "key" + std::to_string(i);
        int value = -1;
        ASSERT_TRUE(file.ReadInt(key, value)) << key;
        EXPECT_EQ(value, i * 11) << key;
        EXPECT_EQ(file.Get(key), std::to_string(i * 11)) << key;
    }
    struct Number {
        const char *key;
        bool reads;
        int value;
    };
    const Number numbers[] = {
        {"short", true, 1},   {"shortx", true, 2},     {"shorty", true, 3},
        {"negative", true, -17}, {"empty", false, 0},  {"big", false, 0},
        {"word", false, 0},   {"trailing", false, 0},  {"missing", false, 0},
        {"shor", false, 0},   {"key40", false, 0},     {"", false, 0},
    };
    for (const Number &number : numbers) {
        SCOPED_TRACE(number.key);
        int value = 99;
        EXPECT_EQ(file.ReadInt(number.key, value), number.reads);
        EXPECT_EQ(value, number.reads ? number.value : 99);
    }
    EXPECT_TRUE(file.Has("empty"));
    EXPECT_FALSE(file.Has("missing"));
    EXPECT_FALSE(file.Has("key"));
    EXPECT_EQ(file.Find("missing"), nullptr);
    EXPECT_EQ(file.Get("word"), "seven");

    // Once changed, the file answers from its own entries.
    file.Set("key7", "70");
    file.Set("added", "5");
    int value = 0;
    EXPECT_TRUE(file.ReadInt("key7", value));
    EXPECT_EQ(value, 70);
    EXPECT_TRUE(file.ReadInt("added", value));
    EXPECT_EQ(value, 5);
    EXPECT_FALSE(file.ReadInt("word", value));
    EXPECT_EQ(file.Get("key39"), "429");
}

// The FTP and SFTP records and the service states are decoded once per parse; an
// edit between two requests makes a new parse, and the next get answers
// from it, or fails when the edit broke the store.
TEST_F(StoreReadTest, RecordsDerivedFromAStoreFollowItsEdits)
{
    struct Edit {
        const char *label;
        const char *path;
        const char *key;
        const char *value;
        const char *api;
        int version;
        const char *expected;  // in the answer after the edit; null: the get fails
    };
    const Edit edits[] = {
        {"FTP record", "/etc/ftp.conf", "max_conn_per_ip", "7", kFtpApi, 3,
         "\"max_conn_per_ip\":7"},
        {"FTP record, same size", "/etc/ftp.conf", "max_conn_per_ip", "8", kFtpApi, 3,
         "\"max_conn_per_ip\":8"},
        {"FTP record in Security", "/etc/ftp.conf", "user_chroot", "1", kSecurityApi, 1,
         "\"user_chroot\":true"},
        {"FTP record broken", "/etc/ftp.conf", "max_clients", "many", kFtpApi, 3, nullptr},
        {"FTP record mended", "/etc/ftp.conf", "max_clients", "256", kFtpApi, 3,
         "\"max_conn_per_ip\":8"},
        {"SFTP record", "/etc/sftp.conf", "portnum", "23", kSftpApi, 1, "\"portnum\":23"},
        {"SFTP record broken", "/etc/sftp.conf", "idle_timeout", "soon", kSftpApi, 1, nullptr},
        {"SFTP record mended", "/etc/sftp.conf", "idle_timeout", "300", kSftpApi, 1,
         "\"portnum\":23"},
        {"service state", "/etc/services.conf", "ftpd-ssl.runkey", "1", kFtpApi, 3,
         "\"enable_ftps\":true"},
        {"service state of SFTP", "/etc/services.conf", "sftp.running", "1", kSftpApi, 1,
         "\"enable\":true"},
        {"service state broken", "/etc/services.conf", "sftp.running", "x", kSftpApi, 1, nullptr},
        {"service state mended", "/etc/services.conf", "sftp.running", "0", kSftpApi, 1,
         "\"enable\":false"},
        {"external address", "/etc/qarninfo.conf", "ftp_ext_ip", "10.0.0.9", kFtpApi, 3,
         "\"ext_ip\":\"10.0.0.9\""},
    };
    for (const Edit &edit : edits) {
        SCOPED_TRACE(edit.label);
        // The first request caches the store and what was decoded from it.
        Get(edit.api, edit.version);
        SetStoreValue(edit.path, edit.key, edit.value);
        Answer answer = Get(edit.api, edit.version);
        if (!edit.expected) {
            EXPECT_FALSE(answer.success) << JsonText(answer.data);
            continue;
        }
        ASSERT_TRUE(answer.success);
        EXPECT_NE(JsonText(answer.data).find(edit.expected), std::string::npos)
            << JsonText(answer.data);
    }
}

// Each thread keeps what it decoded; an edit made after several threads
// read the store is seen by each of them at its next request.
TEST_F(StoreReadTest, EveryThreadSeesAnEditAtItsNextRequest)
{
    const int kThreads = 4;
    std::vector<std::promise<std::string>> first(kThreads);
    std::vector<std::promise<std::string>> second(kThreads);
    std::promise<void> edited;
    std::shared_future<void> go = edited.get_future().share();
    auto get = [this] {
        Answer answer = Get(kFtpApi, 3);
        return answer.success ? answer.data["max_conn_per_ip"].asString() +
                                    (answer.data["enable_ftps"].asBool() ? "+ssl" : "")
                              : "failed";
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            first[i].set_value(get());
            // Bounded: the test goes on without this thread's second read.
            if (go.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
                second[i].set_value(get());
            } else {
                second[i].set_value("no edit");
            }
        });
    }
    std::vector<std::string> before;
    for (auto &promise : first) {
        before.push_back(promise.get_future().get());
    }
    SetStoreValue("/etc/ftp.conf", "max_conn_per_ip", "3");
    SetStoreValue("/etc/services.conf", "ftpd-ssl.runkey", "1");
    edited.set_value();
    std::vector<std::string> after;
    for (auto &promise : second) {
        after.push_back(promise.get_future().get());
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(before, std::vector<std::string>(kThreads, "10"));
    EXPECT_EQ(after, std::vector<std::string>(kThreads, "3+ssl"));
}
