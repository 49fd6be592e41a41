/*
 * Gives an activity record's system log line the same text as FormatActivityRecord.
 */
#include "live/system_log.h"
namespace qarnsim { namespace live {
std::string ActivitySystemLogLine(const ActivityRecord &record) { return FormatActivityRecord(record); }
void SendToSystemLog(const std::string &) {}
}}
