// Ties a forked server to the test process that started it.
#pragma once

#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace qarntest {

// Called in the child between fork and exec: the child gets SIGTERM when the
// forking thread's process ends, so a test process that dies without its
// tear-down (a sanitizer halting it, ctest's timeout kill) leaves no server
// running. `parent` is the pid read before the fork; when the parent is
// already gone, the child ends at once instead of starting. Servers are
// started from each test's main thread, which lives until the test ends.
inline void EndWithParent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
        _exit(127);
    }
}

}  // namespace qarntest
