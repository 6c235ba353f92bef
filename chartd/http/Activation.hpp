// Socket activation: the listening socket that systemd (or systemd-socket-activate) hands the service,
// following systemd's protocol of LISTEN_PID, LISTEN_FDS and descriptors from 3 on.
#pragma once

#include "base/FileDescriptor.hpp"

#include <optional>

namespace tilemint::chartd {

// The passed listening socket, or nullopt when neither LISTEN_FDS nor LISTEN_PID is set (the service
// then binds its own). When either is set, LISTEN_PID must be this process, LISTEN_FDS must be 1 and
// descriptor 3 a listening stream socket; anything else throws std::runtime_error with a one-line
// reason. On success the three variables (and LISTEN_FDNAMES) are removed from the environment and
// the descriptor is marked close-on-exec and returned, owned.
std::optional<base::FileDescriptor> PassedListenSocket();

}  // namespace tilemint::chartd
