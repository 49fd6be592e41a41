// The supervisor of live mode's helpers: the log collectors (qarn-live-log,
// one per daemon start), the ban engine (qarn-defence) and pure-ftpd's
// certificate agent (pure-certd, started again in its daemon's mount
// namespace, live/ftp_tls.h). It runs in the
// watcher process that `serve --live` forks (TieLiveDaemonsToThisProcess),
// which lives exactly as long as the host, holds no thread and no lock of
// the host's, and already stops the root's daemons when the host is gone.
//
// It waits on a pidfd per helper, so it sees a death at once, and starts the
// helper again (systemd's Restart= with a start limit): the first death at
// once, each further death within a minute after 1, 2, 4, 8 s, and from
// the sixth within a minute on only every 30 s (never given up for good: a
// daemon whose collector is gone waits on its log socket once the socket's
// queue is full), until live mode starts the helper anew. A collector is started again on the very socket its daemon's
// /dev/log is bound to, which the supervisor holds (handed over at each
// collector start), so the messages sent while none read are read then.
// Every restart and every give-up is one line on standard error (the
// host's journal), and is kept for the status (sim/daemon_records.h,
// ReadHelperRestarts).
#pragma once

#include <functional>
#include <string>

namespace qarnsim {
namespace live {

// <root>/live/lock/supervisor.sock, where starters reach the supervisor.
std::string SupervisorSocketPath();
// Binds the supervisor's socket (done by the host before the watcher is
// forked, so that it is there for the first start); -1 when it cannot be.
int BindSupervisorSocket();

// Hands a collector's bound log socket and a pidfd of its process to the
// supervisor, when one listens; nothing otherwise (an `exec` on a root
// without a host). The descriptors stay the caller's.
void HandOverCollector(const std::string &name, const std::string &program, int port,
                       int socketFd, int pidfd);
// Tells the supervisor that live mode changed what runs (a helper may have
// been started or stopped), so that it looks again.
void NotifySupervisor();
// Whether a supervisor listens on this root's socket (serve --live).
bool SupervisorListens();

// The supervisor's loop, in the watcher: returns when `hostFd` reads end
// of file (the host is gone). `underLock` runs a step under the root's lock
// of daemon changes. `ftpdProgram` and `sftpProgram` are the daemons'
// programs, `bringDefence` brings the engine to what the policy and the
// running daemons ask for.
void Supervise(int hostFd, int listenFd, const std::function<void(const std::function<void()> &)> &underLock,
               const std::string &ftpdProgram, const std::string &sftpProgram,
               const std::function<void()> &bringDefence);

}  // namespace live
}  // namespace qarnsim
