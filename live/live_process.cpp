// Starting live mode's daemons: each detached in its own mount namespace,
// over the device root mounted again nosuid,nodev and the generated
// account files, waited for (bounded) until it answers on its port; and
// the short programs that prepare them, run to completion.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


#include "live/beneath.h"
#include "live/internal.h"
#include "live/live.h"
#include "live/log_collector.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const char kVolumeMount[] = "/run/qarn-volume";
// The machine's /dev, seen for a moment while the daemon's own is made.
const char kMachineDev[] = "/run/qarn-machine-dev";
// The device nodes a daemon's own /dev offers besides its log socket.
const char *const kDeviceNodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
const int kStartTimeoutMs = 10000;

// A numeric IPv4 or IPv6 address with the port, as a socket address.
struct SocketAddress {
    struct sockaddr_storage storage;
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    struct sockaddr *get() { return reinterpret_cast<struct sockaddr *>(&storage); }
};

bool ParseAddress(const std::string &address, int port, SocketAddress &socketAddress)
{
    memset(&socketAddress.storage, 0, sizeof(socketAddress.storage));
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&socketAddress.storage);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&socketAddress.storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        socketAddress.length = sizeof(*v4);
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        socketAddress.length = sizeof(*v6);
        return true;
    }
    return false;
}

// Whether a TCP port can be bound now (nobody listens on it). On "::" the
// socket takes IPv4 too, as the daemons' do, so the IPv4 port is checked
// with it.
bool PortFree(const std::string &address, int port)
{
    SocketAddress socketAddress;
    if (!ParseAddress(address, port, socketAddress)) {
        return false;
    }
    int fd = socket(socketAddress.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int on = 1;
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (socketAddress.family() == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    bool free = bind(fd, socketAddress.get(), socketAddress.length) == 0;
    close(fd);
    return free;
}

// "ADDRESS:PORT", an IPv6 address in brackets.
std::string Endpoint(const std::string &address, int port)
{
    bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool Answers(const std::string &address, int port)
{
    SocketAddress socketAddress;
    if (!ParseAddress(address, port, socketAddress)) {
        return false;
    }
    // A daemon bound to every address answers on loopback.
    if (socketAddress.family() == AF_INET) {
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(&socketAddress.storage);
        if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) {
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
    } else {
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&socketAddress.storage);
        if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) {
            v6->sin6_addr = in6addr_loopback;
        }
    }
    int fd = socket(socketAddress.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool connected = connect(fd, socketAddress.get(), socketAddress.length) == 0;
    close(fd);
    return connected;
}

struct DevNode {
    std::string from;  // under kMachineDev
    std::string to;
};

std::vector<DevNode> DevNodes()
{
    std::vector<DevNode> nodes;
    for (const char *node : kDeviceNodes) {
        nodes.push_back({std::string(kMachineDev) + "/" + node, std::string("/dev/") + node});
    }
    return nodes;
}

bool ChildMakeDev(const std::vector<DevNode> &nodes, const char *logSocket)
{
    if (mkdir(kMachineDev, 0755) != 0 ||
        mount("/dev", kMachineDev, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0) {
        return false;
    }
    for (const DevNode &node : nodes) {
        int fd = open(node.to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            return false;
        }
        close(fd);
        if (mount(node.from.c_str(), node.to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
    }
    int fd = open("/dev/log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    close(fd);
    if (mount(logSocket, "/dev/log", nullptr, MS_BIND, nullptr) != 0 ||
        symlink("/proc/self/fd", "/dev/fd") != 0 || symlink("/proc/self/fd/0", "/dev/stdin") != 0 ||
        symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
        symlink("/proc/self/fd/2", "/dev/stderr") != 0) {
        return false;
    }
    return umount2(kMachineDev, MNT_DETACH) == 0 && rmdir(kMachineDev) == 0;
}

// One entry of the volume's top level, as bound into the daemon's view.
struct VolumeEntry {
    std::string from;  // its device path
    std::string to;    // under kVolumeMount
    bool directory = false;
};

// The folders and files at the top of the volume; links are left out, so
// no entry leads out of the volume.
bool ListVolume(const std::string &volume, std::vector<VolumeEntry> &entries)
{
    DIR *dir = opendir(volume.c_str());
    if (!dir) {
        return false;
    }
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "dev") {
            continue;  // "dev" is the log socket's place in the view
        }
        struct stat info;
        std::string from = volume + "/" + name;
        if (lstat(from.c_str(), &info) != 0 || (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))) {
            continue;
        }
        entries.push_back({from, std::string(kVolumeMount) + "/" + name, S_ISDIR(info.st_mode)});
    }
    closedir(dir);
    return true;
}

// In a forked child: the volume as the daemon's sessions see it, a
// read-only top level of its own holding the volume's folders and files
// (each bound, nosuid and nodev) and dev/log, the log socket. A session
// confined to this view still reaches the log collector; the volume on the
// machine gets no extra entry.
bool ChildComposeVolume(const std::vector<VolumeEntry> &entries, const char *logSocket,
                        unsigned long remount)
{
    if (mkdir(kVolumeMount, 0755) != 0 ||
        mount("tmpfs", kVolumeMount, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0755,size=64k") != 0) {
        return false;
    }
    for (const VolumeEntry &entry : entries) {
        if (entry.directory) {
            if (mkdir(entry.to.c_str(), 0755) != 0) {
                return false;
            }
        } else {
            int fd = open(entry.to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                return false;
            }
            close(fd);
        }
        if (mount(entry.from.c_str(), entry.to.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, entry.to.c_str(), nullptr, remount, nullptr) != 0) {
            return false;
        }
    }
    char dev[] = "/run/qarn-volume/dev";
    char devLog[] = "/run/qarn-volume/dev/log";
    if (mkdir(dev, 0755) != 0) {
        return false;
    }
    int fd = open(devLog, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return mount(logSocket, devLog, nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, kVolumeMount, nullptr,
                 MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// In the forked child, before the daemon: runs its helper, which goes into
// the background by itself, and waits (bounded) for its socket.
bool ChildStartCompanion(char *const *argv, char *const *env, const char *socketPath)
{
    pid_t helper = fork();
    if (helper < 0) {
        return false;
    }
    if (helper == 0) {
        execve(argv[0], argv, env);
        _exit(127);
    }
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return false;
    }
    for (int i = 0; i < 5000; ++i) {
        struct stat info;
        if (stat(socketPath, &info) == 0 && S_ISSOCK(info.st_mode)) {
            return true;
        }
        const timespec tick = {0, 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
    return false;
}

bool Fail(int number, const std::string &name, const std::string &why)
{
    fprintf(stderr, "live mode: the %s daemon did not start: %s\n", name.c_str(),
            why.c_str());
    RecordStartError(name, why);
    SIM_ERROR(number);
    return false;
}

}  // namespace

bool StartDaemon(const Daemon &daemon)
{
    std::string dir = DaemonDir(daemon.name);
    if (dir.empty()) {
        return Fail(kErrDaemonSetup, daemon.name, "no directory under the device root");
    }
    if (access(daemon.program.c_str(), X_OK) != 0) {
        return Fail(kErrDaemonMissing, daemon.name,
                    daemon.program + " is not installed (scripts/install-deps installs it)");
    }
    if (!PortFree(daemon.address, daemon.port)) {
        return Fail(kErrPortBusy, daemon.name,
                    Endpoint(daemon.address, daemon.port) +
                        " is taken by another process or is not an address of this machine");
    }
    std::string pidFile = PidFile(daemon.name);
    std::string logFile = LogFile(daemon.name);
    unlink(pidFile.c_str());
    unlink(NamespaceRecordPath(daemon.name).c_str());

    // Everything the child needs is made before the fork.
    std::vector<std::string> words;
    words.push_back(daemon.program);
    words.insert(words.end(), daemon.args.begin(), daemon.args.end());
    std::vector<char *> argv = Words(words);
    std::string passwd = dir + "/passwd";
    std::string group = dir + "/group";
    std::string shadow = dir + "/shadow";
    std::string volume = daemon.volume;
    std::string loginFolder = daemon.logins;
    std::string nsswitch = dir + "/nsswitch.conf";
    std::vector<VolumeEntry> volumeEntries;
    if (!volume.empty() && !ListVolume(volume, volumeEntries)) {
        return Fail(kErrDaemonSetup, daemon.name, "cannot list the device volume");
    }
    // The device root again, nosuid and nodev, in the daemon's namespace:
    // no mode a client sets gives a file set-user-id or device effect. The
    // flags the root's file system already has stay.
    std::string root = Root();
    struct statvfs rootFs;
    if (root.empty() || statvfs(root.c_str(), &rootFs) != 0) {
        return Fail(kErrDaemonSetup, daemon.name, "cannot look at the device root");
    }
    unsigned long remount = MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV;
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_RDONLY, MS_RDONLY}, {ST_NOEXEC, MS_NOEXEC}, {ST_NOATIME, MS_NOATIME},
        {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    for (const auto &flag : kept) {
        if (rootFs.f_flag & flag.first) {
            remount |= flag.second;
        }
    }
    char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char env1[] = "LC_ALL=C";
    std::vector<std::string> extraEnv = daemon.environment;
    std::vector<char *> envList = {env0, env1};
    for (std::string &entry : extraEnv) {
        envList.push_back(&entry[0]);
    }
    envList.push_back(nullptr);
    char **env = envList.data();
    std::vector<std::string> companionWords = daemon.companion;
    std::vector<char *> companionArgv = Words(companionWords);
    std::string companionSocket = daemon.companionSocket;
    std::string token = NewToken();
    if (token.empty()) {
        return Fail(kErrDaemonSetup, daemon.name, "no random token for its namespace");
    }
    AppendLine(logFile, "-- starting " + daemon.program);
    // The collector reads the daemon's log messages from its first one on.
    LogCollector collector;
    if (!collector.Start(daemon.name, daemon.program, daemon.port)) {
        return Fail(kErrDaemonSetup, daemon.name, "its log collector did not start");
    }
    std::string logSocket = LogSocketPath(daemon.name);
    std::vector<DevNode> devNodes = DevNodes();
    std::string accounts = FileId(passwd);
    // The namespace is recorded before the daemon runs in it (the child
    // waits for word on this pair): a start cut short at any moment leaves
    // a record that names whatever runs.
    int handshake[2];
    if (accounts.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handshake) != 0) {
        return Fail(kErrDaemonSetup, daemon.name, "cannot prepare its namespace's record");
    }

    pid_t child = fork();
    if (child < 0) {
        close(handshake[0]);
        close(handshake[1]);
        return Fail(kErrDaemonStart, daemon.name, strerror(errno));
    }
    if (child == 0) {
        // Output to the daemon's log, and the handshake kept as descriptor
        // 3 (closed when the daemon runs).
        int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
            dup2(handshake[1], 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
            _exit(126);
        }
        close_range(4, ~0U, 0);
        if (setsid() < 0) {
            ChildFail("setsid failed\n");
        }
        if (unshare(CLONE_NEWNS) != 0) {
            ChildFail("cannot make a mount namespace (live mode needs root)\n");
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
            mkdir("/run/sshd", 0755) != 0) {
            ChildFail("cannot set up /run in the daemon's namespace\n");
        }
        if (!ChildMakeDev(devNodes, logSocket.c_str())) {
            ChildFail("cannot set up /dev in the daemon's namespace\n");
        }
        int tokenFd = open(kTokenFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (tokenFd < 0 ||
            write(tokenFd, token.data(), token.size()) != static_cast<ssize_t>(token.size())) {
            ChildFail("cannot mark the daemon's namespace\n");
        }
        close(tokenFd);
        if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount(nullptr, root.c_str(), nullptr, remount, nullptr) != 0) {
            ChildFail("cannot mount the device root nosuid,nodev\n");
        }
        if (!volume.empty() && !ChildComposeVolume(volumeEntries, logSocket.c_str(), remount)) {
            ChildFail("cannot bind the device volume\n");
        }
        if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
            mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
            ChildFail("cannot bind the device's account files\n");
        }
        if (!loginFolder.empty() &&
            (mount(loginFolder.c_str(), kExtraUsersFolder, nullptr, MS_BIND, nullptr) != 0 ||
             mount(nullptr, kExtraUsersFolder, nullptr,
                   MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   nullptr) != 0 ||
             mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)) {
            ChildFail("cannot bind the device's login folder\n");
        }
        char word = 'r';
        if (write(3, &word, 1) != 1 || read(3, &word, 1) != 1 ||
            word != 'g') {
            ChildFail("the namespace was not recorded\n");
        }
        if (!companionWords.empty() &&
            !ChildStartCompanion(companionArgv.data(), env, companionSocket.c_str())) {
            ChildFail("its helper did not start\n");
        }
        execve(argv[0], argv.data(), env);
        ChildFail("cannot run the daemon\n");
    }

    close(handshake[1]);
    std::string own = NamespaceOf(static_cast<int>(getpid()));
    std::string childNs;
    {
        struct pollfd ready = {handshake[0], POLLIN, 0};
        char word = 0;
        if (poll(&ready, 1, kStartTimeoutMs) == 1 && read(handshake[0], &word, 1) == 1 &&
            word == 'r') {
            childNs = NamespaceOf(child);
        }
        if (!childNs.empty() && childNs != own &&
            // Renamed into place whole; not flushed, as every record of
            // what runs (a power loss ends what it names).
            WritePrivateFile(NamespaceRecordPath(daemon.name),
                             childNs + "\n" + accounts + "\n" + token + "\n", 0644)) {
            word = 'g';
            if (write(handshake[0], &word, 1) != 1) {
                childNs.clear();
            }
        } else {
            childNs.clear();
        }
        close(handshake[0]);  // without the word the child ends, nothing run
    }
    // The child ends when the daemon has gone into the background.
    int status = WaitChild(child, kStartTimeoutMs);
    if (status != 0 || childNs.empty()) {
        if (status < 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (!childNs.empty()) {
            StopDaemon(daemon.name, daemon.program);
        }
        unlink(NamespaceRecordPath(daemon.name).c_str());
        return Fail(childNs.empty() ? kErrDaemonSetup : kErrDaemonStart, daemon.name,
                    childNs.empty() ? "cannot record its namespace " + LogTail(logFile)
                                    : LogTail(logFile));
    }
    long long deadline = NowMs() + kStartTimeoutMs;
    bool recorded = false;
    while (NowMs() < deadline) {
        int pid = ReadPid(pidFile);
        if (pid != 0 && !recorded) {
            if (!ProcessAlive(pid)) {
                break;
            }
            if (ProcessAlive(pid) && RunsProgram(pid, daemon.program) &&
                NamespaceOf(pid) == childNs) {
                recorded = true;
                collector.Attach(pid);
            }
        }
        if (recorded) {
            if (RunningDaemon(daemon.name, daemon.program) == 0) {
                break;
            }
            if (Answers(daemon.address, daemon.port)) {
                RecordStarted(daemon);
                return true;
            }
        }
        SleepMs(1);
    }
    std::string why = LogTail(logFile);
    // Whatever of this start runs is in the recorded namespace.
    StopDaemon(daemon.name, daemon.program);
    return Fail(kErrDaemonStart, daemon.name, why + " (no answer on its port)");
}
bool HandOverDaemon(const Daemon &daemon, int oldPid, std::string &error)
{
    Identity identity;
    std::string ns = NamespaceOf(oldPid);
    if (!ReadIdentity(daemon.name, identity) || ns.empty() || ns != identity.ns ||
        !RunsProgram(oldPid, daemon.program)) {
        error = "its main process is not the one live mode started";
        return false;
    }
    // Everything the new main process needs is made, and the old one's
    // namespace and process are held, before the old one is stopped.
    Fd mounts(open(("/proc/" + std::to_string(oldPid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    Fd oldMain(static_cast<int>(syscall(SYS_pidfd_open, oldPid, 0)));
    if (!mounts.Valid() || !oldMain.Valid()) {
        error = "its namespace cannot be entered";
        return false;
    }
    std::vector<std::string> words;
    words.push_back(daemon.program);
    words.insert(words.end(), daemon.args.begin(), daemon.args.end());
    std::vector<char *> argv = Words(words);
    char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char env1[] = "LC_ALL=C";
    std::vector<std::string> extraEnv = daemon.environment;
    std::vector<char *> envList = {env0, env1};
    for (std::string &entry : extraEnv) {
        envList.push_back(&entry[0]);
    }
    envList.push_back(nullptr);
    std::string pidFile = PidFile(daemon.name);
    std::string logFile = LogFile(daemon.name);
    AppendLine(logFile, "-- handing the listener of " + std::to_string(oldPid) + " over");

    // The mark tells the daemon's log collector to wait for the new main
    // process rather than end with the old one.
    std::string mark = DaemonDir(daemon.name) + "/handover";
    struct MarkRemoved {
        std::string path;
        ~MarkRemoved() { unlink(path.c_str()); }
    } markRemoved{mark};
    if (!WritePrivateFile(mark, std::to_string(oldPid) + "\n", 0600)) {
        error = "cannot mark the handover";
        return false;
    }
    // The new main process is forked before the old one is signalled and
    // waits, in a session of its own, for the old one to end: an importer
    // killed after the signal still leaves a listener behind it. The child
    // goes on only once told (`go`): an importer killed before the signal
    // leaves the old main process running and the child ends unused.
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    Fd goRead(go[0]);
    Fd goWrite(go[1]);
    const char *pidPath = pidFile.c_str();
    pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot fork: ") + strerror(errno);
        return false;
    }
    if (child == 0) {
        if (setsid() < 0) {
            ChildFail("setsid failed\n");
        }
        close(goWrite.Get());
        char told = 0;
        if (read(goRead.Get(), &told, 1) != 1) {
            _exit(125);  // the importer ended before it signalled
        }
        struct pollfd ended = {oldMain.Get(), POLLIN, 0};
        if (poll(&ended, 1, kStartTimeoutMs) != 1) {
            _exit(124);  // the old main process still runs
        }
        unlink(pidPath);
        int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
            dup2(mounts.Get(), 3) < 0) {
            _exit(126);
        }
        close_range(4, ~0U, 0);
        if (setns(3, CLONE_NEWNS) != 0 || chdir("/") != 0) {
            ChildFail("cannot enter the daemon's namespace\n");
        }
        close(3);
        execve(argv[0], argv.data(), envList.data());
        ChildFail("cannot run the daemon\n");
    }
    goRead.Reset();
    // The main process shuts its listening socket and ends at SIGTERM; its
    // session processes, each with its own connections, go on.
    if (write(goWrite.Get(), "1", 1) != 1 || kill(oldPid, SIGTERM) != 0) {
        error = std::string("cannot signal its main process: ") + strerror(errno);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return false;
    }
    goWrite.Reset();
    // The child ends when the daemon has gone into the background, after
    // the old main process ended.
    int status = WaitChild(child, 2 * kStartTimeoutMs);
    if (status != 0) {
        if (status < 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        error = status == 124 ? "its main process did not end within 10 s" : LogTail(logFile);
        return false;
    }
    long long deadline = NowMs() + kStartTimeoutMs;
    while (NowMs() < deadline) {
        int pid = ReadPid(pidFile);
        if (pid != 0 && pid != oldPid && ProcessAlive(pid) && RunsProgram(pid, daemon.program) &&
            NamespaceOf(pid) == ns && Answers(daemon.address, daemon.port)) {
            RecordStarted(daemon);
            return true;
        }
        SleepMs(1);
    }
    error = LogTail(logFile) + " (no answer on its port)";
    return false;
}
}  // namespace live
}  // namespace qarnsim
