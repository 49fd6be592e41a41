// The simulator's stores over time: hand edits seen at the next call,
// temporary files of dead writers removed, a store and the port registry
// changed in one commit, the port check failable like every call, and the
// hosts' request scope.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "tests/support/device.h"

namespace {

using StoreTest = DeviceTest;

// Names in the device's etc/ that are temporary files or a commit record.
std::vector<std::string> LeftoverFiles(const std::string &root)
{
    std::vector<std::string> names;
    DIR *dir = opendir((root + "/etc").c_str());
    if (!dir) {
        return names;
    }
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.find(".tmp.") != std::string::npos || name == "commit.pending") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

// A process id that no process has: a child that has been reaped.
pid_t DeadPid()
{
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

}  // namespace

// A person editing a store by hand sees the edit at the next call, even
// when the edit keeps the file's size and lands within the same clock tick
// as the read before it.
TEST_F(StoreTest, HandEditsAreSeenAtTheNextCall)
{
    struct Edit {
        const char *label;
        const char *path;
        const char *content;
        const char *api;
        int version;
        const char *method;
        const char *expected;  // a text the answer holds after the edit
    };
    const Edit edits[] = {
        {"same size", "/etc/sftp.conf",
         "portnum=\"23\"\nmax_sessions=\"10\"\nhost_key_type=\"ed25519\"\nidle_timeout=\"300\"\n",
         kSftpApi, 1, "get", "\"portnum\":23"},
        {"users", "/etc/users.conf", "admin:1024:101\nbobby:1025:100\nguest:1026:100\n",
         kChrootApi, 2, "load", "\"name\":\"bobby\""},
        {"shares", "/etc/shares.conf", "public|/volume1/public|ftp=2\nvideo|/volume1/photo|ftp=1\n",
         kSecurityApi, 1, "list_ftp_share", "\"video\""},
    };
    WriteDeviceFile("/etc/ftp_chroot.conf", "user:1025:/public\n");
    for (const Edit &edit : edits) {
        SCOPED_TRACE(edit.label);
        // The first call caches the store; the edit follows at once.
        ASSERT_TRUE(Call(edit.api, edit.version, edit.method).success);
        WriteDeviceFile(edit.path, edit.content);
        Answer answer = Call(edit.api, edit.version, edit.method);
        ASSERT_TRUE(answer.success);
        EXPECT_NE(JsonText(answer.data).find(edit.expected), std::string::npos)
            << JsonText(answer.data);
    }
}

TEST_F(StoreTest, AnEditLongAfterTheReadIsSeenToo)
{
    ASSERT_TRUE(Call(kSftpApi, 1, "get").success);
    // Let the cached file settle, so that only its stamp is checked.
    usleep(60 * 1000);
    ASSERT_TRUE(Call(kSftpApi, 1, "get").success);
    SetStoreValue("/etc/sftp.conf", "portnum", "23");
    EXPECT_EQ(JsonText(Call(kSftpApi, 1, "get").data), R"({"enable":false,"portnum":23})");
    // A file broken by hand fails the call rather than answering from the
    // cache.
    usleep(60 * 1000);
    WriteDeviceFile("/etc/sftp.conf", "portnum=\"23\"\nbroken line\n");
    EXPECT_EQ(Call(kSftpApi, 1, "get").code, 1902);
}

TEST_F(StoreTest, TheSimulatorsOwnWritesAreReadBack)
{
    // Writes in quick succession, each of the same size, each read back.
    for (int port : {2222, 2223, 2224, 2225}) {
        ASSERT_TRUE(CallWith(kSftpApi, 1, "set", ParseJson("{\"enable\":true,\"portnum\":" +
                                                           std::to_string(port) + "}"))
                        .success);
        EXPECT_EQ(Call(kSftpApi, 1, "get").data["portnum"].asInt(), port);
    }
}

TEST_F(StoreTest, TemporaryFilesOfDeadWritersGoAtTheNextWrite)
{
    std::string dead = std::to_string(DeadPid());
    WriteDeviceFile("/etc/sftp.conf.tmp." + dead, "portnum=\"9\"\n");
    WriteDeviceFile("/etc/ports.conf.tmp." + dead, "ftp=\"9\"\n");
    // A writer that still runs (this one's parent) keeps its file, and so
    // does a file that only looks like a temporary one.
    std::string alive = std::to_string(getppid());
    WriteDeviceFile("/etc/sftp.conf.tmp." + alive, "");
    WriteDeviceFile("/etc/sftp.conf.tmp.notapid", "");

    ASSERT_TRUE(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2222})").success);

    std::vector<std::string> left = LeftoverFiles(root);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"sftp.conf.tmp." + alive, "sftp.conf.tmp.notapid"}));
}

// A commit that a writer left half-done (record in place, some renames not
// yet made) is completed by the next process that opens the device.
TEST_F(StoreTest, AHalfDoneCommitIsCompletedOnTheNextStart)
{
    std::string dead = std::to_string(DeadPid());
    // As if killed after renaming sftp.conf but before ports.conf.
    WriteDeviceFile("/etc/ports.conf.tmp." + dead,
                    "ftp=\"21\"\nssh=\"2200\"\nsmb=\"445\"\nhttp=\"5000\"\nhttps=\"5001\"\n");
    WriteDeviceFile("/etc/commit.pending", "etc/sftp.conf.tmp." + dead + "\tetc/sftp.conf\n" +
                                               "etc/ports.conf.tmp." + dead +
                                               "\tetc/ports.conf\n");
    SetStoreValue("/etc/sftp.conf", "portnum", "2200");

    qarnsim::Reset();
    ASSERT_EQ(qarnsim::Root(), root);

    EXPECT_EQ(StoreValue("/etc/ports.conf", "ssh"), "2200");
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "2200");
    EXPECT_EQ(LeftoverFiles(root), std::vector<std::string>{});
    EXPECT_EQ(JsonText(Call(kSftpApi, 1, "get").data), R"({"enable":false,"portnum":2200})");
}

TEST_F(StoreTest, AStoreAndTheRegistryChangeTogether)
{
    ASSERT_TRUE(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2222})").success);
    ASSERT_TRUE(Call(kFtpApi, 3, "set", R"({"enable_ftp":true,"enable_ftps":false,"portnum":2121})")
                    .success);
    EXPECT_EQ(StoreValue("/etc/ports.conf", "ssh"), "2222");
    EXPECT_EQ(StoreValue("/etc/ports.conf", "ftp"), "2121");
    EXPECT_EQ(StoreValue("/etc/ftp.conf", "portnum"), "2121");
    EXPECT_EQ(LeftoverFiles(root), std::vector<std::string>{});

    // A registry that cannot be read stops the store's write as well.
    std::string sftp = ReadDeviceFile("/etc/sftp.conf");
    WriteDeviceFile("/etc/ports.conf", "not a registry\n");
    EXPECT_EQ(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2223})").code, 1951);
    EXPECT_EQ(ReadDeviceFile("/etc/sftp.conf"), sftp);
}

// A failing port check counts as a conflict, wherever it is made.
TEST_F(StoreTest, AFailingPortCheckCountsAsAConflict)
{
    qarnsim::FailCall("WebUtils::IsPortConflict");
    EXPECT_EQ(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2222})").code, 1951);
    EXPECT_EQ(StoreValue("/etc/sftp.conf", "portnum"), "22");

    qarnsim::FailCall("WebUtils::IsPortConflict");
    EXPECT_EQ(Call(kFtpApi, 3, "set", R"({"enable_ftp":true,"enable_ftps":false,"portnum":2121})")
                  .code,
              1903);
    EXPECT_EQ(StoreValue("/etc/ftp.conf", "portnum"), "21");
}

TEST_F(StoreTest, AFaultNamedWithColonsIsArmedFromTheEnvironment)
{
    setenv("QARN_SIM_FAIL", "WebUtils::IsPortConflict:2", 1);
    qarnsim::Reset();
    qarnsim::KeepJournal(true);
    EXPECT_TRUE(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2222})").success);
    EXPECT_EQ(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2223})").code, 1951);
    unsetenv("QARN_SIM_FAIL");
}

// Without a test asking for it, the journal is not kept in memory.
TEST_F(StoreTest, TheJournalIsKeptOnlyWhenAsked)
{
    qarnsim::KeepJournal(false);
    ASSERT_TRUE(Call(kSftpApi, 1, "get").success);
    EXPECT_EQ(qarnsim::Journal(), std::vector<std::string>{});
    qarnsim::KeepJournal(true);
    ASSERT_TRUE(Call(kSftpApi, 1, "get").success);
    EXPECT_FALSE(qarnsim::JournalOf("QARNSFTPConfigGet").empty());
}

// The hosts wrap every module call in a request scope, inside which each
// store's stamp is checked once. The scope must still read back what the
// request itself wrote, see a hand edit made between two requests, and
// finish a commit that a killed writer left half-done.
TEST_F(StoreTest, ARequestScopeReadsItsOwnWritesAndSeesEditsBetweenRequests)
{
    {
        qarnsim::RequestScope scope;
        ASSERT_EQ(JsonText(Call(kSftpApi, 1, "get").data), R"({"enable":false,"portnum":22})");
        ASSERT_TRUE(Call(kSftpApi, 1, "set", R"({"enable":true,"portnum":2222})").success);
        EXPECT_EQ(JsonText(Call(kSftpApi, 1, "get").data), R"({"enable":true,"portnum":2222})");
        EXPECT_EQ(Call(kFtpApi, 3, "set", R"({"enable_ftp":true,"enable_ftps":false,"portnum":2222})")
                      .code,
                  1903);
    }

    // Same size, written right after the last read: only the stamp check
    // at the next request can tell.
    SetStoreValue("/etc/sftp.conf", "portnum", "2333");
    {
        qarnsim::RequestScope scope;
        EXPECT_EQ(JsonText(Call(kSftpApi, 1, "get").data), R"({"enable":true,"portnum":2333})");
    }
}

TEST_F(StoreTest, ARequestScopeFinishesAHalfDoneCommitBeforeItReads)
{
    { qarnsim::RequestScope warm; }
    std::string dead = std::to_string(DeadPid());
    WriteDeviceFile("/etc/ports.conf.tmp." + dead,
                    "ftp=\"21\"\nssh=\"2200\"\nsmb=\"445\"\nhttp=\"5000\"\nhttps=\"5001\"\n");
    WriteDeviceFile("/etc/commit.pending", "etc/ports.conf.tmp." + dead + "\tetc/ports.conf\n");
    SetStoreValue("/etc/sftp.conf", "portnum", "2200");

    qarnsim::RequestScope scope;
    EXPECT_EQ(LeftoverFiles(root), std::vector<std::string>{});
    EXPECT_EQ(StoreValue("/etc/ports.conf", "ssh"), "2200");
    // The port check reads the finished registry: 2200 is SFTP's now.
    EXPECT_EQ(Call(kFtpApi, 3, "set", R"({"enable_ftp":true,"enable_ftps":false,"portnum":2200})")
                  .code,
              1903);
}

// A name or an id that stands on two lines of a store is the first line's.
TEST_F(StoreTest, TheFirstLineOfARepeatedNameOrIdWins)
{
    WriteDeviceFile("/etc/users.conf", ReadDeviceFile("/etc/users.conf") +
                                           "alice:2000:100\nzed:1025:100\n");
    WriteDeviceFile("/etc/shares.conf",
                    ReadDeviceFile("/etc/shares.conf") + "public|/volume1/photo|ftp=2\n");

    ASSERT_TRUE(Call(kChrootApi, 2, "save",
                     R"({"rules":[{"type":"user","name":"alice","path":"/public/docs"}]})")
                    .success);
    EXPECT_EQ(ReadDeviceFile("/etc/ftp_chroot.conf"), "user:1025:/public/docs\n");
    EXPECT_EQ(JsonText(Call(kChrootApi, 2, "load").data["rules"]),
              R"([{"name":"alice","path":"/public/docs","path_exist":true,"type":"user"}])");
}

// A root that is missing or an empty folder (a service's fresh state folder)
// gets the sample device; a folder that already holds anything is the
// device as it is and is never seeded over.
TEST_F(StoreTest, AMissingOrEmptyRootIsSeededAndAUsedOneIsLeftAlone)
{
    struct Case {
        const char *label;
        bool makeFolder;
        const char *file;  // one file the folder holds, or null
        bool seeded;
    };
    const Case cases[] = {
        {"missing", false, nullptr, true},
        {"empty folder", true, nullptr, true},
        {"folder with one file", true, "notes.txt", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string other = root + "-" + std::to_string(&c - cases);
        if (c.makeFolder) {
            ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
        }
        if (c.file) {
            std::string path = other + "/" + c.file;
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        setenv("QARN_ROOT", other.c_str(), 1);
        qarnsim::Reset();
        EXPECT_EQ(qarnsim::Root(), other);
        EXPECT_EQ(access((other + "/etc/ftp.conf").c_str(), F_OK) == 0, c.seeded);
        Answer answer = Call(kFtpApi, 3, "get");
        EXPECT_EQ(answer.success, c.seeded) << "code " << answer.code;
    }
    setenv("QARN_ROOT", root.c_str(), 1);
    qarnsim::Reset();
}
