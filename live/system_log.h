/*
 * Declares how an activity record becomes a system log line.
 */
#pragma once
#include <string>
#include "live/activity_log.h"
namespace qarnsim { namespace live {
std::string ActivitySystemLogLine(const ActivityRecord &record);
void SendToSystemLog(const std::string &line);
}}
