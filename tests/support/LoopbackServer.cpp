/*
 * Runs a small HTTP server on one background thread that takes connections strictly one after
 * another. The constructor binds and listens before it starts the thread; Serve then reads a
 * request head, records it under the mutex, runs the handler and closes the connection. A pipe
 * carries the stop signal: the destructor writes a byte to it and joins the thread. RefusedPort
 * stands apart and only reserves a port.
 */
#include "LoopbackServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tilemint::test {

// The kernel may take only part of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL
// turns a write to a closed peer into an error return; without it SIGPIPE could end the process.
bool Connection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Data that still arrives is read and dropped. A result of 0 from recv means the peer closed, and
// an error counts as closed too.
bool Connection::WaitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char scratch[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, so interruptions do
        // not lengthen the total wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (::recv(fd_, scratch, sizeof scratch, 0) <= 0) return true;
    }
}

std::string RequestTarget(std::string_view requestHead) {
    const std::size_t start = requestHead.find(' ');
    if (start == std::string_view::npos) return {};
    const std::size_t end = requestHead.find(' ', start + 1);
    // In "GET /x?y HTTP/1.1" the spaces are at 3 and 8, which gives 8 - 3 - 1 = 4 characters.
    // Without a second space the length is 0 and the result is empty.
    return std::string(requestHead.substr(start + 1, end == std::string_view::npos ? 0 : end - start - 1));
}

std::string ResponseText(int status, std::string_view body, std::string_view extraHeaders) {
    std::string out = "HTTP/1.1 " + std::to_string(status) +
                      " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    // Each extra header line must bring its own line break, because only the blank line that ends
    // the head is added after them.
    out.append(extraHeaders);
    out += "\r\n";
    out.append(body);
    return out;
}

LoopbackServer::LoopbackServer(Handler handler, Family family) : handler_(std::move(handler)), family_(family) {
    listener_.Reset(::socket(family == Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == Family::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        len = sizeof *v6;
    }
    int pipefd[2];
    const int listener = listener_.Get();
    // The port in addr is still zero, so bind lets the kernel choose one and getsockname writes
    // the choice back into addr.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(pipefd, O_CLOEXEC) != 0)
        throw std::runtime_error("loopback server: " + std::string(std::strerror(errno)));
    wakeRead_.Reset(pipefd[0]);
    wakeWrite_.Reset(pipefd[1]);
    port_ = ntohs(family == Family::V4 ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    // Started last, since Serve uses the listener and the pipe. Clients may connect as soon as the
    // constructor returns, because the listening socket queues them.
    thread_ = std::thread(&LoopbackServer::Serve, this);
}

// Joining here keeps the descriptors, mutex and handler alive until Serve has returned. A
// connection in progress is finished first, so a handler that never returns would block this.
LoopbackServer::~LoopbackServer() {
    const char stop = 's';
    (void)!::write(wakeWrite_.Get(), &stop, 1);
    thread_.join();
}

std::string LoopbackServer::Url(std::string_view path) const {
    return (family_ == Family::V4 ? "http://127.0.0.1:" : "http://[::1]:") + std::to_string(port_) + std::string(path);
}

RefusedPort::RefusedPort() {
    socket_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // There is no listen call: the bound socket holds the port, and connection attempts to it are
    // refused.
    if (!socket_ || ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("refused port: " + std::string(std::strerror(errno)));
    port_ = ntohs(addr.sin_port);
}

std::string RefusedPort::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string RefusedPort::OffLoopbackUrl(std::string_view path) const {
    return "http://0.0.0.0:" + std::to_string(port_) + std::string(path);
}

// Returns a copy made under the lock, as the server thread may be appending meanwhile.
std::vector<std::string> LoopbackServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The stop signal is looked at before the listener, so connections still queued at
        // shutdown are not served.
        if (fds[1].revents != 0) return;
        const base::FileDescriptor accepted(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) continue;
        const int fd = accepted.Get();
        std::string head;
        char buf[4096];
        // Reading ends at the blank line, at about 1 MiB, after 5 seconds without data or when the
        // peer closes. The head is recorded and handed on even if it is incomplete or empty, and
        // bytes received along with its end stay in it.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            // Recorded before the handler runs, so a client that has its answer will find its
            // request in Requests. The lock is released before the handler is called.
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        Connection connection(fd);
        // An exception leaving the thread's function would terminate the process, so a throwing
        // handler only ends its own connection.
        try {
            handler_(head, connection);
        } catch (...) {}
        ::shutdown(fd, SHUT_WR);
        // The write side is already shut, so the client sees the end of the answer. Reading on for
        // up to 200 ms matters because closing a socket with unread input can reset the connection
        // and lose that answer.
        connection.WaitForClose(std::chrono::milliseconds(200));
    }
}

}  // namespace tilemint::test
