// Writing files under the root: atomic writes, multi-file commits and the
// recovery of a commit that a crashed writer left half-done, stale
// temporary files, appends and directories.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/internal.h"
#include "sim/sim.h"

namespace qarnsim {

namespace {

// The pending multi-file commit, relative to the root.
const char kCommitPath[] = "/etc/commit.pending";
// Held while a commit is made or finished, so that a process starting up
// never finishes a commit that another process is still making.
const char kCommitLockPath[] = "/etc/commit.lock";

// An exclusive hold of the commit lock for one scope; without a root or a
// lock file it holds nothing, and the commit goes on as before.
class CommitLock {
public:
    explicit CommitLock(const std::string &root)
    {
        if (root.empty()) {
            return;
        }
        fd_ = open((root + kCommitLockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   0644);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~CommitLock()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    CommitLock(const CommitLock &) = delete;
    CommitLock &operator=(const CommitLock &) = delete;

private:
    int fd_ = -1;
};

// Finishes the commit that `record` describes; the caller holds the lock.
void FinishCommit(const std::string &root, const std::string &record);

std::string TemporaryName(const std::string &path)
{
    return path + ".tmp." + std::to_string(getpid());
}

// Writes `content` to a new temporary file next to `path`, flushed; its
// name in `temporary`.
bool WriteTemporary(const std::string &path, const std::string &content, std::string &temporary)
{
    temporary = TemporaryName(path);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SIM_ERROR(kErrIo);
        return false;
    }
    bool written = WriteAll(fd, content) && fsync(fd) == 0;
    if (close(fd) != 0) {
        written = false;
    }
    if (!written) {
        unlink(temporary.c_str());
        SIM_ERROR(kErrIo);
    }
    return written;
}

// Whether the text is a process id of a process that is gone.
bool IsDeadWriter(const char *pidText)
{
    if (!*pidText || strspn(pidText, "0123456789") != strlen(pidText) || strlen(pidText) > 9) {
        return false;
    }
    pid_t pid = static_cast<pid_t>(atol(pidText));
    if (pid <= 0 || pid == getpid()) {
        return false;
    }
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the temporary files of `path` whose writer is gone: what a write
// killed between creating and renaming its temporary file left behind.
void RemoveStaleTemporaries(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    std::string directory = path.substr(0, slash);
    std::string prefix = path.substr(slash + 1) + ".tmp.";
    DIR *dir = opendir(directory.c_str());
    if (!dir) {
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
            IsDeadWriter(entry->d_name + prefix.size())) {
            unlink((directory + "/" + entry->d_name).c_str());
        }
    }
    closedir(dir);
}

bool PrepareDirectory(const std::string &path)
{
    if (path.empty()) {
        SIM_ERROR(kErrNoSuchFile);
        return false;
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos || MakeDirectories(path.substr(0, slash));
}

// Root-relative form of an absolute path under the root.
std::string RelativeToRoot(const std::string &path, const std::string &root)
{
    return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1)
                                                              : path;
}

}  // namespace

bool WriteAll(int fd, const std::string &content)
{
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool MakeDirectories(const std::string &path)
{
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        partial = path.substr(0, end);
        start = end + 1;
        if (partial.empty()) {
            continue;
        }
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            SIM_ERROR(kErrIo);
            return false;
        }
    }
    return true;
}

bool WriteFileAtomic(const std::string &path, const std::string &content)
{
    return CommitFiles({{path, content}});
}

bool CommitFiles(const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string root = Root();
    for (const auto &file : files) {
        if (!PrepareDirectory(file.first)) {
            return false;
        }
    }
    CommitLock lock(root);
    FinishCommit(root, root.empty() ? "" : root + kCommitPath);
    for (const auto &file : files) {
        RemoveStaleTemporaries(file.first);
    }
    // A writer killed while it wrote its commit record leaves the record's
    // temporary file; no store names it, so every commit looks for them.
    if (!root.empty()) {
        RemoveStaleTemporaries(root + kCommitPath);
    }
    std::vector<std::string> temporaries;
    auto discard = [&temporaries]() {
        for (const std::string &temporary : temporaries) {
            unlink(temporary.c_str());
        }
    };
    for (const auto &file : files) {
        std::string temporary;
        if (!WriteTemporary(file.first, file.second, temporary)) {
            discard();
            return false;
        }
        temporaries.push_back(temporary);
    }
    // Several files change together through a commit record: once it is in
    // place the renames are done, by this process or, after a crash, by the
    // next one that touches the device (RecoverCommit).
    std::string record;
    if (files.size() > 1) {
        std::string intent;
        for (size_t i = 0; i < files.size(); ++i) {
            intent += RelativeToRoot(temporaries[i], root) + "\t" +
                      RelativeToRoot(files[i].first, root) + "\n";
        }
        record = DevicePath(kCommitPath);
        std::string recordTemporary;
        if (record.empty() || !WriteTemporary(record, intent, recordTemporary)) {
            discard();
            return false;
        }
        if (rename(recordTemporary.c_str(), record.c_str()) != 0) {
            unlink(recordTemporary.c_str());
            discard();
            SIM_ERROR(kErrIo);
            return false;
        }
    }
    bool renamed = true;
    for (size_t i = 0; i < files.size(); ++i) {
        NoteWrite(files[i].first);
        if (rename(temporaries[i].c_str(), files[i].first.c_str()) != 0) {
            renamed = false;
        }
    }
    if (!record.empty()) {
        unlink(record.c_str());
    }
    if (!renamed) {
        discard();
        SIM_ERROR(kErrIo);
    }
    return renamed;
}

void RecoverCommit()
{
    // The usual case, no record, costs one failed lookup, no lock and no
    // path string of its own (the record's path is resolved once per root).
    static const std::string kCommitDevicePath = kCommitPath;
    const std::string &record = ResolvedPath(&kCommitDevicePath, kCommitDevicePath);
    if (record.empty() || access(record.c_str(), F_OK) != 0) {
        return;
    }
    std::string root = Root();
    if (root.empty()) {
        return;
    }
    CommitLock lock(root);
    FinishCommit(root, std::string(record));
}

namespace {

void FinishCommit(const std::string &root, const std::string &record)
{
    if (record.empty()) {
        return;
    }
    std::string intent;
    int fd = open(record.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    bool read = ReadAll(fd, intent);
    close(fd);
    if (!read) {
        return;
    }
    // The record was renamed into place whole, so every line is complete.
    for (const std::string &line : SplitLines(intent)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) {
            continue;
        }
        std::string temporary = root + "/" + line.substr(0, tab);
        std::string target = root + "/" + line.substr(tab + 1);
        // A temporary that is gone was renamed before the crash.
        if (access(temporary.c_str(), F_OK) == 0) {
            NoteWrite(target);
            rename(temporary.c_str(), target.c_str());
        }
    }
    unlink(record.c_str());
}

}  // namespace

bool AppendLine(const std::string &path, const std::string &line)
{
    if (!PrepareDirectory(path)) {
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        SIM_ERROR(kErrIo);
        return false;
    }
    bool written = WriteAll(fd, line + "\n");
    close(fd);
    if (!written) {
        SIM_ERROR(kErrIo);
    }
    return written;
}

}  // namespace qarnsim
