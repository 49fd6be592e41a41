// Reading the live daemons' log messages (see daemon_log.h).
#include "activity/daemon_log.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "activity/log_text.h"
#include "sim/daemon_records.h"
#include "sim/files.h"
#include "sim/sim.h"

namespace qarnsim {
namespace live {

namespace {

// A client address as the records give it: an IPv6 address in its short
// form, and an IPv4 client of an IPv6 socket (::ffff:a.b.c.d) as its IPv4
// address, so that one client has one spelling in the activity log and for
// the bans. Any other text is kept as it is.
std::string RecordAddress(const std::string &address)
{
    struct in6_addr bytes;
    char text[INET6_ADDRSTRLEN];
    if (address.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, address.c_str(), &bytes) != 1) {
        return address;
    }
    const char *shown = IN6_IS_ADDR_V4MAPPED(&bytes)
                            ? inet_ntop(AF_INET, bytes.s6_addr + 12, text, sizeof(text))
                            : inet_ntop(AF_INET6, &bytes, text, sizeof(text));
    return shown ? std::string(shown) : address;
}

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
        if (length > 9 && strncmp(target, "socket:[", 8) == 0) {
            inodes.emplace_back(target + 8, static_cast<size_t>(length) - 9);
        }
    }
    closedir(fds);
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

int SystemParentOf(int pid)
{
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
        return 0;
    }
    // ") S PPID ..."
    return atoi(stat.c_str() + close + 4);
}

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
    if (close == std::string::npos || close > 4 || datagram.size() < close + 17) {
        return false;
    }
    size_t start = close + 1 + 16;
    size_t colon = datagram.find(": ", start);
    if (colon == std::string::npos) {
        return false;
    }
    tag = datagram.substr(start, colon - start);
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
                while (digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' &&
                       text[i + 1] <= '7') {
                    value = value * 8 + (text[++i] - '0');
                    ++digits;
                }
                out += static_cast<char>(value & 0xFF);
            } else {
                out += next;
            }
        }
    }
    return out;
}

DaemonLogContext SystemLogContext(const std::string &daemon, int listenPort)
{
    DaemonLogContext context;
    context.volume = DevicePath("/volume1");
    context.anonymousRoot = daemon == "ftpd" ? AnonymousRoot() : "";
    context.listenPort = listenPort;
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

ActivityRecord DaemonLogReader::Make(const Session &session, long long nowMs,
                                     const std::string &action, const std::string &path,
                                     long long bytes, const std::string &result, int pid) const
{
    ActivityRecord record;
    record.timeMs = nowMs;
    record.protocol = session.protocol;
    record.login = session.login;
    record.address = RecordAddress(session.address);
    record.port = session.port;
    record.action = action;
    record.path = path;
    record.bytes = bytes < 0 ? 0 : bytes;
    record.result = result;
    record.extra.push_back({"session", std::to_string(pid)});
    return record;
}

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

std::vector<ActivityRecord> DaemonLogReader::Finish(long long)
{
    sessions_.clear();
    sftpOwner_.clear();
    openFiles_.clear();
    return {};
}

}  // namespace live
}  // namespace qarnsim
