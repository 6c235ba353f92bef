/*
 * Takes over a listening socket handed to the process through its environment. The variables are
 * checked before descriptor 3 is touched, and they are cleared only once the descriptor has passed
 * its own checks, so a failure leaves them set. After a success a second call finds nothing and
 * returns nullopt. The environment belongs to the whole process, so call this before other threads
 * use it.
 */
#include "chartd/http/Activation.hpp"

#include "base/Decimal.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tilemint::chartd {
namespace {

// The first descriptor systemd passes; the protocol fixes it.
constexpr int FirstPassedFd = 3;

// A process id or a descriptor count: digits only, at most 9 of them.
std::optional<long> ParseDecimal(std::string_view text) {
    return base::ParseDecimal(text, 0L, 999'999'999L, 9);
}

void CheckListeningStream(int fd) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        throw std::runtime_error("descriptor 3 passed by LISTEN_FDS is not a socket: " +
                                 std::string(std::strerror(errno)));
    // The call above writes the size it stored into length, so it is set again for the next
    // option.
    length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0)
        throw std::runtime_error("descriptor 3 passed by LISTEN_FDS: " + std::string(std::strerror(errno)));
    // SO_ACCEPTCONN is nonzero only after listen(), so a stream socket that is merely bound is
    // refused too.
    if (type != SOCK_STREAM || listening == 0)
        throw std::runtime_error("descriptor 3 passed by LISTEN_FDS is not a listening stream socket");
}

}  // namespace

std::optional<base::FileDescriptor> PassedListenSocket() {
    const char* fdsText = std::getenv("LISTEN_FDS");
    const char* pidText = std::getenv("LISTEN_PID");
    if (fdsText == nullptr && pidText == nullptr) return std::nullopt;
    if (pidText == nullptr) throw std::runtime_error("LISTEN_FDS is set but LISTEN_PID is not");
    if (fdsText == nullptr) throw std::runtime_error("LISTEN_PID is set but LISTEN_FDS is not");

    const auto pid = ParseDecimal(pidText);
    if (!pid) throw std::runtime_error("LISTEN_PID='" + std::string(pidText) + "' is not a process id");
    // Environment variables are inherited, so these may have been meant for a parent; descriptor 3
    // could then be something unrelated here.
    if (*pid != long(::getpid()))
        throw std::runtime_error("LISTEN_PID=" + std::to_string(*pid) + " names another process, not this one (" +
                                 std::to_string(::getpid()) + ")");
    const auto count = ParseDecimal(fdsText);
    if (!count) throw std::runtime_error("LISTEN_FDS='" + std::string(fdsText) + "' is not a number");
    if (*count != 1)
        throw std::runtime_error("LISTEN_FDS=" + std::to_string(*count) + ": the service serves exactly one socket");

    CheckListeningStream(FirstPassedFd);
    // The flags are read first so that adding FD_CLOEXEC keeps the others.
    const int flags = ::fcntl(FirstPassedFd, F_GETFD);
    if (flags < 0 || ::fcntl(FirstPassedFd, F_SETFD, flags | FD_CLOEXEC) != 0)
        throw std::runtime_error("cannot mark descriptor 3 close-on-exec: " + std::string(std::strerror(errno)));
    // Child processes would otherwise inherit variables that no longer apply. The pointers from
    // getenv must not be used after this.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
    return base::FileDescriptor(FirstPassedFd);
}

}  // namespace tilemint::chartd
