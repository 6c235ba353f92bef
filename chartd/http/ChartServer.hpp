// The HTTP side of tilemint-chartd: HTTP/1.1 over Boost.Asio/Beast, handing each request to a Service
// (service/Service.hpp), which reads and answers it; large pictures are rendered on a pool of threads
// apart from the connections' I/O threads. The transport carries bytes: the cache, the counters, the
// access log and the CORS choice are the service's. Startable in-process, for instance by a test:
//
//     tilemint::chartd::ChartServer server({.Port = 0});   // 127.0.0.1, any free port, a Service of its own
//     server.Start();
//     Fetch(server.BaseUrl() + "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A");
//     server.Stop();                                        // also done by the destructor
#pragma once

#include "base/FileDescriptor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tilemint::chartd {

class Service;

// Where the service listens unless told otherwise: the program's default chart service, set at configure
// time (TILEMINT_SERVICE_HOST and TILEMINT_SERVICE_PORT in the top CMakeLists.txt).
inline constexpr const char* DefaultHost = TILEMINT_SERVICE_HOST;
inline constexpr std::uint16_t DefaultPort = TILEMINT_SERVICE_PORT;
// Connections held at once unless told otherwise (--max-connections), and the most it takes.
inline constexpr unsigned DefaultConnectionLimit = 1024;
inline constexpr unsigned MaxConnectionLimit = 65536;
// The longest request head read unless told otherwise: a connection's read buffer grows to about
// this while a head arrives.
inline constexpr std::size_t DefaultConnectionMemory = 48 * 1024;
// The most ServerOptions::Threads (and --threads) takes.
inline constexpr unsigned MaxThreads = 1024;
// After a stop's grace, how long the last answers (the 503s) get to be written: Stop returns within
// its grace and this, and the time to join the threads.
inline constexpr std::chrono::milliseconds StopFlushTime{300};
// The most connection threads, and render threads, started by default, however many cores there are:
// more only cost memory and tasks (a systemd unit's TasksMax) on a large machine.
inline constexpr unsigned MaxDefaultThreads = 64;

struct ServerOptions {
    std::string Host = DefaultHost;    // numeric IPv4 or IPv6 address, or a name that resolves to one
    std::uint16_t Port = DefaultPort;  // 0 picks a free port; read it back with Port()
    // Threads reading and writing connections, which also make the quick answers (Service::IsQuick),
    // and as many again rendering large pictures, plus one accepting; 0: one of each per core, at most
    // MaxDefaultThreads of each. At most MaxThreads.
    unsigned Threads = 0;
    // Connections held at once. A newcomer past it displaces the connection that has waited longest
    // for its client: for (the rest of) its request, or to take more of an answer it is not reading
    // (counted from the last bytes it took); when every other connection has a request under way, or
    // its client reading, the newcomer is closed at once. At least 1, at most MaxConnectionLimit.
    unsigned ConnectionLimit = DefaultConnectionLimit;
    unsigned IdleTimeoutSeconds = 10;  // a connection that sends nothing this long, between requests, is closed
    // From its first byte, a request's head and body must arrive within this, or the connection closes.
    std::chrono::milliseconds HeadTimeout = std::chrono::seconds(10);
    // An answer whose client takes none of it for this long ends its connection, with a reset, since
    // a close would wait behind the bytes the client does not read. However long a client takes over a
    // whole answer, it keeps the connection while it takes some of it within each such time.
    std::chrono::milliseconds SendStallTimeout = std::chrono::seconds(10);
    std::size_t ConnectionMemory = DefaultConnectionMemory;  // the longest request head read, in bytes (at least 1 KiB)
    bool LogErrors = true;                                   // internal errors (answered 500) are reported on stderr
    // A socket already bound and listening, such as one passed by systemd; none binds Host:Port instead.
    // When set, Host and Port are not used and nothing else is bound; the server takes the socket over
    // at Start and closes it when it stops (a copy held elsewhere, as systemd holds one, keeps the
    // connections still waiting in the backlog for whoever serves the socket next).
    base::FileDescriptor ListenSocket{};
    // --only-user: a connection is closed as soon as it is accepted, before anything is read from it,
    // unless the kernel says the client's socket is held by the user this process runs as
    // (base/PeerOwner.hpp); one whose owner cannot be found out (a client on another machine) is closed too.
    bool OnlyOwnUser = false;
};

// Status answers, all with a short text/plain body: those of the service (400, 404, 405, 414 for a target
// over 32 KiB, ...), and from the HTTP layer, each followed by closing the connection: 400 for a
// malformed head, a NUL or control byte in the target, a missing (HTTP/1.1), repeated or malformed
// Host, broken chunked framing, or a chunk-size line or trailer section over MaxChunkFramingBytes; 413
// for a body declared over MaxBodyBytes or a chunked one that runs past it; 414 when the request line
// alone is over ConnectionMemory; 431 when the head is over ConnectionMemory or has more than 100
// fields; 501 for any Transfer-Encoding but a single "chunked"; 500 if the service fails; 503 for a request
// still rendering when a stop's grace runs out. An absolute-form target (http://host/chart?...) is
// answered as its path and query. A request with "Expect: 100-continue" gets 100 Continue as soon as
// its head is accepted; empty lines before a request line are skipped; an HTTP/1.0 request with a
// Transfer-Encoding closes its connection after the answer. Each request is handed on with the user
// whose program holds the client's socket, as looked up once when its connection is accepted. The
// transport's own answers are counted and logged through the service's Refused.
class ChartServer {
public:
    // Serves with service, which must outlive the server.
    ChartServer(const Service& service, ServerOptions options);
    // Serves with a Service of its own, with default options.
    explicit ChartServer(ServerOptions options = {});
    ChartServer(const ChartServer&) = delete;
    ChartServer& operator=(const ChartServer&) = delete;
    ~ChartServer();

    // Binds and starts serving. Throws std::runtime_error saying what failed (the host does not
    // resolve, the port is taken, ...); throws std::logic_error if running, or if its ListenSocket
    // was closed by an earlier stop. When the system refuses threads (a task limit) it serves with
    // those it got, saying so once on stderr, and throws std::system_error only without an accepting,
    // a connection and a render thread.
    void Start();

    // Closes the listening socket at once (new clients are refused) and idle connections; answers
    // every request already received, with Connection: close; after `grace`, answers 503 to those
    // still rendering, closes the rest and joins the threads. Does nothing when not running.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

    bool Running() const noexcept;
    // The port listened on (the one chosen when the options said 0); 0 when not running.
    std::uint16_t Port() const noexcept;
    // "http://HOST:PORT" with the host as given in the options (IPv6 in brackets), or, for a
    // ListenSocket, the address that socket is bound to.
    std::string BaseUrl() const;
    // The connections waiting for (the rest of) a request, for their client to take more of an answer,
    // or draining before a close: those a newcomer over ConnectionLimit may displace. 0 when not running.
    std::size_t WaitingConnections() const;
    // Of those, the connections waiting for their client to take more of an answer. 0 when not running.
    std::size_t StalledConnections() const;
    // How long no connection has been open: zero while one is, otherwise the time since the last one
    // closed, or since Start when none has opened yet. Zero when not running.
    std::chrono::steady_clock::duration IdleFor() const noexcept;
    // The service requests are handed to.
    const Service& Answers() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tilemint::chartd
