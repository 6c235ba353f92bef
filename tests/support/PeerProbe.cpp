// The peer probe: what a program of another local user does in the tests of a shared machine, one line of
// output for each thing it sees. Run by ProbeAs (OtherUser.hpp) as that user.
//   hello                       writes "hello"
//   listen HOST                 listens on HOST (127.0.0.1, ::1, or :: for both families) on a free port and
//                               writes "port N"; then takes one connection and writes "request LINE" with
//                               the request line of the head that arrives (and answers it 200 "body"), or
//                               "no request" when the client closes having sent nothing
//   hold HOST                   listens as listen does and writes "port N", but never takes a connection
//   ask PORT TARGET             asks 127.0.0.1:PORT for TARGET and writes "answer STATUS-LINE", or
//                               "closed unanswered" when the connection closes with no answer
//   wait PORT                   connects to 127.0.0.1:PORT, sends nothing, and writes "closed at once" when
//                               the other side closes within 5 s, "held open" otherwise
//   fetch URL [libcurl]         FetchUrl (or FetchWithLibcurl) of URL: "refused MESSAGE" or "body BYTES"
//                               (in a build with the program)
#include "base/FileDescriptor.hpp"

#ifdef TILEMINT_PROBE_FETCH
#include "chart/download/Fetch.hpp"
#include "platform/ResponseBuffer.hpp"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using tilemint::base::FileDescriptor;

constexpr int WaitMs = 10'000;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Reads until Until is in what arrived, the peer closes, or WaitMs pass.
std::string ReadUntil(int fd, std::string_view until) {
    std::string got;
    char piece[4096];
    while (got.find(until) == std::string::npos) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, WaitMs) <= 0) break;
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n <= 0) break;
        got.append(piece, static_cast<std::size_t>(n));
    }
    return got;
}

int Listen(const std::string& host, bool accepts) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    if (::inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        length = sizeof in4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        length = sizeof in6;
    } else {
        Say("bad host");
        return 2;
    }
    const FileDescriptor listener(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int no = 0;
    if (address.ss_family == AF_INET6) ::setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (!listener || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.Get(), 8) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Say(std::string("cannot listen: ") + std::strerror(errno));
        return 1;
    }
    Say("port " + std::to_string(ntohs(address.ss_family == AF_INET ? in4.sin_port : in6.sin6_port)));
    while (!accepts) ::pause();
    const FileDescriptor connection(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return 1;
    const std::string head = ReadUntil(connection.Get(), "\r\n\r\n");
    if (head.find("\r\n\r\n") == std::string::npos) {
        Say(head.empty() ? "no request" : "partial request");
        return 0;
    }
    Say("request " + head.substr(0, head.find("\r\n")));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
    (void)!::write(connection.Get(), answer.data(), answer.size());
    return 0;
}

FileDescriptor Connect(int port) {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket || ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Say(std::string("cannot connect: ") + std::strerror(errno));
        socket.Reset();
    }
    return socket;
}

int Wait(int port) {
    const FileDescriptor socket = Connect(port);
    if (!socket) return 1;
    pollfd wait{socket.Get(), POLLIN, 0};
    char byte;
    Say(::poll(&wait, 1, 5000) == 1 && ::read(socket.Get(), &byte, 1) <= 0 ? "closed at once" : "held open");
    return 0;
}

int Ask(int port, const std::string& target) {
    const FileDescriptor socket = Connect(port);
    if (!socket) return 1;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(socket.Get(), request.data(), request.size());
    const std::string answer = ReadUntil(socket.Get(), "\r\n");
    if (answer.find("\r\n") == std::string::npos)
        Say("closed unanswered");
    else
        Say("answer " + answer.substr(0, answer.find("\r\n")));
    return 0;
}

#ifdef TILEMINT_PROBE_FETCH
int Fetch(const std::string& url, bool libcurl) {
    tilemint::ResponseBuffer buffer;
    const tilemint::FetchOutcome outcome =
        libcurl ? tilemint::FetchWithLibcurl(url, buffer) : tilemint::FetchUrl(url, buffer);
    Say(outcome.Refusal.empty() ? "body " + std::to_string(buffer.Size()) : "refused " + outcome.Refusal);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hello") return Say("hello"), 0;
    if ((mode == "listen" || mode == "hold") && argc == 3) return Listen(argv[2], mode == "listen");
    if (mode == "wait" && argc == 3) return Wait(std::atoi(argv[2]));
    if (mode == "ask" && argc == 4) return Ask(std::atoi(argv[2]), argv[3]);
#ifdef TILEMINT_PROBE_FETCH
    if (mode == "fetch" && (argc == 3 || argc == 4)) return Fetch(argv[2], argc == 4);
#endif
    Say("usage: see PeerProbe.cpp");
    return 2;
}
