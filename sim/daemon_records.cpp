// This device root's records of the processes that live mode starts: their
// folders and pid files under <root>/live/, the identity of a daemon's
// namespace, and which running processes are this root's.
#include <cerrno>
#include <climits>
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

// Every process id that /proc lists now, init's aside.
std::vector<int> ProcessIds()
{
    std::vector<int> ids;
    DIR *proc = opendir("/proc");
    if (!proc) {
        return ids;
    }
    while (struct dirent *entry = readdir(proc)) {
        char *stop = nullptr;
        long pid = strtol(entry->d_name, &stop, 10);
        if (stop && *stop == '\0' && pid > 1 && pid <= INT_MAX) {
            ids.push_back(static_cast<int>(pid));
        }
    }
    closedir(proc);
    return ids;
}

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
    for (int id : ProcessIds()) {
        if (NamespaceOf(id) == ns && (program.empty() || RunsProgram(id, program))) {
            members.push_back(id);
        }
    }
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
    if (!ReadIdentity(name, identity)) {
        return 0;
    }
    if (pid != 0 && ProcessAlive(pid) && RunsProgram(pid, program) &&
        NamespaceOf(pid) == identity.ns && SeesOurAccounts(pid, identity)) {
        return pid;
    }
    // No pid file, or a stale one: the namespace itself tells. Its main
    // process is the member whose parent is no member (the sessions are its
    // children and grandchildren).
    std::vector<int> members = NamespaceMembers(identity, program);
    for (int member : members) {
        int parent = ParentOf(member);
        bool inside = false;
        for (int other : members) {
            inside = inside || other == parent;
        }
        if (!inside) {
            return member;
        }
    }
    return 0;
}

namespace {

// Undoes the octal escapes of a mount table's path (\040 for a space).
std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            text.find_first_not_of("01234567", i + 1) >= i + 4) {
            out += static_cast<char>(strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One line of a mount table: the file system's device, the path of the
// mount's root inside it and where it is mounted.
struct MountLine {
    std::string device;
    std::string source;
    std::string target;
};

std::vector<MountLine> MountTable(const std::string &path)
{
    std::vector<MountLine> mounts;
    std::string text;
    if (!ReadText(path, text)) {
        return mounts;
    }
    for (const std::string &line : SplitLines(text)) {
        std::vector<std::string> fields = Split(line, ' ');
        if (fields.size() >= 5) {
            mounts.push_back({fields[2], Unescape(fields[3]), Unescape(fields[4])});
        }
    }
    return mounts;
}

// Where `path` (absolute, resolved) lies as a mount table names it: the
// device and the path inside that file system.
bool SourceOf(const std::string &path, std::string &device, std::string &source)
{
    size_t best = 0;
    bool found = false;
    for (const MountLine &mount : MountTable("/proc/self/mountinfo")) {
        const std::string &target = mount.target;
        bool under = target == "/" || path == target ||
                     (path.compare(0, target.size(), target) == 0 && path.size() > target.size() &&
                      path[target.size()] == '/');
        if (under && (!found || target.size() >= best)) {
            best = target.size();
            found = true;
            device = mount.device;
            std::string rest = target == "/" ? path : path.substr(target.size());
            source = mount.source == "/" ? rest : mount.source + rest;
        }
    }
    return found;
}

}  // namespace

int ParentOf(int pid)
{
    std::string text;
    if (!ReadText("/proc/" + std::to_string(pid) + "/stat", text)) {
        return 0;
    }
    size_t close = text.rfind(')');
    int parent = 0;
    char state = 0;
    if (close == std::string::npos ||
        sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
        return 0;
    }
    return parent;
}

std::vector<std::string> DaemonNamespacesOfRoot(const std::string &name,
                                                const std::string &program)
{
    std::vector<std::string> found;
    std::string dir = DaemonDir(name);
    std::string device;
    std::string source;
    if (dir.empty() || !SourceOf(dir + "/passwd", device, source)) {
        return found;
    }
    std::string own = NamespaceOf(static_cast<int>(getpid()));
    std::vector<std::string> looked;
    for (int id : ProcessIds()) {
        std::string ns = NamespaceOf(id);
        bool seen = false;
        for (const std::string &old : looked) {
            seen = seen || old == ns;
        }
        if (ns.empty() || ns == own || seen || !RunsProgram(id, program)) {
            continue;
        }
        std::string base = "/proc/" + std::to_string(id);
        if (access((base + "/root" + kTokenFile).c_str(), F_OK) != 0) {
            continue;
        }
        looked.push_back(ns);
        for (const MountLine &mount : MountTable(base + "/mountinfo")) {
            std::string from = mount.source;
            const std::string deleted = "//deleted";
            if (from.size() > deleted.size() &&
                from.compare(from.size() - deleted.size(), deleted.size(), deleted) == 0) {
                from.resize(from.size() - deleted.size());
            }
            if (mount.target == "/etc/passwd" && mount.device == device && from == source) {
                found.push_back(ns);
                break;
            }
        }
    }
    return found;
}

bool RunsHelper(int pid, const std::string &programName, const std::vector<std::string> &leading)
{
    std::string cmdline;
    if (!ReadText("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) {
        return false;
    }
    std::vector<std::string> words = Split(cmdline, '\0');
    if (words.size() < leading.size() + 1) {
        return false;
    }
    size_t slash = words[0].rfind('/');
    bool same = words[0].substr(slash == std::string::npos ? 0 : slash + 1) == programName;
    for (size_t i = 0; same && i < leading.size(); ++i) {
        same = words[i + 1] == leading[i];
    }
    return same && ProcessAlive(pid);
}

std::vector<int> HelperProcesses(const std::string &programName,
                                 const std::vector<std::string> &leading)
{
    std::vector<int> found;
    for (int pid : ProcessIds()) {
        if (pid != getpid() && RunsHelper(pid, programName, leading)) {
            found.push_back(pid);
        }
    }
    return found;
}

std::vector<int> CollectorProcesses(const std::string &name)
{
    return HelperProcesses(kCollectorName, {"--root", Root(), "--daemon", name});
}

std::string HelperStatusFile(const std::string &helper)
{
    std::string dir = DaemonDir(helper);
    return dir.empty() ? "" : dir + "/supervisor.status";
}

HelperRestarts ReadHelperRestarts(const std::string &helper)
{
    HelperRestarts status;
    std::string text;
    if (!ReadText(HelperStatusFile(helper), text)) {
        return status;
    }
    for (const std::string &line : SplitLines(text)) {
        if (line.compare(0, 9, "restarts ") == 0) {
            status.restarts = atoi(line.c_str() + 9);
        } else if (line.compare(0, 6, "error ") == 0) {
            status.error = line.substr(6);
        }
    }
    return status;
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
