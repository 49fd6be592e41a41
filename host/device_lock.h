// The device lock: one lock file in the device root, <root>/run/webapi.lock,
// that every module call holds for its whole length (flock: shared for
// reading methods, exclusive for writing ones), so that requests of
// different processes on one device never interleave their writes.
//
// Inside one process the lock is also a readers-writer lock between
// threads: readers run together, a writer runs alone, and a waiting writer
// lets no new reader in, so a stream of reads cannot starve it. The flock
// is held shared from the first reader to the last one of a group.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

// The directory of the host's own files under the device root, created
// (mode 0700) when missing; empty with `error` set when it cannot be.
std::string HostRunDirectory(std::string &error);

// Serialises one host store's read-modify-write across processes and
// threads for one scope: each holder opens <run>/NAME.lock itself, and
// flock excludes the others.
class StoreLock {
public:
    explicit StoreLock(const char *name);
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class DeviceLock {
public:
    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

    // Opens (creates) the lock file; false with `error` set.
    bool Open(std::string &error);
    // Waits for the lock; false when the lock cannot be taken.
    bool Lock(bool exclusive);
    // Takes the lock shared only when that needs no wait: no writer holds
    // it or waits for it, here or in another process, and no other reader
    // waits for the file lock (false then too).
    bool TryLockShared();
    void Unlock(bool exclusive);

private:
    bool LockFile(int operation);

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;         // threads holding the lock shared
    int waitingWriters_ = 0;  // threads waiting to hold it exclusively
    bool writer_ = false;     // a thread holds it exclusively
    bool takingFile_ = false; // the first reader of a group waits for the file lock
};

// Holds the lock for one scope.
class DeviceLockHold {
public:
    DeviceLockHold(DeviceLock &lock, bool exclusive)
        : lock_(lock), exclusive_(exclusive), held_(lock.Lock(exclusive))
    {
    }
    // Shared, and only when that needs no wait (DeviceLock::TryLockShared).
    struct NoWait {};
    DeviceLockHold(DeviceLock &lock, NoWait)
        : lock_(lock), exclusive_(false), held_(lock.TryLockShared())
    {
    }
    ~DeviceLockHold()
    {
        if (held_) {
            lock_.Unlock(exclusive_);
        }
    }
    DeviceLockHold(const DeviceLockHold &) = delete;
    DeviceLockHold &operator=(const DeviceLockHold &) = delete;
    bool Held() const { return held_; }

private:
    DeviceLock &lock_;
    bool exclusive_;
    bool held_;
};
