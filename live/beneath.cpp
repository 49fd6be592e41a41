// Resolution beneath the device root with openat2(2): the kernel refuses
// every symbolic link on the way and every step out of the root, so no
// check-then-use race is left between looking at a path and using it.
#include "live/beneath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const unsigned long long kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int OpenAt2(int dirFd, const char *path, unsigned long long flags)
{
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = flags | O_CLOEXEC;
    how.resolve = kResolve;
    long fd;
    do {
        fd = syscall(SYS_openat2, dirFd, path, &how, sizeof(how));
    } while (fd < 0 && errno == EAGAIN);
    return static_cast<int>(fd);
}

Fd OpenRoot()
{
    std::string root = Root();
    if (root.empty()) {
        errno = ENOENT;
        return Fd();
    }
    return Fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The device path without its leading slashes, "." for the root itself.
std::string Relative(const std::string &devicePath)
{
    size_t first = devicePath.find_first_not_of('/');
    return first == std::string::npos ? "." : devicePath.substr(first);
}

}  // namespace

void Fd::Reset(int fd)
{
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

Fd OpenDirectoryBeneath(const std::string &devicePath)
{
    Fd root = OpenRoot();
    if (!root.Valid()) {
        return Fd();
    }
    return Fd(OpenAt2(root.Get(), Relative(devicePath).c_str(), O_RDONLY | O_DIRECTORY));
}

Fd OpenEntryBeneath(int dirFd, const char *name, bool directory)
{
    // O_NONBLOCK: a FIFO planted under the name never blocks the open; the
    // type is checked on the descriptor afterwards.
    Fd fd(OpenAt2(dirFd, name,
                  O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0)));
    struct stat st;
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
        return Fd();
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        errno = directory ? ENOTDIR : EINVAL;
        return Fd();
    }
    return fd;
}

Fd MakeDirectoryBeneath(const std::string &devicePath, unsigned int mode)
{
    Fd current = OpenRoot();
    std::string rest = Relative(devicePath);
    size_t start = 0;
    while (current.Valid() && start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        std::string part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            errno = EXDEV;
            return Fd();
        }
        if (mkdirat(current.Get(), part.c_str(), static_cast<mode_t>(mode)) != 0 &&
            errno != EEXIST) {
            return Fd();
        }
        current = Fd(OpenAt2(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    }
    return current;
}

std::string WhyRefused(int error)
{
    switch (error) {
    case ELOOP:
        return "it is a symbolic link or lies behind one";
    case EXDEV:
        return "it leads out of the device root";
    case ENOTDIR:
        return "it is not a folder";
    case ENOENT:
        return "it does not exist";
    default:
        return strerror(error);
    }
}

}  // namespace live
}  // namespace qarnsim
