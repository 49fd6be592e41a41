// The system log's copy of the records (see system_log.h).
#include "activity/system_log.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace qarnsim {
namespace live {

namespace {

// Flattens an activity record into a one-line message plus a list of named fields, then sends it
// as a single datagram to a local socket. ActivitySystemLogEntry builds both forms side by side
// through AddField. SendToSystemLog reads the setting on each call, picks the priority from the
// result field, and has the entry encoded for the journal or for syslog. Only the journal form
// carries the separate fields; syslog gets the message alone.
const char kJournalSocket[] = "/run/systemd/journal/socket";
const char kSyslogSocket[] = "/dev/log";

// With text set, the value is quoted as a JSON string in the message, so spaces or line breaks in
// it cannot pass for further keys; the field keeps the raw value. The field name is upper-cased as
// the journal expects: key_id becomes QARN_KEY_ID.
void AddField(SystemLogEntry &entry, const std::string &key, const std::string &value, bool text)
{
    entry.message += (entry.message.empty() ? "" : " ") + key + "=" +
                     (text ? JsonString(value) : value);
    std::string name = "QARN_";
    for (char c : key) {
        name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    entry.fields.emplace_back(name, value);
}

void SendDatagram(const std::string &path, const std::string &datagram)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, because the copy below includes its terminating
    // zero.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so a full receive queue makes sendto fail at once instead of holding up the
    // caller.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    ssize_t sent = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                          reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    (void)sent;
    close(fd);
}

}  // namespace

SystemLogEntry ActivitySystemLogEntry(const ActivityRecord &record)
{
    SystemLogEntry entry;
    entry.identifier = "qarn-activity";
    AddField(entry, "time", FormatUtcMs(record.timeMs), false);
    AddField(entry, "protocol", record.protocol, false);
    AddField(entry, "login", record.login, true);
    AddField(entry, "address", record.address, true);
    AddField(entry, "port", std::to_string(record.port), false);
    AddField(entry, "action", record.action, false);
    AddField(entry, "path", record.path, true);
    AddField(entry, "bytes", std::to_string(record.bytes), false);
    AddField(entry, "result", record.result, false);
    for (const auto &extra : record.extra) {
        // Extra keys are the reader's own names, never a user's text.
        AddField(entry, extra.first, extra.second, true);
    }
    return entry;
}

std::string JournalDatagram(const SystemLogEntry &entry, int priority)
{
    std::vector<std::pair<std::string, std::string>> fields = {
        {"MESSAGE", entry.message},
        {"PRIORITY", std::to_string(priority)},
        {"SYSLOG_IDENTIFIER", entry.identifier},
    };
    fields.insert(fields.end(), entry.fields.begin(), entry.fields.end());
    std::string datagram;
    for (const auto &field : fields) {
        // A line break ends a field in the plain NAME=value form, so a value holding one would be
        // read as the start of another field.
        if (field.second.find('\n') == std::string::npos) {
            datagram += field.first + "=" + field.second + "\n";
            continue;
        }
        // NAME\n, the value's length as 64-bit little endian, the value, \n.
        datagram += field.first + "\n";
        unsigned long long length = field.second.size();
        // Lowest byte first, whatever the machine's byte order: a length of 300 (0x012C) is
        // written as 2C 01 and six zero bytes.
        for (int i = 0; i < 8; ++i) {
            datagram += static_cast<char>((length >> (8 * i)) & 0xFF);
        }
        datagram += field.second + "\n";
    }
    return datagram;
}

// The number in brackets joins facility and severity: LOG_AUTHPRIV (80) with LOG_INFO (6) gives
// "<86>".
std::string SyslogDatagram(const SystemLogEntry &entry, int priority)
{
    // The message holds no newline: every text in it is a JSON string.
    return "<" + std::to_string(LOG_AUTHPRIV | priority) + ">" + entry.identifier + ": " +
           entry.message;
}

void SendToSystemLog(const SystemLogEntry &entry)
{
    const char *setting = getenv("QARN_SYSTEM_LOG");
    if (!setting || !*setting || strcmp(setting, "off") == 0) {
        return;
    }
    std::string where = setting;
    std::string kind = where.substr(0, where.find(':'));
    // Only the first colon separates, so the path may hold more of them. "journal" and "journal:"
    // both give an empty path, which selects the default socket below.
    std::string path = where.find(':') == std::string::npos ? "" : where.substr(where.find(':') + 1);
    int priority = LOG_INFO;
    // Results such as "refused" or "aborted" are raised to notice; an entry with no QARN_RESULT
    // field stays at info.
    for (const auto &field : entry.fields) {
        if (field.first == "QARN_RESULT" && field.second != "ok") {
            priority = LOG_NOTICE;
        }
    }
    if (kind == "journal") {
        SendDatagram(path.empty() ? kJournalSocket : path, JournalDatagram(entry, priority));
    } else if (kind == "syslog") {
        SendDatagram(path.empty() ? kSyslogSocket : path, SyslogDatagram(entry, priority));
    }
}

}  // namespace live
}  // namespace qarnsim
