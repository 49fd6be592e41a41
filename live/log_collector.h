// The log collector of a live daemon: a datagram socket under the daemon's
// directory, bound at /dev/log inside the daemon's namespace, read by a
// detached helper program (qarn-live-log) that turns the daemon's log
// messages into activity records. The socket carries the sender's
// credentials, so a message is tied to the session process that sent it.
//
// The collector lives as long as the daemon's namespace has processes:
// a restarted daemon gets a new socket and collector, while the old one
// still takes the last messages of the sessions it served.
#pragma once

#include <string>

namespace qarnsim {
namespace live {

// <root>/live/<name>/log.sock
std::string LogSocketPath(const std::string &name);

// A collector started for one daemon start. Until Attach() or the end of
// its life the collector waits for the daemon's pid; without one it takes
// what arrived and exits.
class LogCollector {
public:
    LogCollector() = default;
    ~LogCollector();
    LogCollector(const LogCollector &) = delete;
    LogCollector &operator=(const LogCollector &) = delete;

    // Binds the socket of daemon `name` (listening on `port`) and starts
    // the helper program. False (a line on stderr) when either fails.
    bool Start(const std::string &name, const std::string &program, int port);
    // Tells the collector the pid of the daemon that now uses the socket.
    void Attach(int pid);

private:
    int pidPipe_ = -1;
};

// Starts a collector again, after one died, on the same bound socket
// `socketFd` (the messages that waited in it are read first) for the
// running daemon `daemonPid`. The new collector's pidfd and pid; -1 when
// it cannot start.
int RestartCollector(const std::string &name, const std::string &program, int port,
                     int socketFd, int daemonPid, int &pid);

// Where the helper program is: beside this
// program, else in the private program folder of an installed tree.
std::string CollectorProgram();

}  // namespace live
}  // namespace qarnsim
