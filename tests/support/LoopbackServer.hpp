#pragma once
// A scripted HTTP server for tests: binds 127.0.0.1 (or ::1) on an ephemeral port and hands every connection,
// with the request head it sent, to a handler running on the server's own thread.

#include "base/FileDescriptor.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tilemint::test {

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    // Sends all of Bytes; returns false once the peer has gone.
    bool Send(std::string_view bytes);
    // Waits until the peer closes the connection or Timeout passes; returns true if it closed.
    bool WaitForClose(std::chrono::milliseconds timeout);

private:
    int fd_;
};

// The target of a request head: "/x?y" for "GET /x?y HTTP/1.1\r\n..."; empty for a head without one.
std::string RequestTarget(std::string_view requestHead);

// The bytes of an answer: "HTTP/1.1 <status>" with Content-Length, Connection: close, any extra
// header lines, and Body.
std::string ResponseText(int status, std::string_view body, std::string_view extraHeaders = {});

class LoopbackServer {
public:
    // Handler gets the request head (request line and headers, up to and including the blank line).
    using Handler = std::function<void(const std::string& requestHead, Connection& connection)>;

    enum class Family { V4, V6 };

    // Throws std::runtime_error when the address cannot be bound (::1 where IPv6 is off).
    explicit LoopbackServer(Handler handler, Family family = Family::V4);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") followed by Path.
    std::string Url(std::string_view path = {}) const;
    // The request heads received so far, in order.
    std::vector<std::string> Requests() const;

private:
    void Serve();

    Handler handler_;
    base::FileDescriptor listener_;
    base::FileDescriptor wakeRead_, wakeWrite_;
    std::uint16_t port_ = 0;
    Family family_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port that refuses every connection for as long as this lives: a socket bound to
// 127.0.0.1 that never listens. Holding it keeps other sockets, in this process or another test's,
// from taking the port meanwhile, which a port freed after use would not. Throws std::runtime_error
// when no port can be bound.
class RefusedPort {
public:
    RefusedPort();

    std::uint16_t Port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" followed by Path.
    std::string Url(std::string_view path = {}) const;
    // "http://0.0.0.0:<port>" followed by Path. Its host is not a loopback name, so FetchUrl treats it as
    // any other host (proxy choice, libcurl), yet Linux connects to 0.0.0.0 on this machine: a direct
    // request is refused at once, with no name lookup and nothing leaving it.
    std::string OffLoopbackUrl(std::string_view path = {}) const;

private:
    base::FileDescriptor socket_;
    std::uint16_t port_ = 0;
};

}  // namespace tilemint::test
