// Windows has no socket activation (no systemd to hand a listening socket over): the service always binds
// its own.
#include "chartd/http/Activation.hpp"

namespace tilemint::chartd {

std::optional<base::FileDescriptor> PassedListenSocket() {
    return std::nullopt;
}

}  // namespace tilemint::chartd
