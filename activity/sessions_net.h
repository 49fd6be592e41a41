// The kernel's view of the sessions' TCP connections, through socket
// diagnostics (NETLINK_SOCK_DIAG): what each connection has delivered and
// received, and ending a connection with a reset.
#pragma once

#include <map>
#include <string>

namespace qarnsim {
namespace live {

struct TcpConnection {
    unsigned long inode = 0;  // the socket's inode, as /proc/PID/fd names it
    bool listening = false;
    int localPort = 0;
    int peerPort = 0;
    // What the peer has acknowledged (it holds it), what came from the peer,
    // and what is written but not yet acknowledged.
    unsigned long long bytesAcked = 0;
    unsigned long long bytesReceived = 0;
    unsigned long long sendQueue = 0;
};

// Every TCP socket of this network namespace (IPv4 and IPv6), by inode;
// false when the kernel could not be asked.
bool ReadTcpConnections(std::map<unsigned long, TcpConnection> &connections);

// Resets the connection of `socketFd` (a descriptor of the socket, such as
// one taken with pidfd_getfd): its last close becomes a reset (SO_LINGER 0),
// and it is destroyed now (SOCK_DESTROY), so that the kernel sends the
// reset at once and drops whatever it still had to send. True when the
// connection was destroyed; a listening or non-TCP socket is left alone.
bool ResetConnection(int socketFd);

}  // namespace live
}  // namespace qarnsim
