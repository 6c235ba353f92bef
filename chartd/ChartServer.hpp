// The HTTP side of tilemint-chartd: a libmicrohttpd daemon handing each request, with a POST's body
// read whole, to Answer (Service.hpp) and sending what it returns. Startable in-process, for
// instance by a test:
//
//     tilemint::chartd::ChartServer server({.Port = 0});   // 127.0.0.1, any free port
//     server.Start();
//     Fetch(server.BaseUrl() + "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A");
//     server.Stop();                                        // also done by the destructor
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tilemint::chartd {

// Where the service listens unless told otherwise: the program's default chart service, set at configure
// time (TILEMINT_SERVICE_HOST and TILEMINT_SERVICE_PORT in the top CMakeLists.txt).
inline constexpr const char* DefaultHost = TILEMINT_SERVICE_HOST;
inline constexpr std::uint16_t DefaultPort = TILEMINT_SERVICE_PORT;
// Memory for finished pictures kept for repeated requests, and the most --cache-mb accepts.
inline constexpr std::size_t DefaultCacheMegabytes = 64;
inline constexpr std::size_t MaxCacheMegabytes = 65536;

struct ServerOptions {
    std::string Host = DefaultHost;            // numeric IPv4 or IPv6 address, or a name that resolves to one
    std::uint16_t Port = DefaultPort;          // 0 picks a free port; read it back with Port()
    unsigned Threads = 0;                      // worker threads, each with its own epoll loop; 0: one per core
    unsigned ConnectionLimit = 1024;           // connections held at once; more are refused at accept
    unsigned IdleTimeoutSeconds = 10;          // a connection silent this long is closed
    std::size_t ConnectionMemory = 48 * 1024;  // per-connection buffer; bounds the request head
    bool LogErrors = true;                     // libmicrohttpd's messages after start go to stderr
    std::size_t CacheBytes = DefaultCacheMegabytes << 20;  // finished pictures kept for repeated requests; 0: none
    // A socket already bound and listening, such as one passed by systemd; -1 binds Host:Port instead.
    // When set, Host and Port are not used and nothing else is bound; the server takes the socket over
    // and closes its descriptor when it stops (a copy held elsewhere, as systemd holds one, keeps the
    // connections still waiting in the backlog for whoever serves the socket next).
    int ListenSocket = -1;
};

// Besides what Answer gives: 413 for a request body declared over MaxBodyBytes, before it is read (a
// chunked body that runs past it has its connection closed), libmicrohttpd's own 414 when the request
// head does not fit ConnectionMemory at all, and 500 if answering fails for another reason.
class ChartServer {
public:
    explicit ChartServer(ServerOptions options = {});
    ChartServer(const ChartServer&) = delete;
    ChartServer& operator=(const ChartServer&) = delete;
    ~ChartServer();

    // Binds and starts serving. Throws std::runtime_error saying what failed (the host does not
    // resolve, the port is taken, ...) in libmicrohttpd's words; throws std::logic_error if running.
    void Start();

    // Stops accepting, lets the connections under way finish for up to `grace`, then closes the
    // rest and joins the threads. Does nothing when not running.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

    bool Running() const noexcept;
    // The port listened on (the one chosen when the options said 0); 0 when not running.
    std::uint16_t Port() const noexcept;
    // "http://HOST:PORT" with the host as given in the options (IPv6 in brackets), or, for a
    // ListenSocket, the address that socket is bound to.
    std::string BaseUrl() const;
    // How long no connection has been open: zero while one is, otherwise the time since the last one
    // closed, or since Start when none has opened yet. Zero when not running.
    std::chrono::steady_clock::duration IdleFor() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tilemint::chartd
