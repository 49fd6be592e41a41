// The kernel's view of the sessions' TCP connections, through socket
// diagnostics (NETLINK_SOCK_DIAG): what each connection has delivered and
// received, and ending a connection with a reset. Nothing here takes a
// descriptor from another process: the kernel names each connection.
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
    // The kernel's identity of the connection: its family, both ends (as
    // the kernel gives them, in network order) and its cookie.
    int family = 0;
    unsigned int local[4] = {0, 0, 0, 0};
    unsigned int peer[4] = {0, 0, 0, 0};
    unsigned short localPortRaw = 0;
    unsigned short peerPortRaw = 0;
    unsigned int cookie[2] = {0, 0};
};

// Every TCP socket of this network namespace (IPv4 and IPv6), by inode;
// false when the kernel could not be asked.
bool ReadTcpConnections(std::map<unsigned long, TcpConnection> &connections);

// Destroys `connection` (SOCK_DESTROY, as `ss -K` does): the kernel sends
// the peer a reset at once and drops whatever it still had to send. It
// finds the connection by its ends and cookie, so one whose process has
// closed it already (still sending what it had buffered) is found as well.
// True when it was destroyed; a listening socket is left alone.
bool DestroyConnection(const TcpConnection &connection);

}  // namespace live
}  // namespace qarnsim
