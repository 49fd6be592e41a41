// The device lock: one lock file in the device root, <root>/run/webapi.lock,
// that every module call holds for its whole length (flock: shared for
// reading methods, exclusive for writing ones), so that requests of
// different processes on one device never interleave their writes.
#pragma once

#include <string>

// The directory of the host's own files under the device root, created
// (mode 0700) when missing; empty with `error` set when it cannot be.
std::string HostRunDirectory(std::string &error);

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
    void Unlock();

private:
    int fd_ = -1;
};

// Holds the lock for one scope.
class DeviceLockHold {
public:
    DeviceLockHold(DeviceLock &lock, bool exclusive) : lock_(lock), held_(lock.Lock(exclusive)) {}
    ~DeviceLockHold()
    {
        if (held_) {
            lock_.Unlock();
        }
    }
    DeviceLockHold(const DeviceLockHold &) = delete;
    DeviceLockHold &operator=(const DeviceLockHold &) = delete;
    bool Held() const { return held_; }

private:
    DeviceLock &lock_;
    bool held_;
};
