// Running the short programs that live mode and its helpers need, bounded,
// and the steps of a forked child that every start shares.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qarnsim {
namespace live {

// Runs a program to completion (bounded), its output appended to `log`.
// True when it exits 0.
bool RunProgram(const std::vector<std::string> &argv, const std::string &log);

// The last lines of a log, for error messages.
std::string LogTail(const std::string &log);
// Words for execve, kept alive by the owner of the strings.
std::vector<char *> Words(std::vector<std::string> &words);
// In a forked child: only async-signal-safe calls from here on. Writes
// `message` to standard error and exits 126.
void ChildFail(const char *message);
// In a forked child: standard input from /dev/null, output appended to
// `log`, every other descriptor closed.
void ChildOutputTo(const char *log);
// Waits for a child, at most `timeoutMs`; -1 when it did not end in time.
int WaitChild(pid_t child, int timeoutMs);

}  // namespace live
}  // namespace qarnsim
