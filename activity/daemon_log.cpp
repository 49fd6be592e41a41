// Reading the live daemons' log messages (see daemon_log.h).
#include "activity/daemon_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "activity/ssh_login_method.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// Turns the syslog datagrams of pure-ftpd and sshd into activity records, session by session. Take
// splits a datagram, drops tags that do not belong to its kind of daemon, and hands the text to
// TakeFtp, TakeSshd or TakeSftp, which keep what they learn (login, address, folder, open files)
// in maps keyed by process id. Messages must arrive in the order they were logged, because a login
// fills the session that later transfers are attributed to. SystemLogContext supplies the lookups
// into /proc, the file system and the account files; the reader does without those that are not
// set.
bool StartsWith(const std::string &text, const char *prefix)
{
    // compare() cuts the count to what the text holds, so a text shorter than the prefix is simply
    // unequal, not an error.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The length is tested first because the sizes are unsigned: for a text shorter than the suffix
// the subtraction would wrap to a huge position.
bool EndsWith(const std::string &text, const char *suffix)
{
    size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Reads the leading whole number and ignores what follows it: "5 bytes, 22.41KB/sec)" gives 5. A
// text without leading digits gives -1, which Make turns into 0 bytes and FromAddressPort rejects
// as a port.
long long Number(const std::string &text)
{
    char *end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    return end == text.c_str() ? -1 : value;
}

// "... from 127.0.0.1 port 39044 ssh2" -> address and port.
bool FromAddressPort(const std::string &text, size_t from, std::string &address, int &port)
{
    // The search starts at `from`, so a caller that already knows which " from " is the right one
    // passes its position, and an earlier one inside a login name is not taken.
    size_t at = text.find(" from ", from);
    if (at == std::string::npos) {
        return false;
    }
    size_t start = at + 6;
    size_t space = text.find(" port ", start);
    if (space == std::string::npos) {
        return false;
    }
    address = text.substr(start, space - start);
    port = static_cast<int>(Number(text.substr(space + 6)));
    return !address.empty() && port > 0;
}

// The quoted name after `prefix` that ends where `suffix` starts (the last
// such place), or at the end of the text when `suffix` is empty.
bool QuotedName(const std::string &text, const char *prefix, const char *suffix,
                std::string &name, std::string &rest)
{
    if (!StartsWith(text, prefix)) {
        return false;
    }
    size_t start = strlen(prefix);
    size_t end;
    if (*suffix) {
        // The last occurrence is used because the name comes from a client and may itself contain
        // the suffix. The daemon's own suffix comes after the name, so the last one is the real
        // end.
        end = text.rfind(suffix);
        if (end == std::string::npos || end < start) {
            return false;
        }
        rest = text.substr(end + strlen(suffix));
    } else {
        // The size test keeps the opening quote, which is part of the prefix, from also counting
        // as the closing one: `remove name "` alone is refused.
        if (!EndsWith(text, "\"") || text.size() < start + 1) {
            return false;
        }
        end = text.size() - 1;
        rest.clear();
    }
    // Unvis runs only after the name is cut out, so that a decoded character can never be mistaken
    // for the text around the name.
    name = Unvis(text.substr(start, end - start));
    return true;
}

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0. A file that cannot be opened gives an empty string, which the callers treat
// as no data.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The client port of the established connection to `listenPort` that
// process `pid` holds, from /proc/<pid>/net/tcp and its descriptors.
int SystemPeerPort(int pid, int listenPort)
{
    // Works in two steps: collect the inode numbers of the sockets the process holds, then find
    // the connection in the kernel's table that carries one of them. The table lists the whole
    // network namespace, so the port alone would also match the other sessions of the same daemon.
    std::string base = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    DIR *fds = opendir((base + "/fd").c_str());
    if (!fds) {
        return 0;
    }
    while (struct dirent *entry = readdir(fds)) {
        char target[64];
        std::string link = base + "/fd/" + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        // The link reads "socket:[12345]". The 8 characters before the number and the closing
        // bracket are cut off, so the inode has length - 9 characters; a longer length than 9
        // means there is at least one digit.
        if (length > 9 && strncmp(target, "socket:[", 8) == 0) {
            inodes.emplace_back(target + 8, static_cast<size_t>(length) - 9);
        }
    }
    closedir(fds);
    // Both tables are read because a client that connects over IPv4 to an IPv6 listening socket is
    // listed in tcp6.
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream lines(ReadAll(base + table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout,
                inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state != "01") {
                continue;  // not established
            }
            size_t localColon = local.rfind(':');
            size_t remoteColon = remote.rfind(':');
            if (localColon == std::string::npos || remoteColon == std::string::npos) {
                continue;
            }
            // Ports in these tables are hexadecimal: a local field that ends in ":0015" is port
            // 21. The last colon is used, as the port is the final part of the field.
            int localPort = static_cast<int>(strtol(local.c_str() + localColon + 1, nullptr, 16));
            if (localPort != listenPort) {
                continue;
            }
            for (const std::string &own : inodes) {
                if (own == inode) {
                    return static_cast<int>(strtol(remote.c_str() + remoteColon + 1, nullptr, 16));
                }
            }
        }
    }
    return 0;
}

// The parent's id, or 0 when the process is gone or its line is too short; SshSessionOf stops
// climbing at 0.
int SystemParentOf(int pid)
{
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may hold spaces and parentheses itself, so the
    // fields are counted from the last ")". The id starts 4 characters on, after a space, the
    // state letter and another space.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
        return 0;
    }
    // ") S PPID ..."
    return atoi(stat.c_str() + close + 4);
}

// lstat does not follow links, so a symbolic link, like a folder or a missing file, gives -1.
// Callers take a negative size as unknown and then do not judge whether a download was complete.
long long SystemFileSize(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
               ? static_cast<long long>(info.st_size)
               : -1;
}

// The anonymous login's root from the FTP daemon's account file.
std::string AnonymousRoot()
{
    std::string passwd = ReadAll(DaemonDir("ftpd") + "/passwd");
    std::istringstream lines(passwd);
    std::string line;
    while (std::getline(lines, line)) {
        if (StartsWith(line, "ftp:")) {
            std::vector<std::string> fields = Split(line, ':');
            // Fields are counted from 0, so number 5 is the home folder of a passwd line
            // (name:password:uid:gid:comment:home:shell).
            return fields.size() > 5 ? fields[5] : "";
        }
    }
    return "";
}

// The home field of a login in pure-ftpd's login database source.
std::string FtpHome(const std::string &logins, const std::string &login)
{
    std::istringstream lines(ReadAll(logins));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields = Split(line, ':');
        if (fields.size() > 5 && fields[0] == login) {
            return fields[5];
        }
    }
    return "";
}

}  // namespace

bool SplitSyslogMessage(const std::string &datagram, std::string &tag, std::string &text)
{
    // <PRI> then "Mmm dd hh:mm:ss " (15 characters and a space).
    if (datagram.empty() || datagram[0] != '<') {
        return false;
    }
    size_t close = datagram.find('>');
    // A priority has at most three digits, so the ">" stands at index 4 or earlier. The size test
    // makes sure that the 16 characters of the time are there before `start` skips them.
    if (close == std::string::npos || close > 4 || datagram.size() < close + 17) {
        return false;
    }
    // For "<38>Mmm dd hh:mm:ss sshd[7]: text" the ">" is at 3, so the tag starts at 20.
    size_t start = close + 1 + 16;
    // The first ": " after the time ends the tag. The search begins behind the time, and later
    // ones belong to the message and stay in it.
    size_t colon = datagram.find(": ", start);
    if (colon == std::string::npos) {
        return false;
    }
    tag = datagram.substr(start, colon - start);
    // Only the program's name is kept, as Take compares whole tags: "sshd[1234]" becomes "sshd".
    size_t bracket = tag.find('[');
    if (bracket != std::string::npos) {
        tag.erase(bracket);
    }
    text = datagram.substr(colon + 2);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return true;
}

// Undoes the backslash escapes with which names are logged. A backslash at the very end has
// nothing to escape and is kept as it is; an escape that is not known gives the character after
// the backslash.
std::string Unvis(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        switch (next) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'a': out += '\a'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 's': out += ' '; break;
        case 'E': out += '\033'; break;
        case '\\': out += '\\'; break;
        default:
            if (next >= '0' && next <= '7') {
                int value = next - '0';
                int digits = 1;
                // Takes at most three octal digits, so a digit of the name that follows a full
                // escape is left alone: "\0417" is "!" (octal 041) and then "7".
                while (digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' &&
                       text[i + 1] <= '7') {
                    value = value * 8 + (text[++i] - '0');
                    ++digits;
                }
                // Three digits can reach 0777, or 511, which is more than a byte; only the low 8
                // bits are kept. Bytes of a UTF-8 name come back one by one and form the character
                // again in `out`.
                out += static_cast<char>(value & 0xFF);
            } else {
                out += next;
            }
        }
    }
    return out;
}

// Builds the context for the running system. The anonymous root is read once, here, while the
// functions look at the system each time they are called.
DaemonLogContext SystemLogContext(const std::string &daemon, int listenPort)
{
    DaemonLogContext context;
    context.volume = DevicePath("/volume1");
    context.anonymousRoot = daemon == "ftpd" ? AnonymousRoot() : "";
    context.listenPort = listenPort;
    // The address is ignored: the process id and the listening port are enough to find the
    // connection. listenPort is captured by value because the function outlives this call.
    context.peerPort = [listenPort](int pid, const std::string &) {
        return SystemPeerPort(pid, listenPort);
    };
    context.parentOf = SystemParentOf;
    context.fileSize = SystemFileSize;
    if (daemon == "ftpd") {
        std::string logins = DaemonDir("ftpd") + "/logins.passwd";
        context.ftpHomeOf = [logins](const std::string &login) { return FtpHome(logins, login); };
    }
    return context;
}

DaemonLogReader::DaemonLogReader(Kind kind, DaemonLogContext context)
    : kind_(kind), context_(std::move(context))
{
}

// Fills a record from the session's present state, so a session has to be updated before its
// record is made. `pid` should be the process that stands for the session, as it is what ties a
// login, its transfers and its logout together.
ActivityRecord DaemonLogReader::Make(const Session &session, long long nowMs,
                                     const std::string &action, const std::string &path,
                                     long long bytes, const std::string &result, int pid) const
{
    ActivityRecord record;
    record.timeMs = nowMs;
    record.protocol = session.protocol;
    record.login = session.login;
    record.address = session.address;
    record.port = session.port;
    record.action = action;
    record.path = path;
    record.bytes = bytes < 0 ? 0 : bytes;
    record.result = result;
    // Put in first, while the callers insert their own extras at the front, so "session" ends up
    // last.
    record.extra.push_back({"session", std::to_string(pid)});
    return record;
}

// Gives no records for a datagram that does not parse or whose tag is not this daemon's. One
// message can also give two, when it settles a pending FTP folder change and is an event itself.
std::vector<ActivityRecord> DaemonLogReader::Take(const std::string &datagram, int pid,
                                                  long long nowMs)
{
    std::string tag;
    std::string text;
    if (!SplitSyslogMessage(datagram, tag, text)) {
        return {};
    }
    if (kind_ == kPureFtpd) {
        return tag == "pure-ftpd" ? TakeFtp(text, pid, nowMs) : std::vector<ActivityRecord>{};
    }
    if (tag == "sshd") {
        return TakeSshd(text, pid, nowMs);
    }
    if (tag == "internal-sftp") {
        return TakeSftp(text, pid, nowMs);
    }
    return {};
}

// Drops the state of a process. The sftp processes of a session keep their open files under their
// own ids, so these are found through sftpOwner_, and the files go before the owner entry that
// names them.
void DaemonLogReader::Forget(int pid)
{
    sessions_.erase(pid);
    openFiles_.erase(pid);
    for (auto owner = sftpOwner_.begin(); owner != sftpOwner_.end();) {
        if (owner->second == pid) {
            openFiles_.erase(owner->first);
            owner = sftpOwner_.erase(owner);
        } else {
            ++owner;
        }
    }
}

// Clears the state and makes no records: sessions still open get no logout, and a pending folder
// change is not reported.
std::vector<ActivityRecord> DaemonLogReader::Finish(long long)
{
    sessions_.clear();
    sftpOwner_.clear();
    openFiles_.clear();
    return {};
}

// "a/../b/./c" against "/x" -> "/x/b/c"; never above "/".
static std::string ResolvePath(const std::string &cwd, const std::string &name)
{
    std::vector<std::string> parts;
    // A name without a leading "/" is put behind the folder; doubled slashes give empty parts,
    // which the loop skips, so a `cwd` of "/" needs no special case.
    std::string joined = (name.empty() || name[0] != '/') ? cwd + "/" + name : name;
    for (const std::string &part : Split(joined, '/')) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string path;
    for (const std::string &part : parts) {
        path += "/" + part;
    }
    return path.empty() ? "/" : path;
}

// Works out where a login is confined and where it starts. It has to run once the login is known
// and before any path of the session is resolved.
void DaemonLogReader::EnterFtpHome(Session &session) const
{
    std::string home = context_.ftpHomeOf ? context_.ftpHomeOf(session.login) : "";
    // The anonymous root is only a fallback: a home found for the login "ftp" goes first. The
    // added "/./" makes the whole root the confinement, with "/" as the starting folder.
    if (session.login == "ftp" && home.empty() && !context_.anonymousRoot.empty()) {
        home = context_.anonymousRoot + "/./";
    }
    // "/./" separates the confinement from the starting folder: "/volume1/web/./site" gives the
    // chroot "/volume1/web" and the cwd "/site". A home without it, or none, gives the volume and
    // "/".
    size_t split = home.find("/./");
    if (split != std::string::npos) {
        session.chroot = home.substr(0, split);
        session.cwd = ResolvePath("/", home.substr(split + 3));
    } else {
        session.chroot = context_.volume;
        session.cwd = "/";
    }
}

std::string DaemonLogReader::FtpUserPath(const Session &session, const std::string &path) const
{
    if (path.empty() || path[0] != '/') {
        return ResolvePath(session.cwd, path);  // a name relative to the session's folder
    }
    // The daemon names a file it logs by its path on the machine: the part
    // inside the login's confinement is what the client sees. A name the
    // client gave is already the client's.
    const std::string &root = session.chroot;
    // The character after the root must be a "/" or the end, so that with the root "/volume1" the
    // file "/volume1/a.txt" becomes "/a.txt" but "/volume10/a.txt" is not cut.
    if (!root.empty() && path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/')) {
        return ResolvePath("/", path.substr(root.size()));
    }
    return ResolvePath("/", path);
}

std::vector<ActivityRecord> DaemonLogReader::TakeFtp(const std::string &text, int pid,
                                                     long long nowMs)
{
    // Creates the session at the first message of a process; an empty protocol marks it as new. It
    // counts as "ftp" until a TLS message changes that.
    Session &session = sessions_[pid];
    if (session.protocol.empty()) {
        session.protocol = "ftp";
    }
    // "(LOGIN@HOST) [LEVEL] MESSAGE": the prefix is known from the session,
    // so a login name with brackets in it cannot move where the message
    // starts; before the first message of a session, the first marker counts.
    std::string expected =
        "(" + (session.loggedIn ? session.login : std::string("?")) + "@" + session.address + ")";
    size_t markerAt = !session.address.empty() && StartsWith(text, expected.c_str())
                          ? expected.size() - 1
                          : text.find(") [");
    std::string message;
    std::string level;
    if (markerAt != std::string::npos) {
        for (const char *candidate : {"INFO", "NOTICE", "WARNING", "ERROR", "DEBUG"}) {
            std::string marker = std::string(") [") + candidate + "] ";
            if (text.compare(markerAt, marker.size(), marker) == 0) {
                message = text.substr(markerAt + marker.size());
                level = candidate;
                break;
            }
        }
    }
    // A line without a known level is passed over before the pending action is looked at, so it
    // neither confirms nor fails that action.
    if (level.empty()) {
        return {};
    }
    std::vector<ActivityRecord> records;
    // The command line only says what the client asked for; the next line tells how it went. After
    // "Command [mkd] [new]", an ERROR, WARNING or INFO line means failure, with its message as the
    // reason, while the next command (DEBUG), a NOTICE, a logout or a timeout means it worked.
    if (!session.pendingAction.empty()) {
        bool failed = level == "ERROR" || level == "WARNING" ||
                      (level == "INFO" && !StartsWith(message, "Logout") &&
                       !StartsWith(message, "Timeout"));
        if (session.pendingAction == "cwd") {
            // The folder moves only once the change is known not to have failed, or later relative
            // names would resolve against a folder the client never entered. A folder change makes
            // no record.
            if (!failed) {
                session.cwd = session.pendingPath;
            }
        } else {
            ActivityRecord record = Make(session, nowMs, session.pendingAction,
                                         session.pendingPath, 0, failed ? "failed" : "ok", pid);
            if (failed) {
                record.extra.insert(record.extra.begin(), {"reason", message});
            }
            records.push_back(record);
        }
        session.pendingAction.clear();
        session.pendingPath.clear();
        // On failure the line was the answer to the command and is used up. On success it is a
        // message of its own and is handled below.
        if (failed) {
            return records;
        }
    }
    if (level == "DEBUG") {
        // "Command [mkd] [NAME]" (-d): the only word pure-ftpd gives of a
        // folder made or removed. The password is never in these lines.
        // The folder changes are followed too, to name what the client
        // gives relative to its folder.
        const std::pair<const char *, const char *> commands[] = {
            {"Command [mkd] [", "mkdir"}, {"Command [rmd] [", "rmdir"},
            {"Command [cwd] [", "cwd"}, {"Command [xcwd] [", "cwd"}, {"Command [cdup] [", "cwd"},
            {"Command [xmkd] [", "mkdir"}, {"Command [xrmd] [", "rmdir"}};
        for (const auto &command : commands) {
            // Folder commands count only after the login, since the paths need the chroot and cwd
            // that EnterFtpHome sets.
            if (session.loggedIn && StartsWith(message, command.first) && EndsWith(message, "]")) {
                size_t start = strlen(command.first);
                std::string name = message.substr(start, message.size() - start - 1);
                // cdup names no folder, so ".." stands in: from "/photo/a" it leads to "/photo",
                // and from "/" it stays there.
                if (strcmp(command.first, "Command [cdup] [") == 0) {
                    name = "..";
                }
                session.pendingAction = command.second;
                session.pendingPath = FtpUserPath(session, name);
            }
        }
        return records;
    }
    if (StartsWith(message, "New connection from ")) {
        session.address = message.substr(strlen("New connection from "));
        // Asked for at once, as the port is found only while the connection is established.
        // Without a lookup, or when nothing is found, the port is 0.
        session.port = context_.peerPort ? context_.peerPort(pid, session.address) : 0;
    } else if (StartsWith(message, "TLS: Enabled ") || StartsWith(message, "SSL/TLS: Enabled ")) {
        // Changes the session itself, so the records made from here on, the login included, carry
        // "ftps".
        session.protocol = "ftps";
    } else if (EndsWith(message, " is now logged in")) {
        session.login = message.substr(0, message.size() - strlen(" is now logged in"));
        session.loggedIn = true;
        EnterFtpHome(session);
        records.push_back(Make(session, nowMs, "login", "", 0, "ok", pid));
    } else if (StartsWith(message, "Authentication failed for user [") && EndsWith(message, "]")) {
        // The refused name goes into a copy. The session stays without a login, so the client can
        // try again and the next lines still match the "?" prefix.
        Session tried = session;
        size_t start = strlen("Authentication failed for user [");
        tried.login = message.substr(start, message.size() - start - 1);
        ActivityRecord record = Make(tried, nowMs, "login", "", 0, "refused", pid);
        record.extra.insert(record.extra.begin(), {"reason", "authentication failed"});
        records.push_back(record);
    } else if (level == "WARNING" && !session.loggedIn &&
               (message.find("login") != std::string::npos ||
                message.find("Login") != std::string::npos)) {
        // Other refusals before a login ("anonymous logins are not
        // allowed", ...): the daemon's words are the reason.
        ActivityRecord record = Make(session, nowMs, "login", "", 0, "refused", pid);
        record.extra.insert(record.extra.begin(), {"reason", message});
        records.push_back(record);
    } else if (message == "Logout." || StartsWith(message, "Timeout")) {
        if (session.loggedIn) {
            records.push_back(Make(session, nowMs, "logout", "", 0, "ok", pid));
        }
        // Erasing ends the life of `session`, a reference into the map, so the logout record is
        // made first and nothing below may use it.
        sessions_.erase(pid);
    } else if (session.loggedIn) {
        // "PATH uploaded  (5 bytes, 22.41KB/sec)", "PATH downloaded  (...)"
        for (const char *verb : {" uploaded  (", " downloaded  ("}) {
            // The last match is used, since a file name may contain the same words; the text
            // before it is the whole path.
            size_t at = message.rfind(verb);
            if (at != std::string::npos && EndsWith(message, ")")) {
                std::string path = FtpUserPath(session, message.substr(0, at));
                long long bytes = Number(message.substr(at + strlen(verb)));
                bool upload = verb[1] == 'u';
                std::string result = "ok";
                if (!upload && context_.fileSize) {
                    // The size is asked for with the path as logged, which is the one on the
                    // machine, not with the client's path in the record. 500 bytes sent of a file
                    // of 1000 give "aborted"; an unknown size (-1) leaves "ok".
                    long long size = context_.fileSize(message.substr(0, at));
                    if (size >= 0 && bytes < size) {
                        result = "aborted";
                    }
                }
                records.push_back(
                    Make(session, nowMs, upload ? "upload" : "download", path, bytes, result, pid));
                return records;
            }
        }
        if (StartsWith(message, "Deleted ")) {
            records.push_back(Make(session, nowMs, "delete",
                                   FtpUserPath(session, message.substr(strlen("Deleted "))), 0,
                                   "ok", pid));
        } else if (StartsWith(message, "File successfully renamed or moved: [") &&
                   EndsWith(message, "]")) {
            size_t start = strlen("File successfully renamed or moved: [");
            size_t arrow = message.find("]->[", start);
            if (arrow != std::string::npos) {
                ActivityRecord record =
                    Make(session, nowMs, "rename",
                         FtpUserPath(session, message.substr(start, arrow - start)), 0, "ok", pid);
                record.extra.insert(
                    record.extra.begin(),
                    {"to", FtpUserPath(session, message.substr(arrow + 4,
                                                               message.size() - arrow - 5))});
                records.push_back(record);
            }
        }
    }
    return records;
}

std::vector<ActivityRecord> DaemonLogReader::TakeSshd(const std::string &text, int pid,
                                                      long long nowMs)
{
    std::vector<ActivityRecord> records;
    std::string address;
    int port = 0;
    if (StartsWith(text, "Accepted ")) {
        // "Accepted password for LOGIN from A port P ssh2", "Accepted
        // publickey for LOGIN from A port P ssh2: ED25519 SHA256:...": a
        // login is a plain name, and the key's part may hold " from ".
        size_t forAt = text.find(" for ");
        size_t fromAt = forAt == std::string::npos ? forAt : text.find(" from ", forAt);
        if (forAt == std::string::npos || fromAt == std::string::npos || fromAt < forAt ||
            !FromAddressPort(text, fromAt, address, port)) {
            return records;
        }
        // The session is kept under the process that logged the login. SshSessionOf later looks
        // for this id among the parents of an sftp process.
        Session &session = sessions_[pid];
        session.protocol = "sftp";
        // " for " has 5 characters, so the login starts at forAt + 5 and runs up to " from ".
        session.login = Unvis(text.substr(forAt + 5, fromAt - forAt - 5));
        session.address = address;
        session.port = port;
        session.loggedIn = true;
        ActivityRecord record = Make(session, nowMs, "login", "", 0, "ok", pid);
        std::vector<std::pair<std::string, std::string>> method = SshLoginMethod(text);
        record.extra.insert(record.extra.begin(), method.begin(), method.end());
        records.push_back(record);
    } else if (StartsWith(text, "Failed ")) {
        // "Failed password for [invalid user ]LOGIN from A port P ssh2"
        size_t forAt = text.find(" for ");
        // Here the last " from " counts, unlike above: a refused login is any text the client sent
        // and may hold " from " itself, while the address always follows the last one.
        size_t fromAt = text.rfind(" from ");
        if (forAt == std::string::npos || fromAt == std::string::npos || fromAt < forAt ||
            !FromAddressPort(text, fromAt, address, port)) {
            return records;
        }
        std::string login = text.substr(forAt + 5, fromAt - forAt - 5);
        std::string reason = "authentication failed";
        if (StartsWith(login, "invalid user ")) {
            login = login.substr(strlen("invalid user "));
            reason = "unknown or disallowed login";
        }
        // A refused try uses a session of its own that is not stored, so that failed logins leave
        // nothing in sessions_.
        Session tried;
        tried.protocol = "sftp";
        tried.login = Unvis(login);
        tried.address = address;
        tried.port = port;
        ActivityRecord record = Make(tried, nowMs, "login", "", 0, "refused", pid);
        record.extra.insert(record.extra.begin(), {"reason", reason});
        records.push_back(record);
    } else if (StartsWith(text, "Disconnected from user ")) {
        // "Disconnected from user LOGIN A port P", from the session's own
        // process rather than its monitor: matched by address and port.
        size_t portAt = text.rfind(" port ");
        if (portAt == std::string::npos) {
            return records;
        }
        port = static_cast<int>(Number(text.substr(portAt + 6)));
        // The address is the last word before " port ", so the login in front of it need not be
        // parsed, whatever it contains.
        size_t space = text.rfind(' ', portAt - 1);
        address = space == std::string::npos ? "" : text.substr(space + 1, portAt - space - 1);
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second.port == port && it->second.address == address) {
                // The record carries the id the session is stored under, not that of the process
                // that logged this line, so that the logout has the same "session" value as the
                // login.
                records.push_back(Make(it->second, nowMs, "logout", "", 0, "ok", it->first));
                for (auto owner = sftpOwner_.begin(); owner != sftpOwner_.end();) {
                    owner = owner->second == it->first ? sftpOwner_.erase(owner) : ++owner;
                }
                sessions_.erase(it);
                break;
            }
        }
    }
    return records;
}

// Finds the login session of an sftp process, or null when there is none. The owner, once found,
// is remembered in sftpOwner_, so the parents are looked up only until the first success.
DaemonLogReader::Session *DaemonLogReader::SshSessionOf(int pid)
{
    auto known = sftpOwner_.find(pid);
    if (known != sftpOwner_.end()) {
        auto session = sessions_.find(known->second);
        return session == sessions_.end() ? nullptr : &session->second;
    }
    // internal-sftp runs in the session's child, a child of its monitor.
    int ancestor = pid;
    // Climbs at most four parents and stops at process 1 or at 0, the answer for a process that is
    // gone. With a session under 100, process 300 whose parent is 200, a child of 100, finds it in
    // the second round.
    for (int depth = 0; depth < 4 && ancestor > 1 && context_.parentOf; ++depth) {
        ancestor = context_.parentOf(ancestor);
        auto session = sessions_.find(ancestor);
        if (session != sessions_.end()) {
            sftpOwner_[pid] = ancestor;
            return &session->second;
        }
    }
    return nullptr;
}

std::vector<ActivityRecord> DaemonLogReader::TakeSftp(const std::string &text, int pid,
                                                      long long nowMs)
{
    std::vector<ActivityRecord> records;
    Session *session = SshSessionOf(pid);
    if (!session) {
        return records;
    }
    // SshSessionOf has stored this entry whenever it returned a session, so the lookup does not
    // create one. Records carry the owner's id, like the login's.
    int owner = sftpOwner_[pid];
    std::string name;
    std::string rest;
    if (QuotedName(text, "open \"", "\" flags ", name, rest)) {
        // Remembered until the close, which gives only the byte counts and not how the file was
        // opened. Names are kept per process, so two sessions can have the same file open.
        OpenFile &file = openFiles_[pid][name];
        file.path = name;
        file.writing = rest.find("WRITE") != std::string::npos;
    } else if (QuotedName(text, "close \"", "\" bytes read ", name, rest) ||
               QuotedName(text, "forced close \"", "\" bytes read ", name, rest)) {
        bool forced = StartsWith(text, "forced ");
        // "R written W"
        long long read = Number(rest);
        size_t writtenAt = rest.find(" written ");
        long long written = writtenAt == std::string::npos ? 0 : Number(rest.substr(writtenAt + 9));
        auto &files = openFiles_[pid];
        auto file = files.find(name);
        // Without a remembered open, the counts decide: "0 written 120" is taken as an upload of
        // 120 bytes, and "120 written 0" as a download.
        bool writing = file != files.end() ? file->second.writing : written > 0;
        if (file != files.end()) {
            files.erase(file);
        }
        std::string result = forced ? "aborted" : "ok";
        // Only a download that closed normally is measured against the file: 4096 bytes read of
        // 10000 are "aborted". The volume is put in front because the logged name is the client's
        // view of the path.
        if (!writing && !forced && context_.fileSize) {
            long long size = context_.fileSize(context_.volume + name);
            if (size >= 0 && read < size) {
                result = "aborted";
            }
        }
        records.push_back(Make(*session, nowMs, writing ? "upload" : "download", name,
                               writing ? written : read, result, owner));
    } else if (QuotedName(text, "remove name \"", "", name, rest)) {
        records.push_back(Make(*session, nowMs, "delete", name, 0, "ok", owner));
    } else if (QuotedName(text, "mkdir name \"", "\" mode ", name, rest)) {
        records.push_back(Make(*session, nowMs, "mkdir", name, 0, "ok", owner));
    } else if (QuotedName(text, "rmdir name \"", "", name, rest)) {
        records.push_back(Make(*session, nowMs, "rmdir", name, 0, "ok", owner));
    } else if (StartsWith(text, "rename old \"") || StartsWith(text, "posix-rename old \"")) {
        size_t start = text.find('"') + 1;
        size_t middle = text.find("\" new \"", start);
        if (middle != std::string::npos && EndsWith(text, "\"")) {
            ActivityRecord record =
                Make(*session, nowMs, "rename", Unvis(text.substr(start, middle - start)), 0,
                     "ok", owner);
            // `" new "` with its quotes has 7 characters, so the new name starts at middle + 7;
            // the closing quote is left off.
            size_t to = middle + 7;
            record.extra.insert(record.extra.begin(),
                                {"to", Unvis(text.substr(to, text.size() - to - 1))});
            records.push_back(record);
        }
    }
    return records;
}

}  // namespace live
}  // namespace qarnsim
