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
    DiagSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG))
    {
        if (fd_ >= 0) {
            // The kernel answers at once; a wait is never long.
            struct timeval bound = {1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        }
    }
    ~DiagSocket()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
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
    message.request.idiag_states = ~0u;
    message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    if (!diag.Send(&message, sizeof(message))) {
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    // Bounded: a dump of this namespace's sockets ends with NLMSG_DONE; no
    // namespace has so many sockets that this many reads do not hold them.
    for (int read = 0; read < 100000; ++read) {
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
            connection.sendQueue = connection.listening ? 0 : entry->idiag_wqueue;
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
                memcpy(&info, RTA_DATA(attribute), size < sizeof(info) ? size : sizeof(info));
                connection.bytesAcked = info.tcpi_bytes_acked;
                connection.bytesReceived = info.tcpi_bytes_received;
            }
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
    return v4 || v6;
}

bool ResetConnection(int socketFd)
{
    int domain = 0;
    int type = 0;
    int listening = 0;
    socklen_t size = sizeof(int);
    if (getsockopt(socketFd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
        (domain != AF_INET && domain != AF_INET6)) {
        return false;
    }
    size = sizeof(int);
    if (getsockopt(socketFd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
        return false;
    }
    size = sizeof(int);
    if (getsockopt(socketFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) {
        return false;
    }
    // Should the destroy not be there, the last close still resets.
    struct linger now = {1, 0};
    setsockopt(socketFd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));

    struct sockaddr_storage local = {};
    struct sockaddr_storage peer = {};
    socklen_t localSize = sizeof(local);
    socklen_t peerSize = sizeof(peer);
    unsigned long long cookie = 0;
    socklen_t cookieSize = sizeof(cookie);
    if (getsockname(socketFd, reinterpret_cast<struct sockaddr *>(&local), &localSize) != 0 ||
        getpeername(socketFd, reinterpret_cast<struct sockaddr *>(&peer), &peerSize) != 0 ||
        getsockopt(socketFd, SOL_SOCKET, SO_COOKIE, &cookie, &cookieSize) != 0 ||
        local.ss_family != peer.ss_family) {
        return false;  // not connected (any more)
    }
    DiagRequest message = {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DESTROY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.request.sdiag_family = static_cast<unsigned char>(local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    struct inet_diag_sockid &id = message.request.id;
    if (local.ss_family == AF_INET) {
        const auto *l = reinterpret_cast<const struct sockaddr_in *>(&local);
        const auto *p = reinterpret_cast<const struct sockaddr_in *>(&peer);
        id.idiag_sport = l->sin_port;
        id.idiag_dport = p->sin_port;
        memcpy(id.idiag_src, &l->sin_addr, sizeof(l->sin_addr));
        memcpy(id.idiag_dst, &p->sin_addr, sizeof(p->sin_addr));
    } else {
        const auto *l = reinterpret_cast<const struct sockaddr_in6 *>(&local);
        const auto *p = reinterpret_cast<const struct sockaddr_in6 *>(&peer);
        id.idiag_sport = l->sin6_port;
        id.idiag_dport = p->sin6_port;
        memcpy(id.idiag_src, &l->sin6_addr, sizeof(l->sin6_addr));
        memcpy(id.idiag_dst, &p->sin6_addr, sizeof(p->sin6_addr));
    }
    id.idiag_cookie[0] = static_cast<unsigned int>(cookie);
    id.idiag_cookie[1] = static_cast<unsigned int>(cookie >> 32);
    DiagSocket diag;
    if (!diag.Send(&message, sizeof(message))) {
        return false;
    }
    alignas(struct nlmsghdr) char answer[512];
    ssize_t got = recv(diag.fd(), answer, sizeof(answer), 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(struct nlmsgerr)))) {
        return false;
    }
    const auto *reply = reinterpret_cast<const struct nlmsghdr *>(answer);
    if (reply->nlmsg_type != NLMSG_ERROR) {
        return false;
    }
    const auto *status = static_cast<const struct nlmsgerr *>(NLMSG_DATA(reply));
    return status->error == 0;
}

}  // namespace live
}  // namespace qarnsim
