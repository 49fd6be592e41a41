// The open sessions of the live daemons (see sessions.h).
#include "activity/sessions.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "activity/sessions_net.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

const char kPureFtpd[] = "/usr/sbin/pure-ftpd";
const char kSshd[] = "/usr/sbin/sshd";
const char kVolumeView[] = "/run/qarn-volume";

struct DaemonKind {
    const char *name;
    const char *program;
};
const DaemonKind kDaemons[] = {{"ftpd", kPureFtpd}, {"sftp", kSshd}};

std::string Hex(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool Unhex(const std::string &text, std::string &out)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = isxdigit(static_cast<unsigned char>(text[i]))
                       ? (isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                       : (text[i] | 32) - 'a' + 10)
                       : -1;
        int low = isxdigit(static_cast<unsigned char>(text[i + 1]))
                      ? (isdigit(static_cast<unsigned char>(text[i + 1]))
                             ? text[i + 1] - '0'
                             : (text[i + 1] | 32) - 'a' + 10)
                      : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::string ExtraOf(const ActivityRecord &record, const char *name)
{
    for (const auto &field : record.extra) {
        if (field.first == name) {
            return field.second;
        }
    }
    return "";
}

std::string SessionOf(const ActivityRecord &record)
{
    return ExtraOf(record, "session");
}

// A session line's fields after the login: the key, the method and a
// certificate's key id, serial and authority, up to the last one known.
std::string RenderTail(const LiveSession &s)
{
    const std::string *tail[] = {&s.key, &s.method, &s.keyId, &s.serial, &s.authority};
    size_t count = 5;
    while (count > 0 && tail[count - 1]->empty()) {
        --count;
    }
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += "\t" + Hex(*tail[i]);
    }
    return text;
}

// The children of each of the daemon's processes, from one read of each
// process's stat: what a request looks at once, however many sessions.
using ProcessChildren = std::map<int, std::vector<int>>;

ProcessChildren ChildrenOf(const std::vector<int> &members)
{
    ProcessChildren children;
    for (int member : members) {
        int parent = ParentOf(member);
        if (parent > 0) {
            children[parent].push_back(member);
        }
    }
    return children;
}

// The session process and the processes under it, among the daemon's.
std::vector<int> SessionProcesses(int pid, const ProcessChildren &children)
{
    std::vector<int> tree = {pid};
    // Bounded: a session's processes lie at most four levels below it.
    size_t levelStart = 0;
    for (int depth = 0; depth < 4 && levelStart < tree.size(); ++depth) {
        size_t levelEnd = tree.size();
        for (size_t i = levelStart; i < levelEnd; ++i) {
            auto found = children.find(tree[i]);
            if (found == children.end()) {
                continue;
            }
            for (int child : found->second) {
                if (std::find(tree.begin(), tree.end(), child) == tree.end()) {
                    tree.push_back(child);
                }
            }
        }
        levelStart = levelEnd;
    }
    return tree;
}

// The TCP connections of this namespace, read once per listing and only
// when a session transfers.
class ConnectionView {
public:
    const TcpConnection *Find(unsigned long inode)
    {
        if (!read_) {
            read_ = true;
            ReadTcpConnections(connections_);
        }
        auto found = connections_.find(inode);
        return found == connections_.end() ? nullptr : &found->second;
    }

private:
    bool read_ = false;
    std::map<unsigned long, TcpConnection> connections_;
};

// The inode a /proc/PID/fd link names "socket:[N]" by; 0 for any other.
unsigned long SocketInode(const char *target)
{
    if (strncmp(target, "socket:[", 8) != 0) {
        return 0;
    }
    return strtoul(target + 8, nullptr, 10);
}

// What the client has received or sent of the transfer, from the kernel's
// count on the session's connections. An FTP transfer has a data
// connection of its own (any connection but the control one, which the
// session's port names): what the client acknowledged of a download, what
// came from it of an upload. An SFTP transfer shares the session's one SSH
// connection with everything else it carried, so its count stays the
// file's offset, less for a download what still waits in that connection's
// send queue.
void MeasureTransfer(const std::vector<unsigned long> &sockets, ConnectionView &connections,
                     LiveSession &session)
{
    bool download = session.direction == "download";
    if (session.daemon == "sftp") {
        for (unsigned long inode : sockets) {
            const TcpConnection *connection = connections.Find(inode);
            if (download && connection && !connection->listening &&
                connection->peerPort == session.port) {
                long long queued = static_cast<long long>(connection->sendQueue);
                session.transferBytes =
                    session.transferBytes > queued ? session.transferBytes - queued : 0;
            }
        }
        return;
    }
    const TcpConnection *data = nullptr;
    for (unsigned long inode : sockets) {
        const TcpConnection *connection = connections.Find(inode);
        if (!connection || connection->listening ||
            (session.port > 0 && connection->peerPort == session.port)) {
            continue;
        }
        unsigned long long count =
            download ? connection->bytesAcked : connection->bytesReceived;
        if (!data || count > (download ? data->bytesAcked : data->bytesReceived)) {
            data = connection;
        }
    }
    if (data) {
        session.transferBytes =
            static_cast<long long>(download ? data->bytesAcked : data->bytesReceived);
        session.transferMeasure = "connection";
    }
}

// A file of the volume that one of the session's processes has open, and
// how far its transfer went.
void FindTransfer(const std::vector<int> &processes, ConnectionView &connections,
                  LiveSession &session)
{
    std::string volume = DevicePath("/volume1");
    std::vector<unsigned long> sockets;
    for (int pid : processes) {
        std::string base = "/proc/" + std::to_string(pid);
        DIR *fds = opendir((base + "/fd").c_str());
        if (!fds) {
            continue;
        }
        while (struct dirent *entry = readdir(fds)) {
            std::string fd = entry->d_name;
            if (fd[0] == '.') {
                continue;
            }
            char target[4096];
            ssize_t length = readlink((base + "/fd/" + fd).c_str(), target, sizeof(target) - 1);
            if (length <= 0) {
                continue;
            }
            target[length] = '\0';
            if (unsigned long inode = SocketInode(target)) {
                sockets.push_back(inode);
                continue;
            }
            if (session.transferring) {
                continue;
            }
            std::string path(target, static_cast<size_t>(length));
            std::string inside;
            if (!volume.empty() && path.compare(0, volume.size() + 1, volume + "/") == 0) {
                inside = path.substr(volume.size());
            } else if (path.compare(0, strlen(kVolumeView) + 1, std::string(kVolumeView) + "/") ==
                       0) {
                inside = path.substr(strlen(kVolumeView));
            } else {
                continue;  // the daemon's own files, pipes and devices
            }
            struct stat info;
            if (stat((base + "/fd/" + fd).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                continue;
            }
            std::string fdinfo;
            if (!ReadText(base + "/fdinfo/" + fd, fdinfo)) {
                continue;
            }
            long long position = 0;
            unsigned long flags = 0;
            for (const std::string &line : SplitLines(fdinfo)) {
                if (line.compare(0, 4, "pos:") == 0) {
                    position = atoll(line.c_str() + 4);
                } else if (line.compare(0, 6, "flags:") == 0) {
                    flags = strtoul(line.c_str() + 6, nullptr, 8);
                }
            }
            session.transferring = true;
            session.transferPath = inside;
            session.direction = (flags & O_ACCMODE) == O_RDONLY ? "download" : "upload";
            session.transferBytes = position;
            session.transferMeasure = "file";
            session.transferSize =
                session.direction == "download" ? static_cast<long long>(info.st_size) : -1;
        }
        closedir(fds);
    }
    if (session.transferring) {
        MeasureTransfer(sockets, connections, session);
    }
}

struct DaemonView {
    const DaemonKind *kind = nullptr;
    int master = 0;
    std::vector<int> members;  // sorted
    std::map<int, LiveSession> sessions;

    bool IsMember(int pid) const
    {
        return std::binary_search(members.begin(), members.end(), pid);
    }
};

// The children of `pid` as the kernel lists them (a daemon's session
// processes have one thread each); false when the kernel has no such list.
bool ChildrenFromProc(int pid, std::vector<int> &children)
{
    std::string text;
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    if (!ReadFile(path, text)) {
        return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;  // gone: none
    }
    for (const std::string &word : Split(text, ' ')) {
        int child = atoi(word.c_str());
        if (child > 1) {
            children.push_back(child);
        }
    }
    return true;
}

// The daemon's processes that a listing needs: its listed sessions and the
// processes under them, each checked as NamespaceMembers checks a process
// (the namespace, the program; one of them seeing this root's accounts),
// so that a listing looks at its sessions alone and not at every process of
// the machine. False when the kernel lists no children; `members` is
// empty when none of them is ours.
bool ListedMembers(const Identity &identity, const char *program,
                   const std::map<int, LiveSession> &table, std::vector<int> &members,
                   ProcessChildren &tree)
{
    auto isMember = [&](int pid) {
        return NamespaceOf(pid) == identity.ns && RunsProgram(pid, program);
    };
    std::vector<int> found;
    for (const auto &entry : table) {
        if (!isMember(entry.first)) {
            continue;
        }
        // Bounded: a session's processes lie at most four levels below it.
        std::vector<int> level = {entry.first};
        for (int depth = 0; depth <= 4 && !level.empty(); ++depth) {
            std::vector<int> next;
            for (int pid : level) {
                found.push_back(pid);
                std::vector<int> children;
                if (depth < 4 && !ChildrenFromProc(pid, children)) {
                    return false;
                }
                for (int child : children) {
                    if (isMember(child)) {
                        next.push_back(child);
                        tree[pid].push_back(child);
                    }
                }
            }
            level.swap(next);
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    members.clear();
    for (int pid : found) {
        if (SeesOurAccounts(pid, identity)) {
            members = found;
            break;
        }
    }
    return true;
}

// What this root's daemon `kind` runs now; false when it does not run.
bool ViewDaemon(const DaemonKind &kind, DaemonView &view)
{
    Identity identity;
    if (!ReadIdentity(kind.name, identity)) {
        return false;
    }
    view.kind = &kind;
    view.members = NamespaceMembers(identity, kind.program);
    std::sort(view.members.begin(), view.members.end());
    view.master = ReadPid(PidFile(kind.name));
    std::string text;
    if (view.members.empty() || !ReadText(SessionFilePath(kind.name), text)) {
        return !view.members.empty();
    }
    view.sessions = SessionTable::Parse(text);
    return true;
}

bool IsSessionOf(const DaemonView &view, int pid)
{
    return pid > 1 && pid != view.master && view.sessions.count(pid) != 0 && view.IsMember(pid);
}

// A process held through a pidfd (a pid used again by another process is
// never the one acted on), closed with it.
class HeldProcess {
public:
    explicit HeldProcess(int pid)
        : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)))
    {
    }
    ~HeldProcess()
    {
        if (pidfd_ >= 0) {
            close(pidfd_);
        }
    }
    HeldProcess(const HeldProcess &) = delete;
    HeldProcess &operator=(const HeldProcess &) = delete;

    int pid() const { return pid_; }
    bool held() const { return pidfd_ >= 0; }

    // The inodes of the sockets the process has open.
    void NoteSockets(std::vector<unsigned long> &inodes) const
    {
        std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (!fds) {
            return;
        }
        while (struct dirent *entry = readdir(fds)) {
            char target[64];
            ssize_t length =
                readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
            if (entry->d_name[0] != '.' && length > 0) {
                target[length] = '\0';
                if (unsigned long inode = SocketInode(target)) {
                    inodes.push_back(inode);
                }
            }
        }
        closedir(fds);
    }

    // SIGTERM; also true when the held process has ended already.
    bool Terminate()
    {
        return syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0) == 0 ||
               errno == ESRCH;
    }

private:
    int pid_;
    int pidfd_;
};

// The real and effective user ids of a process; false when it is gone.
bool UserIdsOf(int pid, unsigned long &real, unsigned long &effective)
{
    std::string status;
    if (!ReadText("/proc/" + std::to_string(pid) + "/status", status)) {
        return false;
    }
    for (const std::string &line : SplitLines(status)) {
        if (line.compare(0, 4, "Uid:") == 0) {
            char *stop = nullptr;
            real = strtoul(line.c_str() + 4, &stop, 10);
            effective = strtoul(stop, nullptr, 10);
            return true;
        }
    }
    return false;
}

}  // namespace

bool SessionTable::Take(const ActivityRecord &record)
{
    int pid = atoi(SessionOf(record).c_str());
    if (pid <= 0) {
        return false;
    }
    if (record.action == "login") {
        if (record.result != "ok") {
            return false;
        }
        LiveSession &session = sessions_[pid];
        session.pid = pid;
        session.daemon = record.protocol == "sftp" ? "sftp" : "ftpd";
        session.protocol = record.protocol;
        session.login = record.login;
        session.address = record.address;
        session.port = record.port;
        session.key = ExtraOf(record, "fingerprint");
        session.method = ExtraOf(record, "method");
        session.keyId = ExtraOf(record, "key_id");
        session.serial = ExtraOf(record, "serial");
        session.authority = ExtraOf(record, "authority");
        session.startMs = record.timeMs;
        session.lastMs = record.timeMs;
        return true;
    }
    auto found = sessions_.find(pid);
    if (found == sessions_.end()) {
        return false;
    }
    if (record.action == "logout") {
        sessions_.erase(found);
    } else {
        found->second.lastMs = record.timeMs;
        found->second.protocol = record.protocol;
    }
    return true;
}

std::vector<ActivityRecord> SessionTable::TakeEnded(long long nowMs)
{
    std::vector<ActivityRecord> records;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (ProcessAlive(it->first)) {
            ++it;
            continue;
        }
        const LiveSession &s = it->second;
        ActivityRecord record;
        record.timeMs = nowMs;
        record.protocol = s.protocol;
        record.login = s.login;
        record.address = s.address;
        record.port = s.port;
        record.action = "logout";
        record.result = "aborted";
        record.extra = {{"reason", "the session ended without a logout"},
                        {"session", std::to_string(s.pid)}};
        records.push_back(record);
        it = sessions_.erase(it);
    }
    return records;
}

std::string SessionTable::Render() const
{
    std::string text;
    for (const auto &entry : sessions_) {
        const LiveSession &s = entry.second;
        text += std::to_string(s.pid) + "\t" + s.daemon + "\t" + s.protocol + "\t" +
                std::to_string(s.startMs) + "\t" + std::to_string(s.lastMs) + "\t" +
                std::to_string(s.port) + "\t" + Hex(s.address) + "\t" + Hex(s.login) +
                RenderTail(s) + "\n";
    }
    return text;
}

std::map<int, LiveSession> SessionTable::Parse(const std::string &text)
{
    std::map<int, LiveSession> sessions;
    for (const std::string &line : SplitLines(text)) {
        std::vector<std::string> fields = Split(line, '\t');
        LiveSession s;
        // Then, when known: the key the session logged in with, how, and a
        // certificate's key id, serial and authority.
        std::string *tail[] = {&s.key, &s.method, &s.keyId, &s.serial, &s.authority};
        bool tailRead = fields.size() >= 8 && fields.size() <= 8 + 5;
        for (size_t i = 8; tailRead && i < fields.size(); ++i) {
            tailRead = Unhex(fields[i], *tail[i - 8]);
        }
        if (!tailRead || (s.pid = atoi(fields[0].c_str())) <= 1 ||
            !Unhex(fields[6], s.address) || !Unhex(fields[7], s.login)) {
            continue;
        }
        s.daemon = fields[1];
        s.protocol = fields[2];
        s.startMs = atoll(fields[3].c_str());
        s.lastMs = atoll(fields[4].c_str());
        s.port = atoi(fields[5].c_str());
        sessions[s.pid] = s;
    }
    return sessions;
}

std::map<std::string, long long> SessionTable::OpenByProtocol() const
{
    std::map<std::string, long long> open;
    for (const auto &entry : sessions_) {
        ++open[entry.second.protocol];
    }
    return open;
}

std::string SessionFilePath(const std::string &daemon)
{
    std::string dir = DaemonDir(daemon);
    return dir.empty() ? "" : dir + "/sessions";
}

namespace {

// The sessions of `table` among `view`'s members, with the processes under
// each from `children`.
std::vector<LiveSession> ListSessionsIn(DaemonView &view, const ProcessChildren &children)
{
    std::sort(view.members.begin(), view.members.end());
    ConnectionView connections;
    std::vector<LiveSession> list;
    for (const auto &entry : view.sessions) {
        if (!IsSessionOf(view, entry.first)) {
            continue;  // ended without a logout message
        }
        LiveSession session = entry.second;
        FindTransfer(SessionProcesses(session.pid, children), connections, session);
        list.push_back(session);
    }
    return list;
}

}  // namespace

std::vector<LiveSession> ListSessionsAmong(const std::vector<int> &members, int master,
                                           const std::map<int, LiveSession> &table)
{
    DaemonView view;
    view.members = members;
    view.master = master;
    view.sessions = table;
    return ListSessionsIn(view, ChildrenOf(members));
}

std::vector<LiveSession> ListNamespaceSessions(const Identity &identity,
                                               const std::string &program, int master,
                                               const std::map<int, LiveSession> &table)
{
    DaemonView view;
    view.master = master;
    view.sessions = table;
    ProcessChildren children;
    if (ListedMembers(identity, program.c_str(), table, view.members, children)) {
        return ListSessionsIn(view, children);
    }
    view.members = NamespaceMembers(identity, program);
    return ListSessionsIn(view, ChildrenOf(view.members));
}

std::vector<LiveSession> ListLiveSessions()
{
    std::vector<LiveSession> list;
    for (const DaemonKind &kind : kDaemons) {
        Identity identity;
        std::string text;
        if (!ReadIdentity(kind.name, identity) || !ReadText(SessionFilePath(kind.name), text)) {
            continue;
        }
        std::vector<LiveSession> open = ListNamespaceSessions(
            identity, kind.program, ReadPid(PidFile(kind.name)), SessionTable::Parse(text));
        list.insert(list.end(), open.begin(), open.end());
    }
    std::sort(list.begin(), list.end(), [](const LiveSession &a, const LiveSession &b) {
        return a.startMs != b.startMs ? a.startMs < b.startMs : a.pid < b.pid;
    });
    return list;
}

CloseOutcome CloseLiveSession(int pid)
{
    for (const DaemonKind &kind : kDaemons) {
        DaemonView view;
        if (!ViewDaemon(kind, view) || !IsSessionOf(view, pid)) {
            continue;
        }
        // The session and the processes under it (sshd's session child and
        // its internal-sftp) are held first, then looked at afresh: only
        // what is still the daemon's is touched.
        std::vector<std::unique_ptr<HeldProcess>> held;
        for (int process : SessionProcesses(pid, ChildrenOf(view.members))) {
            held.push_back(std::make_unique<HeldProcess>(process));
        }
        DaemonView now;
        if (!held[0]->held() || !ViewDaemon(kind, now) || !IsSessionOf(now, pid)) {
            return CloseOutcome::kFailed;
        }
        std::vector<HeldProcess *> ours;
        std::vector<unsigned long> inodes;
        for (const auto &process : held) {
            if (process->held() && process->pid() != now.master && now.IsMember(process->pid())) {
                process->NoteSockets(inodes);
                ours.push_back(process.get());
            }
        }
        // The kernel's names of the session's connections, taken while the
        // processes still have them open (a closed socket no longer shows
        // its inode); listening sockets are left alone.
        std::map<unsigned long, TcpConnection> all;
        std::vector<TcpConnection> connections;
        if (!inodes.empty() && ReadTcpConnections(all)) {
            for (unsigned long inode : inodes) {
                auto found = all.find(inode);
                if (found != all.end() && !found->second.listening) {
                    connections.push_back(found->second);
                }
            }
        }
        // Signalled before its connections are reset: a process that ends
        // because its connection went away must not make the close look
        // failed. The reset follows at once, so the kernel drops what it had
        // buffered for the client, whether or not the process has ended.
        if (!ours[0]->Terminate()) {
            return CloseOutcome::kFailed;
        }
        for (size_t i = 1; i < ours.size(); ++i) {
            ours[i]->Terminate();
        }
        for (const TcpConnection &connection : connections) {
            DestroyConnection(connection);
        }
        return CloseOutcome::kClosed;
    }
    return CloseOutcome::kNotOurs;
}

int CloseLoginSessions(const std::string &login, const std::string &daemon)
{
    int closed = 0;
    for (const LiveSession &session : ListLiveSessions()) {
        if (session.login == login && (daemon.empty() || session.daemon == daemon) &&
            CloseLiveSession(session.pid) == CloseOutcome::kClosed) {
            ++closed;
        }
    }
    return closed;
}

int ClosePasswordSessions(const std::string &login, const std::string &daemon)
{
    int closed = 0;
    for (const LiveSession &session : ListLiveSessions()) {
        // Only a login that named its key is known not to be a password's.
        bool byKey = !session.key.empty() &&
                     (session.method == "publickey" || session.method == "certificate");
        if (session.login == login && session.daemon == daemon && !byKey &&
            CloseLiveSession(session.pid) == CloseOutcome::kClosed) {
            ++closed;
        }
    }
    return closed;
}

int CloseKeySessions(const std::string &login, const std::string &fingerprint,
                     const std::string &daemon)
{
    int closed = 0;
    for (const LiveSession &session : ListLiveSessions()) {
        if (!fingerprint.empty() && session.key == fingerprint &&
            (login.empty() || session.login == login) &&
            (daemon.empty() || session.daemon == daemon) &&
            CloseLiveSession(session.pid) == CloseOutcome::kClosed) {
            ++closed;
        }
    }
    return closed;
}

}  // namespace live
}  // namespace qarnsim

namespace qarnsim {
namespace live {

int CloseSessionsRunningAs(const std::string &daemon, unsigned int uid)
{
    if (uid == 0) {
        return 0;
    }
    int closed = 0;
    for (const DaemonKind &kind : kDaemons) {
        DaemonView view;
        if (daemon != kind.name || !ViewDaemon(kind, view)) {
            continue;
        }
        for (int pid : view.members) {
            if (pid == view.master) {
                continue;
            }
            int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) {
                continue;
            }
            // With the process held, its ids and its place among the
            // daemon's processes are looked at afresh before the signal.
            unsigned long real = 0;
            unsigned long effective = 0;
            DaemonView now;
            bool mine = UserIdsOf(pid, real, effective) && (real == uid || effective == uid) &&
                        ViewDaemon(kind, now) && pid != now.master &&
                        std::find(now.members.begin(), now.members.end(), pid) !=
                            now.members.end();
            if (mine && syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) {
                ++closed;
            }
            close(pidfd);
        }
    }
    return closed;
}

}  // namespace live
}  // namespace qarnsim
