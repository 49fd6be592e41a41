// Reading sshd's and internal-sftp's messages: the monitor's logins, and
// the file operations of the SFTP subsystem, tied to the monitor's session.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "activity/daemon_log.h"
#include "activity/log_text.h"
#include "activity/ssh_login_method.h"

namespace qarnsim {
namespace live {

// Turns one log message at a time into activity records, keeping state between calls in three
// maps: sessions_ by the pid that logged the accepted login, sftpOwner_ from an SFTP process to
// that pid, and openFiles_ by SFTP process and file name. An accepted login has to come first,
// because TakeSftp drops the messages of a process for which SshSessionOf finds no session. An
// open only notes the file, and the matching close yields the upload or download. The disconnect
// message yields the logout and removes the session with its sftpOwner_ entries. Messages of other
// forms give an empty list.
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
        // The entry is made only once the whole line has parsed, so a malformed line leaves no
        // half-filled session. A later login under the same pid overwrites these fields.
        Session &session = sessions_[pid];
        session.protocol = "sftp";
        // The 5 is the length of " for ". In "Accepted password for bob from ..." forAt is 17 and
        // fromAt 25, so 25 - 17 - 5 = 3 characters, "bob", are taken.
        session.login = Unvis(text.substr(forAt + 5, fromAt - forAt - 5));
        session.address = address;
        session.port = port;
        session.loggedIn = true;
        ActivityRecord record = Make(session, nowMs, "login", "", 0, "ok", pid);
        std::vector<std::pair<std::string, std::string>> method = SshLoginMethod(text);
        // Inserted at the front, so the login method's keys come before anything Make has put in
        // extra.
        record.extra.insert(record.extra.begin(), method.begin(), method.end());
        records.push_back(record);
    } else if (StartsWith(text, "Failed ")) {
        // "Failed password for [invalid user ]LOGIN from A port P ssh2"
        size_t forAt = text.find(" for ");
        // The last " from " is taken here, unlike for an accepted login: whoever tries to log in
        // chooses this name, and it may itself hold " from ".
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
        // A local Session that never enters sessions_, so a refused login can neither own file
        // operations nor produce a logout.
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
        size_t space = text.rfind(' ', portAt - 1);
        address = space == std::string::npos ? "" : text.substr(space + 1, portAt - space - 1);
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second.port == port && it->second.address == address) {
                // The record carries the pid the session is stored under, not the pid that logged
                // this line. It has to be made before the erase below, which ends the life of the
                // session it reads.
                records.push_back(Make(it->second, nowMs, "logout", "", 0, "ok", it->first));
                // Entries left here would tie a reused pid to a session that is gone, and
                // SshSessionOf would then answer null without looking at the new process's
                // ancestors.
                for (auto owner = sftpOwner_.begin(); owner != sftpOwner_.end();) {
                    owner = owner->second == it->first ? sftpOwner_.erase(owner) : ++owner;
                }
                // The erase invalidates the iterator, so the loop must stop right after it.
                sessions_.erase(it);
                break;
            }
        }
    }
    return records;
}

// Answers from sftpOwner_ when the pid is known, otherwise searches the process's ancestors and
// remembers the match. A failed search is not remembered, so the next message tries again. The
// pointer leads into sessions_ and must not be used after that session is erased.
DaemonLogReader::Session *DaemonLogReader::SshSessionOf(int pid)
{
    auto known = sftpOwner_.find(pid);
    if (known != sftpOwner_.end()) {
        auto session = sessions_.find(known->second);
        return session == sessions_.end() ? nullptr : &session->second;
    }
    // internal-sftp runs in the session's child, a child of its monitor.
    int ancestor = pid;
    // Looks at no more than four ancestors, starting with the parent, and stops after reaching pid
    // 1 or lower. If 812 has parent 810 and that has parent 805, where 805 logged the login, the
    // second step stores 805 as the owner of 812. Without a parentOf callback only known pids are
    // found.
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
    // Has to follow the null check: a session was found, so sftpOwner_ holds this pid and the
    // brackets do not insert a zero owner.
    int owner = sftpOwner_[pid];
    std::string name;
    std::string rest;
    if (QuotedName(text, "open \"", "\" flags ", name, rest)) {
        OpenFile &file = openFiles_[pid][name];
        file.path = name;
        // Remembered so that an upload of zero bytes is still told from a download when the file
        // is closed.
        file.writing = rest.find("WRITE") != std::string::npos;
    } else if (QuotedName(text, "close \"", "\" bytes read ", name, rest) ||
               QuotedName(text, "forced close \"", "\" bytes read ", name, rest)) {
        bool forced = StartsWith(text, "forced ");
        // "R written W"
        long long read = Number(rest);
        size_t writtenAt = rest.find(" written ");
        // For "0 written 4096" writtenAt is 1, and skipping the 9 characters of " written " leaves
        // "4096". A missing part counts as 0 bytes written.
        long long written = writtenAt == std::string::npos ? 0 : Number(rest.substr(writtenAt + 9));
        auto &files = openFiles_[pid];
        auto file = files.find(name);
        // When no open was noted for this name, the byte count decides: anything written makes it
        // an upload, otherwise it is a download.
        bool writing = file != files.end() ? file->second.writing : written > 0;
        if (file != files.end()) {
            files.erase(file);
        }
        std::string result = forced ? "aborted" : "ok";
        // A normal close does not prove that a download was complete, so the bytes read are
        // compared with the file's present size: 1000 read of 4096 is "aborted". A negative size
        // leaves the result "ok", and an empty file passes because 0 is not less than 0.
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
        // A line without the middle part or the closing quote gives no record rather than a
        // cut-off name.
        if (middle != std::string::npos && EndsWith(text, "\"")) {
            ActivityRecord record =
                Make(*session, nowMs, "rename", Unvis(text.substr(start, middle - start)), 0,
                     "ok", owner);
            // Skips the 7 characters of the separator between the names. For old "/a" and new "/b"
            // in a "rename old" line, middle is 14, to is 21 and the size 24, so 24 - 21 - 1 = 2
            // characters remain, without the closing quote.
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
