// The sessions' TCP connections through socket diagnostics (see sessions_net.h).
#include "activity/sessions_net.h"

#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace qarnsim {
namespace live {

namespace {

constexpr int kTcpListen = 10;  // the kernel's TCP_LISTEN state

// A netlink socket for socket diagnostics, closed with its holder.
class DiagSocket {
public:
    // A refused socket leaves fd_ negative without a report here; Send tests for it, so a caller
    // learns of it from Send's false.
    DiagSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG))
    {
        if (fd_ >= 0) {
            // The kernel answers at once; a wait is never long.
            struct timeval bound = {1, 0};
            // Without the bound a missing answer would block recv forever. With it recv returns -1
            // after one second, which both users of this class take as failure.
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        }
    }
    ~DiagSocket()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor twice, and by the second close its number may belong
    // to another file.
    DiagSocket(const DiagSocket &) = delete;
    DiagSocket &operator=(const DiagSocket &) = delete;
    int fd() const { return fd_; }

    bool Send(const void *message, size_t size)
    {
        struct sockaddr_nl kernel = {};
        kernel.nl_family = AF_NETLINK;
        return fd_ >= 0 && sendto(fd_, message, size, 0,
                                  reinterpret_cast<struct sockaddr *>(&kernel),
                                  sizeof(kernel)) == static_cast<ssize_t>(size);
    }

private:
    int fd_;
};

// Sent as one block, so the request must follow the header without padding: 16 bytes and 56 bytes
// make the 72 given as nlmsg_len.
struct DiagRequest {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
};

// One family's TCP sockets, added to `connections`.
bool DumpFamily(int family, std::map<unsigned long, TcpConnection> &connections)
{
    DiagSocket diag;
    DiagRequest message = {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<unsigned char>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state is asked for, so listening sockets come too and are told apart by `listening`.
    message.request.idiag_states = ~0u;
    // Extension n is asked for by bit n - 1: INET_DIAG_INFO is 2, so the mask is 2.
    message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    if (!diag.Send(&message, sizeof(message))) {
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    // Bounded: a dump of this namespace's sockets ends with NLMSG_DONE; no
    // namespace has so many sockets that this many reads do not hold them.
    for (int read = 0; read < 100000; ++read) {
        // One read may hold several messages, and a dump may take several reads. On a timeout or
        // error the entries already added stay in `connections`.
        ssize_t got = recv(diag.fd(), buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            return false;
        }
        int left = static_cast<int>(got);
        for (auto *header = reinterpret_cast<struct nlmsghdr *>(buffer.data());
             NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            // The length is checked before the cast, so the fixed fields read below lie inside the
            // message.
            if (header->nlmsg_type == NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
                return false;
            }
            const auto *entry = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(header));
            TcpConnection connection;
            connection.inode = entry->idiag_inode;
            connection.listening = entry->idiag_state == kTcpListen;
            connection.localPort = ntohs(entry->id.idiag_sport);
            connection.peerPort = ntohs(entry->id.idiag_dport);
            // For a listening socket the kernel puts the backlog limit in this field, not unsent
            // bytes.
            connection.sendQueue = connection.listening ? 0 : entry->idiag_wqueue;
            connection.family = entry->idiag_family;
            memcpy(connection.local, entry->id.idiag_src, sizeof(connection.local));
            memcpy(connection.peer, entry->id.idiag_dst, sizeof(connection.peer));
            // Kept in network byte order, beside the converted ports, because DestroyConnection
            // must hand the kernel the same id back.
            connection.localPortRaw = entry->id.idiag_sport;
            connection.peerPortRaw = entry->id.idiag_dport;
            memcpy(connection.cookie, entry->id.idiag_cookie, sizeof(connection.cookie));
            int attributesLength =
                static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*entry)));
            for (auto *attribute = reinterpret_cast<struct rtattr *>(
                     const_cast<struct inet_diag_msg *>(entry) + 1);
                 RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type != INET_DIAG_INFO) {
                    continue;
                }
                // An older kernel's tcp_info is shorter: what it lacks stays 0.
                struct tcp_info info = {};
                size_t size = RTA_PAYLOAD(attribute);
                // The smaller size wins: a 104-byte payload fills 104 bytes of `info`, and a
                // longer one from a newer kernel is cut to fit.
                memcpy(&info, RTA_DATA(attribute), size < sizeof(info) ? size : sizeof(info));
                connection.bytesAcked = info.tcpi_bytes_acked;
                connection.bytesReceived = info.tcpi_bytes_received;
            }
            // Sockets no longer tied to a file, such as those in TIME_WAIT, report inode 0 and
            // would all overwrite one another under that key.
            if (connection.inode != 0) {
                connections[connection.inode] = connection;
            }
        }
    }
    return false;
}

}  // namespace

bool ReadTcpConnections(std::map<unsigned long, TcpConnection> &connections)
{
    connections.clear();
    bool v4 = DumpFamily(AF_INET, connections);
    bool v6 = DumpFamily(AF_INET6, connections);
    // Both families are read before this test, so a failed IPv4 dump doesn't skip IPv6. True means
    // at least one dump reached its end.
    return v4 || v6;
}

bool DestroyConnection(const TcpConnection &connection)
{
    // Destroying a listening socket would stop new connections from being accepted, so only a
    // single connection may be named.
    if (connection.listening ||
        (connection.family != AF_INET && connection.family != AF_INET6)) {
        return false;
    }
    DiagRequest message = {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DESTROY;
    // No dump flag: the id names one socket. NLM_F_ACK makes the kernel answer on success as well.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.request.sdiag_family = static_cast<unsigned char>(connection.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    struct inet_diag_sockid &id = message.request.id;
    id.idiag_sport = connection.localPortRaw;
    id.idiag_dport = connection.peerPortRaw;
    memcpy(id.idiag_src, connection.local, sizeof(id.idiag_src));
    memcpy(id.idiag_dst, connection.peer, sizeof(id.idiag_dst));
    // The cookie marks the socket itself, so a later connection with the same addresses and ports
    // doesn't match.
    memcpy(id.idiag_cookie, connection.cookie, sizeof(id.idiag_cookie));
    DiagSocket diag;
    if (!diag.Send(&message, sizeof(message))) {
        return false;
    }
    alignas(struct nlmsghdr) char answer[512];
    ssize_t got = recv(diag.fd(), answer, sizeof(answer), 0);
    // The cast keeps the comparison signed; otherwise recv's -1 would turn into a huge unsigned
    // number and pass.
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(struct nlmsgerr)))) {
        return false;
    }
    const auto *reply = reinterpret_cast<const struct nlmsghdr *>(answer);
    if (reply->nlmsg_type != NLMSG_ERROR) {
        return false;
    }
    const auto *status = static_cast<const struct nlmsgerr *>(NLMSG_DATA(reply));
    // An acknowledgement is an NLMSG_ERROR message with error 0; a refusal carries a negative
    // errno, such as -ENOENT for a socket already gone.
    return status->error == 0;
}

}  // namespace live
}  // namespace qarnsim
