#pragma once
// The program's own chart service, tilemint-chartd, started on demand: when the program asks its default
// address and nothing listens there.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tilemint {

// What a start gives the service: it leaves after this long without a connection.
inline constexpr int LocalServiceIdleSeconds = 300;
// How long a start waits for the service's port to take connections.
inline constexpr std::chrono::milliseconds LocalServiceReadyTimeout{2000};
// Set in the environment (to anything, also to nothing), it keeps the program from starting a service.
inline constexpr const char* NoAutostartVariable = "TILEMINT_NO_AUTOSTART";

struct LocalService {
    // The address the service is started for, the program's default chart service: plain http to loopback,
    // "http://127.0.0.1:24278". A request to any other address never starts it.
    std::string Address;
    // The tilemint-chartd to run; empty for ShippedServiceExecutable(), looked up when a start is due.
    std::filesystem::path Executable;
};

// tilemint-chartd in the running program's own folder; else, for a program that runs from the build tree,
// the one built there. Empty when neither is an executable file.
std::filesystem::path ShippedServiceExecutable();

enum class ServiceStart {
    NotNeeded,  // a condition for a start did not hold: nothing was run
    Started,    // the service was started and its port now takes connections
    Failed,     // a start was due, but the program could not be run, or its port did not answer in time
};

// Starts service when all of these hold: address is service.Address, which is plain http to loopback
// (ParseLoopbackAddress takes it); NoAutostartVariable is not set; connecting to its host and port is
// refused, so nothing listens there (ProbeHost's verdict over the host's addresses, chart/ServiceProbe.hpp:
// anything that takes the connection, whatever it then answers, means no start); and the executable is an
// executable file. It is run detached (not this process's child), in a session of its own, in "/", with
// standard input and output on /dev/null, descriptors of this process closed and systemd's LISTEN_*
// variables removed, as
//   EXECUTABLE --listen HOST:PORT --exit-idle-after LocalServiceIdleSeconds --only-user
// (HOST as the address writes it, an IPv6 one in brackets; PORT 80 when the address names none): the
// service then closes every connection from another user's program unread, since the port is any local
// user's to reach and its cache would tell one user what another asked for. Then it
// waits until the port takes a connection, at most LocalServiceReadyTimeout. Blocks the calling thread
// meanwhile; throws nothing.
ServiceStart StartIfRefused(std::string_view address, const LocalService& service);

}  // namespace tilemint
