// This device root's records of the processes that live mode starts, for
// live mode and for the helper programs beside it (the log collector, the
// ban engine): their folders and pid files under <root>/live/, and which
// running processes are this root's.
//
// A daemon is this root's when its pid file names a process whose
// executable is the daemon's program and whose mount namespace is the one
// recorded under the root when it started. Every process of that namespace
// running the same program (the daemon's sessions) belongs to it as well.
#pragma once

#include <cerrno>
#include <string>
#include <time.h>
#include <vector>

namespace qarnsim {

// Pending error numbers of live mode.
enum LiveError {
    kErrDaemonMissing = 0x1600,  // the daemon's program is not installed
    kErrDaemonSetup = 0x1700,    // configuration, keys or accounts could not be made
    kErrDaemonStart = 0x1800,    // the daemon exited or never answered on its port
    kErrPortBusy = 0x1900,       // another process holds the daemon's port
};

namespace live {

// <root>/live/<name>, created when missing; empty when it cannot be.
std::string DaemonDir(const std::string &name);
std::string PidFile(const std::string &name);
std::string LogFile(const std::string &name);

// Writes `content` to `path` atomically with the given mode.
bool WritePrivateFile(const std::string &path, const std::string &content, int mode);

inline long long NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

inline void SleepMs(int ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// What identifies a daemon's namespace: its id, the account file of this
// root that is bound over /etc/passwd in it, and a random token written to
// the namespace's private /run at its start. A namespace id can be given
// again to a new namespace once the old one is gone, and a file system can
// give a deleted account file's inode number to a new file, so the token
// tells ours from a newcomer that happens to share both.
struct Identity {
    std::string ns;
    std::string passwd;
    std::string token;  // empty in a record of an older build
};

// The token file inside a daemon's namespace.
constexpr char kTokenFile[] = "/run/qarn-live.id";

// <root>/live/<name>/namespace, where a daemon's Identity is recorded.
std::string NamespaceRecordPath(const std::string &name);
// The mount namespace of a process as "DEV:INODE"; empty when unknown.
std::string NamespaceOf(int pid);
// The file at `path` as "DEV:INODE"; empty when it cannot be seen.
std::string FileId(const std::string &path);
// Whether the process sees this root's account file as its /etc/passwd
// and the token of its start.
bool SeesOurAccounts(int pid, const Identity &identity);
// A new random token, 32 hex digits; empty when no randomness is to be had.
std::string NewToken();
// Whether the process runs `program` (also when the file was replaced since).
bool RunsProgram(int pid, const std::string &program);
// Alive and not a zombie.
bool ProcessAlive(int pid);
// The parent of a process, 0 when unknown.
int ParentOf(int pid);
// A file's text; false when it is missing or unreadable.
bool ReadText(const std::string &path, std::string &text);
// The pid a pid file names, or 0.
int ReadPid(const std::string &path);
// The recorded Identity of daemon `name`.
bool ReadIdentity(const std::string &name, Identity &identity);
// The processes of this root's daemon namespace: none unless one of them
// shows the namespace to be ours.
std::vector<int> NamespaceMembers(const Identity &identity, const std::string &program);

// The processes of the mount namespace `ns` that run `program` (any
// program when `program` is empty), ours or not.
std::vector<int> NamespaceProcesses(const std::string &ns, const std::string &program);
// The pid of this root's running daemon `name`, or 0: the pid file's when
// it names the daemon, else the main process of the recorded namespace (a
// member whose parent lies outside it), so a lost pid file loses nothing.
int RunningDaemon(const std::string &name, const std::string &program);

// The mount namespaces of this root's daemon `name` found by what they are,
// records or not: a namespace other than this process's whose process runs
// `program`, holds a token in its /run and has this root's
// live/<name>/passwd bound over its /etc/passwd (its mount table says so,
// also after the file was replaced).
std::vector<std::string> DaemonNamespacesOfRoot(const std::string &name,
                                                const std::string &program);

// Whether process `pid` runs the helper `programName` with `leading` as
// the first words of its command line.
bool RunsHelper(int pid, const std::string &programName, const std::vector<std::string> &leading);
// The running helper processes of this root, by their command line: the
// program's file name is `programName` and its arguments begin with
// `leading` (which names the root: "--root", ROOT, ...).
std::vector<int> HelperProcesses(const std::string &programName,
                                 const std::vector<std::string> &leading);
// The log collector's program name, and this root's collectors of daemon
// `name` (see live/log_collector.h).
constexpr char kCollectorName[] = "qarn-live-log";
std::vector<int> CollectorProcesses(const std::string &name);

// What the supervisor of live mode (serve's watcher) last said of a helper:
// how often it started it again after it died, and why it stopped trying.
// `helper` is "ftpd" or "sftp" (their collectors) or "defence" (the engine).
struct HelperRestarts {
    int restarts = 0;
    std::string error;
};
std::string HelperStatusFile(const std::string &helper);
HelperRestarts ReadHelperRestarts(const std::string &helper);

}  // namespace live
}  // namespace qarnsim
