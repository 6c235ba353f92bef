#pragma once
// Whether the chart text may go to the other end of a connection, judged by who holds that end: on a
// machine with several users, any of them can listen on a loopback port first.

#include <optional>
#include <string>

namespace tilemint {

// Nothing when the request may be sent over the connected TCP socket fd: its other end is not on loopback,
// or its owner (base/PeerOwner.hpp) is root (a system service, such as the package's socket) or the user
// this process runs as. Otherwise the message for the user: that nothing was sent to that address
// ("127.0.0.1:24278"), who holds it (another user, named when the system knows the name) or why that
// could not be found out, and what to do. An owner that cannot be found out is refused: a loopback port
// is anyone's to take. Throws nothing but std::bad_alloc.
std::optional<std::string> UntrustedPeer(int fd);

// UntrustedPeer for the connection from localIp:LocalPort to peerIp:PeerPort (numeric IPv4 or IPv6
// addresses, as libcurl reports a connection's ends). Addresses that do not parse are refused.
std::optional<std::string> UntrustedPeer(const char* localIp, int localPort, const char* peerIp, int peerPort);

}  // namespace tilemint
