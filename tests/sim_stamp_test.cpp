// When the simulator trusts what it parsed before, and when it reads a store
// again: a stamp of a file that was still changing is not trusted, a file
// replaced under the old modification time is read again; and a port list
// that cannot be read fails the port check instead of being passed by.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/webapi.h"
#include "tests/ftp_fixture.h"

namespace {

long long Nanoseconds(const struct timespec &time)
{
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// How many times `path` was opened since the last call, by inotify.
class OpenCounter {
public:
    explicit OpenCounter(const std::string &path)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) {
            watch_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
        }
    }
    ~OpenCounter()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OpenCounter(const OpenCounter &) = delete;
    OpenCounter &operator=(const OpenCounter &) = delete;

    bool Ready() const { return fd_ >= 0 && watch_ >= 0; }

    int Opens()
    {
        int opens = 0;
        alignas(struct inotify_event) char buffer[4096];
        for (int round = 0; round < 1000; ++round) {
            ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
                if (event->mask & IN_OPEN) {
                    ++opens;
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int fd_ = -1;
    int watch_ = -1;
};

class StoreStampTest : public FtpTest {
protected:
    std::string FtpPath() const { return root + "/etc/ftp.conf"; }

    // Waits until the file's last change lies well past the simulator's
    // settle time (20 ms), by the clock the stamps come from.
    void WaitUntilSettled(const std::string &path) const
    {
        for (int round = 0; round < 400; ++round) {
            struct stat status;
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            long long changed = std::max(Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim));
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            if (Nanoseconds(now) - changed > 40LL * 1000 * 1000) {
                return;
            }
            usleep(5000);
        }
        FAIL() << path << " never settled";
    }

    int Port()
    {
        Answer answer = Get(3);
        EXPECT_TRUE(answer.success);
        return answer.data["portnum"].asInt();
    }
};

}  // namespace

TEST_F(StoreStampTest, AStampTakenWhileTheFileStillChangesIsNotTrusted)
{
    ASSERT_EQ(Port(), 21);
    OpenCounter counter(FtpPath());
    ASSERT_TRUE(counter.Ready());

    // Left alone long enough: the stamp alone is trusted, the file is not
    // opened again.
    WaitUntilSettled(FtpPath());
    Port();
    counter.Opens();
    ASSERT_EQ(Port(), 21);
    EXPECT_EQ(counter.Opens(), 0);

    // A change stamped ahead of the clock is still in progress however long
    // the test takes: every use reads the file again.
    struct timespec later;
    clock_gettime(CLOCK_REALTIME, &later);
    later.tv_sec += 3600;
    const struct timespec times[2] = {later, later};
    ASSERT_EQ(utimensat(AT_FDCWD, FtpPath().c_str(), times, 0), 0);
    Port();
    counter.Opens();
    for (int use = 0; use < 3; ++use) {
        EXPECT_EQ(Port(), 21);
        EXPECT_GE(counter.Opens(), 1) << "use " << use << " trusted an unsettled stamp";
    }
}

TEST_F(StoreStampTest, AFileReplacedUnderTheOldModificationTimeIsReadAgain)
{
    ASSERT_EQ(Port(), 21);
    WaitUntilSettled(FtpPath());
    ASSERT_EQ(Port(), 21);  // parsed from a settled file: trusted by its stamp
    struct stat before;
    ASSERT_EQ(stat(FtpPath().c_str(), &before), 0);

    // The same size, written to a new file that is given the old
    // modification time and renamed over the store, as an editor or a
    // restore from a backup does.
    std::string text = ReadDeviceFile("/etc/ftp.conf");
    size_t at = text.find("portnum=\"21\"");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 12, "portnum=\"23\"");
    std::string replacement = FtpPath() + ".new";
    FILE *out = fopen(replacement.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), out), text.size());
    ASSERT_EQ(fclose(out), 0);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
    ASSERT_EQ(rename(replacement.c_str(), FtpPath().c_str()), 0);
    struct stat after;
    ASSERT_EQ(stat(FtpPath().c_str(), &after), 0);
    ASSERT_EQ(Nanoseconds(after.st_mtim), Nanoseconds(before.st_mtim));
    ASSERT_EQ(after.st_size, before.st_size);

    EXPECT_EQ(Port(), 23);
}

namespace {

struct RegistryCase {
    const char *name;
    const char *registry;  // etc/ports.conf, or nullptr for none
    bool conflict;         // the port check of "ftp" 2121: taken, or failed
};

void PrintTo(const RegistryCase &c, std::ostream *out) { *out << c.name; }

}  // namespace

class PortRegistryTest : public FtpTest, public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(PortRegistryTest, AListThatCannotBeReadFailsTheCheck)
{
    const RegistryCase &c = GetParam();
    if (c.registry) {
        WriteDeviceFile("/etc/ports.conf", c.registry);
    } else {
        ASSERT_EQ(unlink((root + "/etc/ports.conf").c_str()), 0);
    }
    // The web server's check counts a registry it cannot read as a conflict.
    EXPECT_EQ(WebUtils::IsPortConflict("ftp", 2121, 2121) != 0, c.conflict);
    // The module takes it as a port in use and stores nothing.
    std::string before = ReadDeviceFile("/etc/ftp.conf");
    Answer answer = Set(3, R"({"enable_ftp":true,"enable_ftps":false,"portnum":2121})");
    EXPECT_EQ(answer.success, !c.conflict);
    if (c.conflict) {
        EXPECT_EQ(answer.code, 1903);
        EXPECT_EQ(ReadDeviceFile("/etc/ftp.conf"), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Registries, PortRegistryTest,
    ::testing::Values(
        RegistryCase{"Free", "ftp=\"21\"\nssh=\"22\"\nsmb=\"445\"\n", false},
        RegistryCase{"Taken", "ftp=\"21\"\nsmb=\"2000:3000\"\n", true},
        RegistryCase{"WordInAList", "ftp=\"21\"\nsmb=\"445,abc\"\nssh=\"22\"\n", true},
        RegistryCase{"PortOutOfRange", "ftp=\"21\"\nsmb=\"99999\"\n", true},
        RegistryCase{"HalfARange", "ftp=\"21\"\nsmb=\"3000:\"\n", true},
        RegistryCase{"EmptyList", "ftp=\"21\"\nsmb=\"\"\n", true},
        RegistryCase{"NotAStore", "this is no store\n", true},
        RegistryCase{"Missing", nullptr, true}),
    [](const ::testing::TestParamInfo<RegistryCase> &info) { return std::string(info.param.name); });
