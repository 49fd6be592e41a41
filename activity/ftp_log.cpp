// Reading pure-ftpd's messages: a session per connection, its folder as the
// client sees it, and a record per login, transfer and folder command.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "activity/daemon_log.h"
#include "activity/log_text.h"

namespace qarnsim {
namespace live {

namespace {

// The version in "TLS: Enabled TLSv1.3 with CIPHER, N secret bits cipher"
// (or "SSL/TLS: Enabled ..."): "TLSv1.2", "TLSv1.3"; empty for anything
// that is not such a name.
std::string TlsVersion(const std::string &message)
{
    size_t start = message.find("Enabled ");
    if (start == std::string::npos) {
        return "";
    }
    start += strlen("Enabled ");
    size_t end = message.find(' ', start);
    std::string version = message.substr(start, end == std::string::npos ? end : end - start);
    if (version.size() < 5 || version.size() > 10 || version.compare(0, 4, "TLSv") != 0) {
        return "";
    }
    for (size_t i = 4; i < version.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(version[i])) && version[i] != '.') {
            return "";
        }
    }
    return version;
}

// The login of an FTPS session names its TLS version.
void AddTls(const std::string &tls, ActivityRecord &record)
{
    if (!tls.empty()) {
        record.extra.push_back({"tls", tls});
    }
}

}  // namespace

void DaemonLogReader::EnterFtpHome(Session &session) const
{
    std::string home = context_.ftpHomeOf ? context_.ftpHomeOf(session.login) : "";
    if (session.login == "ftp" && home.empty() && !context_.anonymousRoot.empty()) {
        home = context_.anonymousRoot + "/./";
    }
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
    if (!root.empty() && path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/')) {
        return ResolvePath("/", path.substr(root.size()));
    }
    return ResolvePath("/", path);
}

std::vector<ActivityRecord> DaemonLogReader::TakeFtp(const std::string &text, int pid,
                                                     long long nowMs)
{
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
    if (level.empty()) {
        return {};
    }
    std::vector<ActivityRecord> records;
    if (!session.pendingAction.empty()) {
        bool failed = level == "ERROR" || level == "WARNING" ||
                      (level == "INFO" && !StartsWith(message, "Logout") &&
                       !StartsWith(message, "Timeout"));
        if (session.pendingAction == "cwd") {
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
            if (session.loggedIn && StartsWith(message, command.first) && EndsWith(message, "]")) {
                size_t start = strlen(command.first);
                std::string name = message.substr(start, message.size() - start - 1);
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
        session.port = context_.peerPort ? context_.peerPort(pid, session.address) : 0;
    } else if (StartsWith(message, "TLS: Enabled ") || StartsWith(message, "SSL/TLS: Enabled ")) {
        session.protocol = "ftps";
        session.tls = TlsVersion(message);
    } else if (EndsWith(message, " is now logged in")) {
        session.login = message.substr(0, message.size() - strlen(" is now logged in"));
        session.loggedIn = true;
        EnterFtpHome(session);
        ActivityRecord record = Make(session, nowMs, "login", "", 0, "ok", pid);
        AddTls(session.tls, record);
        records.push_back(record);
    } else if (StartsWith(message, "Authentication failed for user [") && EndsWith(message, "]")) {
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
        sessions_.erase(pid);
    } else if (session.loggedIn) {
        // "PATH uploaded  (5 bytes, 22.41KB/sec)", "PATH downloaded  (...)"
        for (const char *verb : {" uploaded  (", " downloaded  ("}) {
            size_t at = message.rfind(verb);
            if (at != std::string::npos && EndsWith(message, ")")) {
                std::string path = FtpUserPath(session, message.substr(0, at));
                long long bytes = Number(message.substr(at + strlen(verb)));
                bool upload = verb[1] == 'u';
                std::string result = "ok";
                if (!upload && context_.fileSize) {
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

}  // namespace live
}  // namespace qarnsim
