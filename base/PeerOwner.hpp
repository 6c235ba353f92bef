#pragma once
// FindPeerOwner: which local user's process holds the other end of a TCP connection, as the kernel says.
// SO_PEERCRED answers only for Unix sockets; for TCP the owner of the socket at the other end is looked
// up in the kernel's socket table by the connection's two addresses and ports. The socket a listener
// accepts carries the listener's owner (also while it waits in the backlog), so a client learns who runs
// the listener it reached, and a server who runs the client that reached it.

#include "base/CHandle.hpp"
#include "base/ErrnoText.hpp"
#include "base/FileDescriptor.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tilemint::base {

// The user id the kernel reports for an owner it cannot name in this user namespace; such an owner counts
// as not found, since every unmapped user looks alike through it.
inline constexpr uid_t OverflowUser = 65534;

// One TCP connection's two ends, as this side sees them: sockaddr_in or sockaddr_in6 each, of one family
// (an IPv4-mapped IPv6 pair is taken as IPv4).
struct ConnectionEnds {
    sockaddr_storage Local{};
    sockaddr_storage Peer{};
};

struct PeerOwner {
    std::optional<uid_t> User;  // the owner of the socket at the other end; none when it was not found out
    std::string Failure;        // when User is none, why, as a phrase: "no socket of this machine holds it"
    bool Loopback = false;      // the other end's address is loopback: 127.0.0.0/8, ::1, or 127/8 IPv4-mapped
};

// Where FindPeerOwner asks: Any asks the socket diagnostics (netlink) and, when those cannot be asked at
// all (no AF_NETLINK in a sandbox), /proc/net/tcp and tcp6; the others ask only the one named.
enum class OwnerSource { Any, SocketDiagnostics, ProcNet };

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8; false for anything else, also another family.
bool IsLoopbackAddress(const sockaddr_storage& address) noexcept;

// The owner of the socket at the other end of the connection whose ends are ends, looked up in this process's network
// namespace. Not found (User empty, Failure saying why) when the addresses are not IPv4 or IPv6, the other
// end is not a socket of this machine (or of this network namespace), no process holds it any more (it is
// closing or in time-wait), it is still half open after a moment's wait, its owner is OverflowUser, or the
// table cannot be read. Loopback is set in every case. Throws nothing but std::bad_alloc.
PeerOwner FindPeerOwner(const ConnectionEnds& ends, OwnerSource source = OwnerSource::Any);

// FindPeerOwner for the connected TCP socket fd (the ends from getsockname and getpeername); not found,
// with the system's text, when fd is no connected socket.
PeerOwner FindPeerOwner(int fd, OwnerSource source = OwnerSource::Any);

// ---- implementation ----

namespace peer_owner_detail {

// Attempts while the other end is a connection request not yet made a socket (its owner unknown), a
// millisecond apart: the last step of the handshake on loopback takes far less.
inline constexpr int HalfOpenAttempts = 50;
// The kernel's TCP_NEW_SYN_RECV, a connection request, which the C library's list of states lacks.
inline constexpr unsigned NewSynRecvState = 12;

// The other end's socket as the kernel's table names it: its own address first, then ours.
struct Tuple {
    int Family = AF_UNSPEC;
    std::array<std::uint32_t, 4> Source{};       // the other end's address, as stored (network order)
    std::array<std::uint32_t, 4> Destination{};  // ours
    std::uint16_t SourcePort = 0;                // host order
    std::uint16_t DestinationPort = 0;
};

inline bool IsMapped(const sockaddr_in6& address) noexcept {
    return IN6_IS_ADDR_V4MAPPED(&address.sin6_addr);
}

// The address and port of one end, IPv4-mapped ones as IPv4; false for another family.
inline bool ReadEnd(const sockaddr_storage& end, bool asV4, std::array<std::uint32_t, 4>& address,
                    std::uint16_t& port) noexcept {
    address = {};
    if (end.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(end);
        address[0] = in4.sin_addr.s_addr;
        port = ntohs(in4.sin_port);
        return true;
    }
    if (end.ss_family != AF_INET6) return false;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
    port = ntohs(in6.sin6_port);
    if (asV4)
        std::memcpy(&address[0], in6.sin6_addr.s6_addr + 12, 4);
    else
        std::memcpy(address.data(), in6.sin6_addr.s6_addr, 16);
    return true;
}

inline std::optional<Tuple> TupleOf(const ConnectionEnds& ends) noexcept {
    const auto isV4 = [](const sockaddr_storage& end) {
        return end.ss_family == AF_INET ||
               (end.ss_family == AF_INET6 && IsMapped(reinterpret_cast<const sockaddr_in6&>(end)));
    };
    const bool v4 = isV4(ends.Local) && isV4(ends.Peer);
    if (!v4 && (ends.Local.ss_family != AF_INET6 || ends.Peer.ss_family != AF_INET6)) return std::nullopt;
    Tuple tuple;
    tuple.Family = v4 ? AF_INET : AF_INET6;
    if (!ReadEnd(ends.Peer, v4, tuple.Source, tuple.SourcePort) ||
        !ReadEnd(ends.Local, v4, tuple.Destination, tuple.DestinationPort))
        return std::nullopt;
    return tuple;
}

// What one look in a table found.
struct Look {
    enum class Kind { Found, HalfOpen, Closing, Absent, Unreadable } What = Kind::Absent;
    uid_t User = 0;
    std::string Failure;  // Unreadable: why
};

// Whether an entry's user is its owner. A socket no process holds has no inode: a connection request, a
// socket closed (time-wait, or left to finish its close) or one still in its listener's backlog. The
// first two carry no owner of their own and show user 0; only the last is still established (or has had
// the other side close), and carries its listener's owner.
inline Look::Kind KindOf(unsigned state, unsigned long inode) noexcept {
    if (state == TCP_SYN_RECV || state == NewSynRecvState) return inode != 0 ? Look::Kind::Found : Look::Kind::HalfOpen;
    if (state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT || inode != 0) return Look::Kind::Found;
    return Look::Kind::Closing;
}

inline Look Unreadable(std::string what, int error) {
    return {Look::Kind::Unreadable, 0, what + ": " + ErrnoText(error)};
}

// An exact look-up in the socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) by the four-tuple.
inline Look AskSocketDiagnostics(const Tuple& tuple) {
    const FileDescriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket) return Unreadable("the socket diagnostics cannot be opened", errno);
    const timeval wait{1, 0};
    if (::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        return Unreadable("the socket diagnostics cannot be given a time limit", errno);

    struct {
        nlmsghdr Head;
        inet_diag_req_v2 Body;
    } request{};
    request.Head.nlmsg_len = sizeof request;
    request.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.Head.nlmsg_flags = NLM_F_REQUEST;
    request.Head.nlmsg_seq = 1;
    request.Body.sdiag_family = static_cast<std::uint8_t>(tuple.Family);
    request.Body.sdiag_protocol = IPPROTO_TCP;
    request.Body.idiag_states = ~0U;
    request.Body.id.idiag_sport = htons(tuple.SourcePort);
    request.Body.id.idiag_dport = htons(tuple.DestinationPort);
    std::memcpy(request.Body.id.idiag_src, tuple.Source.data(), sizeof request.Body.id.idiag_src);
    std::memcpy(request.Body.id.idiag_dst, tuple.Destination.data(), sizeof request.Body.id.idiag_dst);
    request.Body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.Body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(socket.Get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return Unreadable("the socket diagnostics refuse the question", errno);

    alignas(nlmsghdr) std::array<char, 8192> reply;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(socket.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Unreadable("the socket diagnostics do not answer", errno);
        if (from.nl_pid != 0) continue;  // only the kernel's answer counts
        // NLMSG_OK and NLMSG_NEXT, without their comparison of an unsigned length with a signed one.
        const auto size = static_cast<std::size_t>(got);
        for (std::size_t at = 0, step = 0; size - at >= sizeof(nlmsghdr); at += step) {
            auto* head = reinterpret_cast<nlmsghdr*>(reply.data() + at);
            if (head->nlmsg_len < sizeof(nlmsghdr) || head->nlmsg_len > size - at) break;
            step = std::min<std::size_t>(NLMSG_ALIGN(head->nlmsg_len), size - at);
            if (head->nlmsg_seq != request.Head.nlmsg_seq) continue;
            if (head->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
                if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return {Look::Kind::Unreadable, 0, "the socket diagnostics answer in a short message"};
                if (error->error == -ENOENT) return {};
                return Unreadable("the socket diagnostics fail", -error->error);
            }
            if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
            // An exact look-up falls back to a listener on the address, which has no remote port; only the
            // socket of this very connection answers the question. (The addresses of an IPv6 socket that
            // takes IPv4 come back IPv4-mapped, so the ports are what is compared.)
            if (message->id.idiag_sport != htons(tuple.SourcePort) ||
                message->id.idiag_dport != htons(tuple.DestinationPort))
                return {};
            return {KindOf(message->idiag_state, message->idiag_inode), message->idiag_uid, {}};
        }
    }
}

// "0100007F:5EF6" as /proc/net/tcp writes an address and port: each stored 32-bit word of the address in
// hex as the machine reads it, then the port.
inline std::string ProcField(const std::array<std::uint32_t, 4>& address, int words, std::uint16_t port) {
    std::string field;
    char part[16];
    for (int i = 0; i < words; ++i) {
        std::snprintf(part, sizeof part, "%08X", static_cast<unsigned>(address[static_cast<std::size_t>(i)]));
        field += part;
    }
    std::snprintf(part, sizeof part, ":%04X", static_cast<unsigned>(port));
    return field + part;
}

inline void CloseFile(std::FILE* file) noexcept {
    std::fclose(file);
}

// One of /proc/net/tcp or tcp6: the line whose local and remote fields are the other end's and ours.
inline Look AskProcNetFile(const char* path, const std::string& local, const std::string& remote) {
    const CHandle<std::FILE*, CloseFile> file(std::fopen(path, "re"));
    if (!file) return Unreadable(std::string("cannot read ") + path, errno);
    char line[512];
    while (std::fgets(line, sizeof line, file.Get()) != nullptr) {
        char localField[64], remoteField[64];
        unsigned state = 0;
        unsigned long user = 0, inode = 0;
        // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
        if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu %*s %lu", localField, remoteField, &state, &user,
                        &inode) != 5)
            continue;
        if (local == localField && remote == remoteField) return {KindOf(state, inode), static_cast<uid_t>(user), {}};
    }
    if (std::ferror(file.Get())) return Unreadable(std::string("cannot read ") + path, errno);
    return {};
}

inline Look AskProcNet(const Tuple& tuple) {
    if (tuple.Family == AF_INET6)
        return AskProcNetFile("/proc/net/tcp6", ProcField(tuple.Source, 4, tuple.SourcePort),
                              ProcField(tuple.Destination, 4, tuple.DestinationPort));
    const Look v4 = AskProcNetFile("/proc/net/tcp", ProcField(tuple.Source, 1, tuple.SourcePort),
                                   ProcField(tuple.Destination, 1, tuple.DestinationPort));
    if (v4.What != Look::Kind::Absent) return v4;
    // An IPv6 socket that takes IPv4 too shows the addresses IPv4-mapped.
    const auto mapped = [](std::uint32_t address) {
        return std::array<std::uint32_t, 4>{0, 0, htonl(0xFFFF), address};
    };
    const Look v6 = AskProcNetFile("/proc/net/tcp6", ProcField(mapped(tuple.Source[0]), 4, tuple.SourcePort),
                                   ProcField(mapped(tuple.Destination[0]), 4, tuple.DestinationPort));
    return v6.What == Look::Kind::Unreadable ? Look{} : v6;
}

inline Look Ask(const Tuple& tuple, OwnerSource source) {
    if (source == OwnerSource::ProcNet) return AskProcNet(tuple);
    Look look = AskSocketDiagnostics(tuple);
    if (source == OwnerSource::Any && look.What == Look::Kind::Unreadable) {
        Look fallback = AskProcNet(tuple);
        if (fallback.What == Look::Kind::Unreadable) fallback.Failure = look.Failure + "; " + fallback.Failure;
        return fallback;
    }
    return look;
}

}  // namespace peer_owner_detail

inline bool IsLoopbackAddress(const sockaddr_storage& address) noexcept {
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family != AF_INET6) return false;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127);
}

inline PeerOwner FindPeerOwner(const ConnectionEnds& ends, OwnerSource source) {
    using namespace peer_owner_detail;
    PeerOwner owner;
    owner.Loopback = IsLoopbackAddress(ends.Peer);
    const std::optional<Tuple> tuple = TupleOf(ends);
    if (!tuple) {
        owner.Failure = "the connection is not over IPv4 or IPv6";
        return owner;
    }
    Look look = Ask(*tuple, source);
    for (int attempt = 1; look.What == Look::Kind::HalfOpen && attempt < HalfOpenAttempts; ++attempt) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
        look = Ask(*tuple, source);
    }
    switch (look.What) {
        case Look::Kind::Found:
            if (look.User == OverflowUser)
                owner.Failure = "its owner is outside this user namespace";
            else
                owner.User = look.User;
            break;
        case Look::Kind::HalfOpen:
            owner.Failure = "the other end is still half open";
            break;
        case Look::Kind::Closing:
            owner.Failure = "no program holds the other end any more";
            break;
        case Look::Kind::Absent:
            owner.Failure = "no socket of this machine holds the other end";
            break;
        case Look::Kind::Unreadable:
            owner.Failure = std::move(look.Failure);
            break;
    }
    return owner;
}

inline PeerOwner FindPeerOwner(int fd, OwnerSource source) {
    ConnectionEnds ends;
    socklen_t length = sizeof ends.Local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.Local), &length) != 0) {
        PeerOwner owner;
        owner.Failure = "the socket has no address: " + ErrnoText(errno);
        return owner;
    }
    length = sizeof ends.Peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.Peer), &length) != 0) {
        PeerOwner owner;
        owner.Failure = "the socket is not connected: " + ErrnoText(errno);
        return owner;
    }
    return FindPeerOwner(ends, source);
}

}  // namespace tilemint::base
