// This device root's records of the processes that live mode starts: their
// folders and pid files under <root>/live/, the identity of a daemon's
// namespace, and which running processes are this root's.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

std::string TokenSeenBy(int pid)
{
    std::string token;
    std::string path = "/proc/" + std::to_string(pid) + "/root" + kTokenFile;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        char text[64];
        ssize_t n = read(fd, text, sizeof(text));
        if (n > 0) {
            token.assign(text, static_cast<size_t>(n));
        }
        close(fd);
    }
    return token;
}


}  // namespace

// The processes of namespace `ns` that run `program` (any program when
// `program` is empty).
std::vector<int> NamespaceProcesses(const std::string &ns, const std::string &program)
{
    std::vector<int> members;
    DIR *proc = opendir("/proc");
    if (!proc) {
        return members;
    }
    while (struct dirent *entry = readdir(proc)) {
        char *stop = nullptr;
        long pid = strtol(entry->d_name, &stop, 10);
        if (!stop || *stop != '\0' || pid <= 1) {
            continue;
        }
        int id = static_cast<int>(pid);
        if (NamespaceOf(id) == ns && (program.empty() || RunsProgram(id, program))) {
            members.push_back(id);
        }
    }
    closedir(proc);
    return members;
}

std::string NamespaceRecordPath(const std::string &name)
{
    std::string dir = DaemonDir(name);
    return dir.empty() ? "" : dir + "/namespace";
}

// The mount namespace of a process as "DEV:INODE"; empty when unknown.
std::string NamespaceOf(int pid)
{
    struct stat st;
    std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The file at `path` as "DEV:INODE"; empty when it cannot be seen.
std::string FileId(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}


// Whether the process sees this root's account file as its /etc/passwd
// and the token of its start (not knowable for a process confined by
// chroot).
bool SeesOurAccounts(int pid, const Identity &identity)
{
    std::string seen = FileId("/proc/" + std::to_string(pid) + "/root/etc/passwd");
    return !seen.empty() && seen == identity.passwd &&
           (identity.token.empty() || TokenSeenBy(pid) == identity.token);
}

// A new random token, 32 hex digits; empty when no randomness is to be had.
std::string NewToken()
{
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return "";
    }
    std::string token;
    for (unsigned char byte : bytes) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", byte);
        token += hex;
    }
    return token;
}

// Whether the process runs `program` (also when the file was replaced since).
bool RunsProgram(int pid, const std::string &program)
{
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    std::string exe(target);
    return exe == program || exe == program + " (deleted)";
}

// Alive and not a zombie.
bool ProcessAlive(int pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
        return false;
    }
    std::string stat;
    FILE *in = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!in) {
        return false;
    }
    char line[512];
    bool zombie = false;
    if (fgets(line, sizeof(line), in)) {
        const char *close = strrchr(line, ')');
        zombie = close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
    }
    fclose(in);
    return !zombie;
}

bool ReadText(const std::string &path, std::string &text)
{
    if (access(path.c_str(), F_OK) != 0) {
        return false;
    }
    return ReadFile(path, text);
}

int ReadPid(const std::string &path)
{
    std::string text;
    if (!ReadText(path, text)) {
        return 0;
    }
    char *stop = nullptr;
    long pid = strtol(text.c_str(), &stop, 10);
    if (!stop || stop == text.c_str() || pid <= 1 || pid > 4194304) {
        return 0;
    }
    return static_cast<int>(pid);
}


// The processes of this root's daemon namespace: none unless one of them
// shows the namespace to be ours.
std::vector<int> NamespaceMembers(const Identity &identity, const std::string &program)
{
    std::vector<int> members = NamespaceProcesses(identity.ns, program);
    for (int pid : members) {
        if (SeesOurAccounts(pid, identity)) {
            return members;
        }
    }
    return {};
}

bool ReadIdentity(const std::string &name, Identity &identity)
{
    std::string text;
    if (!ReadText(NamespaceRecordPath(name), text)) {
        return false;
    }
    std::vector<std::string> lines = SplitLines(text);
    if (lines.size() < 2 || lines[0].empty() || lines[1].empty()) {
        return false;
    }
    identity.ns = lines[0];
    identity.passwd = lines[1];
    identity.token = lines.size() > 2 ? lines[2] : "";
    return true;
}

std::string DaemonDir(const std::string &name)
{
    std::string root = Root();
    if (root.empty()) {
        return "";
    }
    std::string live = root + "/live";
    std::string dir = live + "/" + name;
    if (!MakeDirectories(dir)) {
        return "";
    }
    // Keys, hashes and configuration are for root alone.
    chmod(live.c_str(), 0700);
    chmod(dir.c_str(), 0700);
    return dir;
}

std::string PidFile(const std::string &name)
{
    std::string dir = DaemonDir(name);
    return dir.empty() ? "" : dir + "/daemon.pid";
}

std::string LogFile(const std::string &name)
{
    std::string dir = DaemonDir(name);
    return dir.empty() ? "" : dir + "/daemon.log";
}

int RunningDaemon(const std::string &name, const std::string &program)
{
    int pid = ReadPid(PidFile(name));
    Identity identity;
    if (pid == 0 || !ReadIdentity(name, identity)) {
        return 0;
    }
    if (!ProcessAlive(pid) || !RunsProgram(pid, program) || NamespaceOf(pid) != identity.ns ||
        !SeesOurAccounts(pid, identity)) {
        return 0;
    }
    return pid;
}

bool WritePrivateFile(const std::string &path, const std::string &content, int mode)
{
    // Generated again at every start, so not flushed to disk: a new file
    // under a temporary name, renamed over the old one, never half-written.
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
    if (fd < 0) {
        SIM_ERROR(kErrIo);
        return false;
    }
    bool written = WriteAll(fd, content) && fchmod(fd, static_cast<mode_t>(mode)) == 0;
    if (close(fd) != 0) {
        written = false;
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        SIM_ERROR(kErrIo);
        return false;
    }
    return true;
}

}  // namespace live
}  // namespace qarnsim
