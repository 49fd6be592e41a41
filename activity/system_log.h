// Activity and change records also go to the system log, one line each
// with structured fields, so that a fleet's records reach the tools that
// collect system logs (journald forwarding, rsyslog).
//
// Where they go is set by QARN_SYSTEM_LOG:
//   unset or "off"     nowhere (tests, development)
//   "journal[:PATH]"   journald's native socket (default
//                      /run/systemd/journal/socket): MESSAGE, PRIORITY,
//                      SYSLOG_IDENTIFIER and each field of the record as
//                      QARN_<FIELD>
//   "syslog[:PATH]"    a syslog socket (default /dev/log): "<PRI>TAG: LINE"
// The service units set "journal".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "activity/activity_log.h"

namespace qarnsim {
namespace live {

// One record for the system log: its identifier, its line, its fields.
struct SystemLogEntry {
    std::string identifier;  // "qarn-activity" or "qarn-changes"
    std::string message;     // KEY=VALUE ... with texts as JSON strings
    std::vector<std::pair<std::string, std::string>> fields;  // journal fields, QARN_...
};

SystemLogEntry ActivitySystemLogEntry(const ActivityRecord &record);

// The datagram that goes to the journal's native socket (fields with a
// newline in their value in the protocol's length-prefixed form).
std::string JournalDatagram(const SystemLogEntry &entry, int priority);
// The datagram that goes to a syslog socket.
std::string SyslogDatagram(const SystemLogEntry &entry, int priority);

// Sends the entry where QARN_SYSTEM_LOG says; never blocks, never fails
// the caller: a log that is not there loses the line, not the record.
void SendToSystemLog(const SystemLogEntry &entry);

}  // namespace live
}  // namespace qarnsim
