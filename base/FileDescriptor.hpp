#pragma once
// FileDescriptor: the owner of a POSIX file descriptor (a socket, a pipe's end).

#include "base/CHandle.hpp"

#include <unistd.h>

namespace tilemint::base {

inline void CloseFileDescriptor(int fd) noexcept {
    ::close(fd);
}

// Closes its descriptor when it goes; -1 is no descriptor.
using FileDescriptor = CHandle<int, CloseFileDescriptor, -1>;

}  // namespace tilemint::base
