// The journal of the change log: intent before change. Before a write
// calls the module, its intent (who sent it, the API, the state before)
// is stored in <root>/run/changes.journal; its record is appended to the
// change log only when every intent before it has its record, and the
// intent is dropped once its record is in the log. A writer killed at any
// point leaves its intent behind, and the next write (or the next host to
// start) reconciles it under the exclusive device lock:
//   - the log grew past the position the journal noted: the record was
//     appended before the kill, the intent is only dropped;
//   - else the API is read again: when its state differs from the state
//     before (by revision, or by the content of the store files when the
//     state before was not known), the write landed, and a record marked
//     "recovered":true with the state before and the state now is
//     appended; when it does not, the write never landed and no record is
//     made.
// Records that cannot be appended now (a change log that cannot be
// written) stay in the journal, made, and are appended at a later write in
// their order. Everything here runs under the exclusive device lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/changes.h"

// Where the change log's current file ended: nothing but the record of the
// journal's first entry is appended to the log after it.
struct LogPosition {
    bool regular = false;  // the file exists as a regular file
    unsigned long long device = 0, inode = 0;
    long long size = 0;
};

// One write in flight.
struct WriteIntent {
    long long timeMs = 0;  // when the write began
    ChangeOrigin origin;
    std::string api;
    int version = 0;
    std::string method;
    std::string readMethod;      // the read whose answer is the API's state
    std::string revisionBefore;  // empty when the state before is not known
    std::string beforeText;      // the state before as compact JSON; "null" when not known
    std::string stamp;           // the store files' stamp before, when the state was not known
    std::string line;            // the record once made (then nothing else is needed)
};

struct ChangeJournal {
    LogPosition log;
    std::vector<WriteIntent> entries;
};

// Whether <root>/run/changes.journal exists (one stat).
bool ChangeJournalExists();
// Reads the journal; an absent one is empty. A journal that does not parse
// is set aside (changes.journal.unreadable) and taken as empty.
ChangeJournal LoadChangeJournal();
// Stores the journal (flushed, renamed into place); an empty one is removed.
bool SaveChangeJournal(const ChangeJournal &journal);

// The change log's current file now.
LogPosition ChangeLogPosition();

// The stamp of the store files for telling whether a write landed: the
// name and a hash of the content of every file under <root>/etc but the
// writers' temporary files and commit record.
std::string LandingStamp();

// Makes the record of an entry with no line yet: reads its API now; false
// when that cannot be read (the entry then waits). `landed` false: the
// write never landed and the entry is dropped without a record.
using ResolveIntent = std::function<bool(const WriteIntent &intent, bool &landed, std::string &line)>;

// Appends the records of the journal's entries in order and drops them;
// true when none is left. Stops at the first entry whose record cannot be
// made or appended.
bool FlushChangeJournal(ChangeJournal &journal, const ResolveIntent &resolve);

// Removes the temporary files of the state and the journal whose writer is
// gone (<root>/run/changes.*.tmp.PID.N).
void RemoveGoneChangeTemporaries();

// `path`.tmp.PID.N: a temporary name of this process's own.
std::string ChangeTemporaryName(const std::string &path);
