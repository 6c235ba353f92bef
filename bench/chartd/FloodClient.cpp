// Load for the chartd flood benchmarks, from one process each:
//
//   tilemint_chartd_flood flood PORT IDLE SLOW SECONDS
//       holds IDLE connections that send nothing and SLOW ones that trickle a request head at one
//       byte every 2 s; each one closed by the server is opened again at once. Prints, once a
//       second, "open IDLE_OPEN SLOW_OPEN reopened N".
//   tilemint_chartd_flood probe PORT COUNT new|keep-alive [PATH]
//       sends COUNT sample requests 5 ms apart, each on a new connection or all on one, and prints
//       "p50_us P p99_us P max_us M failed F" (a failure counts as 10 s).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const SamplePath = "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A";
// The padding keeps this head unfinished: no blank line ends it, and its 1 MiB at one byte every 2
// s would take over 24 days, so no practical run reaches the end of the string.
const std::string SlowHead =
    "GET /chart?chs=300x300&cht=qr&chl=slow HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(1 << 20, 'p');

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Each connection costs a descriptor, so the soft limit goes up to the hard one, which needs no
// privilege. Failure is ignored; socket() then fails once the old limit is reached.
void RaiseFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// One slot of the flood, kept across reopenings. fd is -1 while no socket is held, sent is the
// offset of the next byte in SlowHead, and nextByte matters only to slow slots.
struct FloodConnection {
    int fd = -1;
    bool slow = false;
    std::size_t sent = 0;
    Clock::time_point nextByte;
};

// One thread drives every socket through a single epoll set. The vector is never resized, so a
// slot's index stays its identity for the whole run.
int Flood(int port, int idle, int slow, int seconds) {
    RaiseFileLimit();
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    const sockaddr_in address = Loopback(port);
    std::vector<FloodConnection> connections(std::size_t(idle + slow));
    long reopened = 0;
    auto open = [&](std::size_t index) {
        FloodConnection& c = connections[index];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return;
        ::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // in progress
        c.sent = 0;
        // Spread over the 2 s so that the trickle is even.
        c.nextByte = Clock::now() + std::chrono::milliseconds(index % 2000);
        // The slot index travels with the event, so a wake-up leads straight to its connection.
        // Errors and hang-ups are reported by epoll without being asked for.
        epoll_event event{};
        event.events = EPOLLRDHUP | EPOLLIN;
        event.data.u64 = index;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &event);
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        // Idle slots come first: with IDLE 3 and SLOW 2, slots 3 and 4 trickle.
        connections[i].slow = i >= std::size_t(idle);
        open(i);
    }
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto nextReport = Clock::now() + std::chrono::seconds(1);
    std::vector<epoll_event> events(1024);
    while (Clock::now() < end) {
        // The 10 ms limit lets the trickle and the report run on time even when no socket has an
        // event.
        const int ready = ::epoll_wait(poller, events.data(), int(events.size()), 10);
        for (int i = 0; i < ready; ++i) {
            FloodConnection& c = connections[events[std::size_t(i)].data.u64];
            char buffer[4096];
            // A result of 0 is the server's orderly close; an error other than "would block", such
            // as a refused connect, takes the same path to a reopening.
            const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (got > 0) continue;  // an answer to a slow head cut short; it is not read
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            ::close(c.fd);
            // Closing also removed the descriptor from the epoll set, as nothing duplicates it, so
            // open can register its successor under the same index.
            c.fd = -1;
            ++reopened;
            open(events[std::size_t(i)].data.u64);
        }
        const auto now = Clock::now();
        for (auto& c : connections)
            if (c.slow && c.fd >= 0 && now >= c.nextByte) {
                // A failed send leaves sent alone, so the same byte is tried again 2 s later.
                // MSG_NOSIGNAL keeps a closed peer from ending the process with SIGPIPE.
                if (::send(c.fd, SlowHead.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
                c.nextByte = now + std::chrono::seconds(2);
            }
        if (now >= nextReport) {
            int idleOpen = 0, slowOpen = 0;
            // Connects still in progress count as open, since only the descriptor is looked at.
            for (const auto& c : connections)
                if (c.fd >= 0) ++(c.slow ? slowOpen : idleOpen);
            std::printf("open %d %d reopened %ld\n", idleOpen, slowOpen, reopened);
            std::fflush(stdout);
            nextReport = now + std::chrono::seconds(1);
        }
    }
    return 0;
}

// Reads one answer whole; false on any failure.
bool ReadAnswer(int fd) {
    std::string data;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    std::size_t need = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        data.append(buffer, std::size_t(got));
        // The whole of data is searched after each read, so a blank line split between two reads
        // is still found.
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            if (data.compare(0, 12, "HTTP/1.1 200") != 0) return false;
            const auto length = data.find("Content-Length: ");
            if (length == std::string::npos || length > headEnd) return false;
            // Head, blank line and body together: a head ending at 100 with a length of 250 needs
            // 354 bytes. The 16 skips "Content-Length: " itself.
            need = headEnd + 4 + std::strtoul(data.c_str() + length + 16, nullptr, 10);
        }
        if (data.size() >= need) return true;
    }
}

int Connect(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each blocking send and receive, so a silent server becomes a failure instead of a
    // hang.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Probe(int port, int count, bool keepAlive, const std::string& path) {
    const sockaddr_in address = Loopback(port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<double> micros;
    int failed = 0;
    int fd = -1;
    for (int i = 0; i < count; ++i) {
        // Started before connecting, so with "new" every sample includes the TCP handshake; with
        // "keep-alive" only the first does, and any that follows a failure.
        const auto start = Clock::now();
        if (fd < 0) fd = Connect(address);
        bool ok = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) &&
                  ReadAnswer(fd);
        double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!ok) {
            ++failed;
            // In microseconds, 10 s: failures push the percentiles up rather than dropping out of
            // them.
            elapsed = 10e6;
        }
        micros.push_back(elapsed);
        // A failed connection is dropped even under keep-alive, because leftover bytes of its
        // answer could be taken for the next one.
        if (!ok || !keepAlive) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd >= 0) ::close(fd);
    std::sort(micros.begin(), micros.end());
    // Nearest-rank lookup in the sorted samples: with 200 of them, 0.99 gives index 198, the
    // second largest. The min keeps the index inside the vector.
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))]; };
    std::printf("p50_us %.0f p99_us %.0f max_us %.0f failed %d\n", at(0.50), at(0.99), micros.back(), failed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood" && argc == 6)
        return Flood(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    // Any word other than "keep-alive" selects a new connection per request.
    if (mode == "probe" && (argc == 5 || argc == 6))
        return Probe(std::atoi(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "keep-alive",
                     argc == 6 ? argv[5] : SamplePath);
    std::fprintf(stderr, "usage: %s flood PORT IDLE SLOW SECONDS | probe PORT COUNT new|keep-alive [PATH]\n", argv[0]);
    return 2;
}
