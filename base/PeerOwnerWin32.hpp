#pragma once
// FindPeerOwner on Windows: the kernel's TCP table names the process that holds each end (GetExtendedTcpTable),
// not its user, and asking a process for its user needs rights over it that a service of one user lacks
// over another's; so no owner is found out, and only whether the other end is loopback is told. The cache
// then keeps a loopback client of unknown user out of every user's part, as it does on Linux when the
// owner cannot be found out.

#include <cstdint>
#include <optional>
#include <string>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tilemint::base {

struct PeerOwner {
    std::optional<std::uint32_t> User;  // always none: Windows tells no socket's user
    std::string Failure;                // why
    bool Loopback = false;              // the other end's address is loopback: 127.0.0.0/8, ::1, or 127/8 IPv4-mapped
};

// The other end of the connected TCP socket: whether it is loopback, with no owner.
inline PeerOwner FindPeerOwner(SOCKET socket) noexcept {
    PeerOwner owner;
    owner.Failure = "Windows does not tell which user holds a socket";
    sockaddr_storage peer{};
    int length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return owner;
    if (peer.ss_family == AF_INET) {
        owner.Loopback = reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_net == 127;
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        owner.Loopback =
            IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
    }
    return owner;
}

}  // namespace tilemint::base
