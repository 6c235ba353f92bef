/*
 * Decides by its owner whether a connection's other end may be sent to, and words the refusal if
 * not. Both forms of UntrustedPeer end in Judge: one takes the peer's address from a connected
 * descriptor, the other builds both ends from numeric text with ReadAddress, and
 * base::FindPeerOwner supplies the owner. They must run before the first byte is written, since
 * every refusal tells the user that nothing was sent.
 */
#include "chart/download/PeerTrust.hpp"

#include "base/PeerOwner.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace tilemint {
namespace {

// What to do about it, the same in every refusal.
constexpr const char* Advice =
    "Install the package tilemint-chartd: its system socket serves every user of this computer.";

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in4.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

// The name lies in the local buffer, so it is copied into the returned string. A failed lookup, an
// unknown user or an empty name gives the number instead, such as "user id 1001".
std::string UserText(uid_t user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0')
        return found->pw_name;
    return "user id " + std::to_string(user);
}

// Loopback is tested first, so a remote peer passes even when its owner is unknown. The comparison
// uses the effective user: running as 1000, a loopback peer held by 0 or 1000 passes and one held
// by 1001 is refused.
std::optional<std::string> Judge(const sockaddr_storage& peer, const base::PeerOwner& owner) {
    if (!owner.Loopback) return std::nullopt;
    if (owner.User && (*owner.User == 0 || *owner.User == ::geteuid())) return std::nullopt;
    const std::string where = AddressText(peer);
    if (owner.User)
        return "Nothing was sent to " + where + ": a program of another user of this computer (" +
               UserText(*owner.User) + ") holds that address. " + Advice;
    return "Nothing was sent to " + where + ": who holds that address could not be found out (" + owner.Failure +
           "). " + Advice;
}

bool ReadAddress(const char* text, int port, sockaddr_storage& address) {
    address = {};
    if (text == nullptr || port < 0 || port > 65535) return false;
    // A link-local IPv6 address comes with its zone ("fe80::1%eth0"), which inet_pton does not take.
    const std::string whole(text);
    // Without a "%", find gives npos and substr keeps the whole text. A zone is dropped, not
    // stored: the scope id stays zero.
    const std::string ip = whole.substr(0, whole.find('%'));
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    if (::inet_pton(AF_INET, ip.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(static_cast<std::uint16_t>(port));
        return true;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    if (::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> UntrustedPeer(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A socket that is not connected fails here and is refused before any owner is looked up.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "Nothing was sent: the connection has no other end (" + base::ErrnoText(errno) + ").";
    return Judge(peer, base::FindPeerOwner(fd));
}

std::optional<std::string> UntrustedPeer(const char* localIp, int localPort, const char* peerIp, int peerPort) {
    base::ConnectionEnds ends;
    if (!ReadAddress(localIp, localPort, ends.Local) || !ReadAddress(peerIp, peerPort, ends.Peer))
        return std::string("Nothing was sent: the connection's addresses could not be read. ") + Advice;
    return Judge(ends.Peer, base::FindPeerOwner(ends));
}

}  // namespace tilemint
