#include "host/device_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/sim.h"

std::string HostRunDirectory(std::string &error)
{
    std::string root = qarnsim::Root();
    if (root.empty()) {
        error = "the device root cannot be created";
        return "";
    }
    std::string run = root + "/run";
    if (mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + run + ": " + strerror(errno);
        return "";
    }
    struct stat info;
    if (lstat(run.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = run + " is not a directory";
        return "";
    }
    return run;
}

DeviceLock::~DeviceLock()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool DeviceLock::Open(std::string &error)
{
    std::string run = HostRunDirectory(error);
    if (run.empty()) {
        return false;
    }
    std::string path = run + "/webapi.lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error = "cannot open the device lock " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool DeviceLock::LockFile(int operation)
{
    int result;
    do {
        result = flock(fd_, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool DeviceLock::Lock(bool exclusive)
{
    if (fd_ < 0) {
        return false;
    }
    std::unique_lock<std::mutex> hold(mutex_);
    if (exclusive) {
        ++waitingWriters_;
        // All threads share one file lock (one descriptor): a writer waits
        // for every reader, also one still taking the file lock shared.
        changed_.wait(hold, [this] { return !writer_ && readers_ == 0 && !takingFile_; });
        --waitingWriters_;
        writer_ = true;
        hold.unlock();
        // Other threads wait on writer_ while the file lock is taken.
        if (LockFile(LOCK_EX)) {
            return true;
        }
        hold.lock();
        writer_ = false;
        changed_.notify_all();
        return false;
    }
    changed_.wait(hold, [this] { return !writer_ && waitingWriters_ == 0 && !takingFile_; });
    // The first reader of a group takes the file lock for all of them. When
    // that must wait (a writer of another process), it waits without the
    // mutex, and the other readers wait for it on takingFile_, as they
    // would on the file lock.
    if (readers_ == 0 && !LockFile(LOCK_SH | LOCK_NB)) {
        if (errno != EWOULDBLOCK) {
            return false;
        }
        takingFile_ = true;
        hold.unlock();
        bool taken = LockFile(LOCK_SH);
        hold.lock();
        takingFile_ = false;
        changed_.notify_all();
        if (!taken) {
            return false;
        }
    }
    ++readers_;
    return true;
}

bool DeviceLock::TryLockShared()
{
    if (fd_ < 0) {
        return false;
    }
    // No holder of the mutex waits while it holds it, so taking it is no
    // wait; a reader that waits for the file lock is seen by takingFile_.
    std::lock_guard<std::mutex> hold(mutex_);
    if (writer_ || waitingWriters_ > 0 || takingFile_) {
        return false;
    }
    if (readers_ == 0 && !LockFile(LOCK_SH | LOCK_NB)) {
        return false;
    }
    ++readers_;
    return true;
}

void DeviceLock::Unlock(bool exclusive)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (exclusive) {
        flock(fd_, LOCK_UN);
        writer_ = false;
    } else if (--readers_ == 0) {
        flock(fd_, LOCK_UN);
    }
    changed_.notify_all();
}

StoreLock::StoreLock(const char *name)
{
    std::string error;
    std::string dir = HostRunDirectory(error);
    if (!dir.empty()) {
        fd_ = open((dir + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    int result = -1;
    while (fd_ >= 0 && (result = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (fd_ >= 0 && result != 0) {
        close(fd_);
        fd_ = -1;
    }
}

StoreLock::~StoreLock()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}
