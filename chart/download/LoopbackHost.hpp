#pragma once
// Whether a host named in an address is this machine's own loopback.

#include <string_view>

namespace tilemint {

// True when host names this machine's loopback: "localhost" or a name ending in ".localhost" (any case,
// one trailing dot allowed), an IPv4 address in 127.0.0.0/8, or the IPv6 loopback ::1 (also written in
// full or IPv4-mapped), with or without brackets. Any other host, also an empty one, is not loopback.
bool IsLoopbackHost(std::string_view host);

}  // namespace tilemint
