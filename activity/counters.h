// The counters files of the live helpers, which the HTTP host's /metrics
// reads at scrape time: <root>/live/<helper>/counters for the FTP and SFTP
// log collectors ("ftpd", "sftp") and the ban engine ("defence"), and the
// daemons' start counts (<root>/live/<daemon>/starts).
//
// A counters file is lines of words: a name, its label values, then a
// value (a whole number of 0 or more), such as `logins ftp ok 3`. It is
// changed only under its lock (counters.lock beside it) by adding what a
// helper counted since its last write, so that two helpers of one daemon
// (a collector still reading the sessions of a daemon that ended, and the
// collector of its next start) never lose each other's counts, and the
// counts survive a helper's restart. A gauge (`sessions ftp 2`) is set, not
// added. Each write is atomic (temporary file, rename).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "activity/activity_log.h"

namespace qarnsim {
namespace live {

// Keys are the name and label values joined by spaces ("logins ftp ok").
using CounterValues = std::map<std::string, long long>;

// <root>/live/<helper>/counters; nothing is created.
std::string CountersFile(const std::string &helper);
// The file's values; a missing file is empty, a line that does not parse
// is passed over.
CounterValues ReadCounters(const std::string &path);
// Under the file's lock: adds `added` to the file's values and sets those
// of `set`. False when the file could not be written (nothing is lost from
// `added` then: the caller keeps it for its next write).
bool AddCounters(const std::string &path, const CounterValues &added, const CounterValues &set);

// Under the file's lock: `change` gets the file's values and changes them;
// they are written back when it returns true.
bool UpdateCounters(const std::string &path, const std::function<bool(CounterValues &)> &change);

// Counts one start of the daemon `name` (in <root>/live/<name>/starts).
void CountDaemonStart(const std::string &name);
// How often the daemon `name` started, over every host of this root.
long long DaemonStarts(const std::string &name);

// What a log collector counts of the records it writes: logins and
// transfers by protocol and result, the bytes moved, the records written
// and those that could not be. A protocol, result or action outside the
// fixed sets counts as "other", so that no record's text becomes a key.
class ActivityCounters {
public:
    void Count(const ActivityRecord &record, bool written);
    // The open sessions by protocol, set at the next write when they
    // changed since the last one.
    void SetOpenSessions(const std::map<std::string, long long> &byProtocol);
    // Adds what was counted since the last write to the file, at most once
    // a second unless `now` is true.
    void Flush(const std::string &path, long long nowMs, bool now = false);

private:
    CounterValues added_;
    CounterValues set_;
    CounterValues sessions_;  // as last set
    bool changed_ = false;
    long long lastWriteMs_ = -1000000;
};

// The fixed sets that counters keep.
const char *CountedProtocol(const std::string &protocol);  // ftp, ftps, sftp or other
const char *CountedResult(const std::string &result);      // ok, refused, aborted, failed or other

}  // namespace live
}  // namespace qarnsim
