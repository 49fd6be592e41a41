/*
 * Keeps the access token in a file, makes it on first use and checks presented tokens against it.
 * LoadOrCreateToken creates the file when its name is absent and otherwise reads it; when another
 * process creates it in between, that file is read, so both hosts share one token. A file that
 * fails the checks is refused, not replaced. BearerToken cuts the token out of a header value and
 * TokenMatches compares such a text with the expected one.
 */
#include "serve/token.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/device_lock.h"

namespace {

const size_t kTokenBytes = 32;
const size_t kTokenDigits = kTokenBytes * 2;

// Upper-case digits are refused: NewToken writes lower case, and TokenMatches compares characters,
// not values.
bool IsTokenText(const std::string &text)
{
    return text.size() == kTokenDigits &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool NewToken(std::string &token, std::string &error)
{
    unsigned char bytes[kTokenBytes];
    size_t filled = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on until the array is full. With flags 0 it waits until the kernel's random source is ready.
    while (filled < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string("cannot get random bytes: ") + strerror(errno);
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    token.clear();
    for (unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0x0f];
    }
    return true;
}

// write may take only part of the text, so each round continues where the last one stopped. A
// result of zero counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::string &text)
{
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// The owner of the folder that holds `path`, or false when it cannot be read.
bool FolderOwner(const std::string &path, uid_t &uid, gid_t &gid)
{
    size_t slash = path.rfind('/');
    // "run/x" gives "run", "/x" gives "/", and a bare "x" gives the current directory.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        return false;
    }
    uid = info.st_uid;
    gid = info.st_gid;
    return true;
}

// Creates `path` holding a new token: written to a private temporary file
// first and linked into place, so the token file is never seen half
// written and an existing one is never replaced.
enum class Created { Yes, Exists, Failed };

// `token` is filled before the file exists, so after Exists or Failed it holds a value that is in
// no token file; on Exists the caller must read the real one.
Created CreateTokenFile(const std::string &path, std::string &token, std::string &error)
{
    if (!NewToken(token, error)) {
        return Created::Failed;
    }
    std::string temporary = path + ".new." + std::to_string(getpid());
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create the token file " + temporary + ": " + strerror(errno);
        return Created::Failed;
    }
    // open applies the umask to its mode, which could take away even the owner's bits; fchmod sets
    // exactly 0600.
    bool written = fchmod(fd, 0600) == 0;
    // Root (the live service) makes the file for the folder's owner, the
    // service account that also reads it when it serves the same device.
    uid_t ownerUid = 0;
    gid_t ownerGid = 0;
    if (written && geteuid() == 0 && FolderOwner(path, ownerUid, ownerGid) && ownerUid != 0) {
        // A failed change of owner fails the whole creation, since a 0600 file left to root would
        // be unreadable to the folder's owner.
        written = fchown(fd, ownerUid, ownerGid) == 0;
    }
    // The data is synced before the link gives it its final name, so a crash does not leave that
    // name on a file with missing content.
    written = written && WriteAll(fd, token + "\n") && fsync(fd) == 0;
    // Kept apart from `written` so that the descriptor is closed even when writing failed.
    bool closed = close(fd) == 0;
    if (!written || !closed) {
        error = "cannot write the token file " + temporary;
        unlink(temporary.c_str());
        return Created::Failed;
    }
    // link fails with EEXIST where rename would replace the file. Its errno is saved because the
    // unlink may change it; removing the temporary name leaves the content reachable through
    // `path`.
    int linked = link(temporary.c_str(), path.c_str());
    int linkError = errno;
    unlink(temporary.c_str());
    if (linked != 0) {
        if (linkError == EEXIST) {
            return Created::Exists;
        }
        error = "cannot create the token file " + path + ": " + strerror(linkError);
        return Created::Failed;
    }
    return Created::Yes;
}

// The checks run on the open descriptor, so the file that was checked is the one that is read,
// even if the name changes meanwhile. O_NOFOLLOW refuses a link as the last part of the path, and
// O_NONBLOCK avoids waiting on a FIFO.
bool ReadTokenFile(const std::string &path, std::string &token, std::string &error)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open the token file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    std::string problem;
    // Root also takes the file of its folder's owner: that account can
    // change the folder anyway.
    uid_t ownerUid = 0;
    gid_t ownerGid = 0;
    bool foldersOwn = geteuid() == 0 && FolderOwner(path, ownerUid, ownerGid);
    if (fstat(fd, &info) != 0) {
        problem = std::string("cannot read its status: ") + strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "it is not a regular file";
    } else if (info.st_uid != geteuid() && !(foldersOwn && info.st_uid == ownerUid)) {
        problem = "it belongs to another user";
    } else if ((info.st_mode & 0077) != 0) {
        problem = "other users may read or write it (its mode must be 0600)";
    }
    // Room for 64 digits, a newline and the terminator, so at most 65 bytes are read. The extra
    // byte exposes a longer token: 65 digits stay 65 characters after the newline step and are
    // refused.
    char text[kTokenDigits + 2] = {};
    ssize_t n = 0;
    if (problem.empty()) {
        n = read(fd, text, sizeof(text) - 1);
        if (n < 0) {
            problem = std::string("cannot read it: ") + strerror(errno);
        }
    }
    close(fd);
    if (!problem.empty()) {
        error = "refusing the token file " + path + ": " + problem;
        return false;
    }
    std::string content(text, static_cast<size_t>(n));
    if (!content.empty() && content.back() == '\n') {
        content.pop_back();
    }
    if (!IsTokenText(content)) {
        error = "refusing the token file " + path + ": it does not hold 64 lower-case hex digits";
        return false;
    }
    token = content;
    return true;
}

}  // namespace

std::string DefaultTokenFile(std::string &error)
{
    std::string run = HostRunDirectory(error);
    return run.empty() ? "" : run + "/webapi.token";
}

// lstat makes a dangling link count as present, so it goes to ReadTokenFile and is refused there.
bool LoadOrCreateToken(const std::string &path, std::string &token, std::string &error)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        // Only a missing name leads to creation; other errors, such as a folder that may not be
        // searched, are reported.
        if (errno != ENOENT) {
            error = "cannot read the token file " + path + ": " + strerror(errno);
            return false;
        }
        switch (CreateTokenFile(path, token, error)) {
        case Created::Yes:
            return true;
        case Created::Failed:
            return false;
        case Created::Exists:
            break;  // another host made it just now: use that one
        }
    }
    return ReadTokenFile(path, token, error);
}

// An empty `expected` matches nothing, not even an empty presented token. A wrong length returns
// early, which tells only the length, and that is fixed for these tokens.
bool TokenMatches(const std::string &expected, const std::string &presented)
{
    if (expected.empty() || presented.size() != expected.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Differing bits pile up and no round ends the loop early: "ab" against "ac" leaves 'b' ^
        // 'c' = 1, so the result is false.
        difference |= static_cast<unsigned char>(expected[i] ^ presented[i]);
    }
    return difference == 0;
}

// The scheme's case does not matter, and further spaces around the token are dropped: in "Bearer
// abc " the token runs from position 8 to 10. Its form is not checked here; a wrong one simply
// fails to match.
std::string BearerToken(const std::string &authorization)
{
    const char scheme[] = "bearer ";
    const size_t schemeLength = sizeof(scheme) - 1;
    if (authorization.size() <= schemeLength ||
        strncasecmp(authorization.c_str(), scheme, schemeLength) != 0) {
        return "";
    }
    size_t start = authorization.find_first_not_of(' ', schemeLength);
    if (start == std::string::npos) {
        return "";
    }
    size_t end = authorization.find_last_not_of(" \t");
    return authorization.substr(start, end - start + 1);
}
