// Paths under the device root that the live code acts on with root's
// rights: every one is resolved beneath the root without following a
// symbolic link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so a
// link that a session planted can never take a chown, chmod or ACL outside
// the folder the path names.
#pragma once

#include <string>

namespace qarnsim {
namespace live {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd &&other) noexcept : fd_(other.Release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens the directory at `devicePath` ("/volume1/homes/alice") beneath the
// device root; invalid (errno set: ELOOP for a link on the way, ENOTDIR,
// ENOENT, EXDEV) when it is not a directory reached without links.
Fd OpenDirectoryBeneath(const std::string &devicePath);

// Opens `name` in the directory `dirFd` without following a link: a
// directory or a regular file only; invalid otherwise.
Fd OpenEntryBeneath(int dirFd, const char *name, bool directory);

// Makes the directory at `devicePath` and every missing one above it,
// beneath the root and without following links; the new ones get `mode`.
// Invalid (errno set) when a component is a link or not a directory.
Fd MakeDirectoryBeneath(const std::string &devicePath, unsigned int mode);

// What went wrong with a path, for the lines on stderr.
std::string WhyRefused(int error);

}  // namespace live
}  // namespace qarnsim
