// The answer cache's memory as it turns over, measured from outside the service:
//
//   tilemint_chartd_cache_turnover SERVER [CACHE_MB] [SMALL] [LARGE]
//
// starts SERVER (a tilemint-chartd) with --cache-mb CACHE_MB (default 64) on a free loopback port,
// then asks it, over 8 keep-alive connections, for SMALL (default 160,000) distinct 60x60 PNGs and
// then LARGE (default 1,600) distinct 1000x1000 level H SVGs of 600 characters (about 66 KB each).
// and then SMALL new small ones again. Each phase alone more than fills the cache, so each pushes
// every picture of the one before out.
// Prints the resident memory (VmRSS) at the start and after each phase, and its growth as a ratio
// to the setting, and the peak (VmHWM), against the bound of 1.5 times the setting plus 16 MiB.
// Exits 1 when any of them is past the bound.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

extern char** environ;

namespace {

constexpr int Connections = 8;
constexpr std::size_t LargeTextBytes = 600;
constexpr double BoundRatio = 1.5;
constexpr long BoundExtraMib = 16;

// A figure of /proc/PID/status in KiB: VmRSS (resident now) or VmHWM (the peak).
long StatusKib(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return 0;
}
long RssKib(pid_t pid) {
    return StatusKib(pid, "VmRSS");
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one GET on fd and reads its answer whole; the status, or 0 when the connection failed.
int Get(int fd, const std::string& target, std::string& buffer) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return 0;
    buffer.clear();
    std::size_t headEnd = std::string::npos, total = 0;
    char chunk[65536];
    for (;;) {
        if (headEnd == std::string::npos && (headEnd = buffer.find("\r\n\r\n")) != std::string::npos) {
            const auto at = buffer.find("Content-Length: ");
            if (at == std::string::npos) return 0;
            total = headEnd + 4 + std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
        }
        if (headEnd != std::string::npos && buffer.size() >= total) break;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return 0;
        buffer.append(chunk, std::size_t(got));
    }
    return std::atoi(buffer.c_str() + 9);
}

// Asks for count pictures, target(i) each, spread over the connections.
template <class Target>
void Drive(int port, int count, Target target) {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < Connections; ++c)
        threads.emplace_back([&] {
            const int fd = Connect(port);
            std::string buffer;
            for (int i; (i = next++) < count;)
                if (Get(fd, target(i), buffer) != 200) ++failed;
            ::close(fd);
        });
    for (auto& thread : threads) thread.join();
    if (failed != 0) {
        std::fprintf(stderr, "%d requests failed\n", failed.load());
        std::exit(1);
    }
}

std::string Text(int seed, std::size_t bytes) {
    std::string text = std::to_string(seed) + "-";
    unsigned state = unsigned(seed) * 2654435761u + 1;
    while (text.size() < bytes) {
        state = state * 1103515245u + 12345u;
        text += "abcdefghijklmnopqrstuvwxyz0123456789"[(state >> 16) % 36];
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER [CACHE_MB] [SMALL] [LARGE]\n", argv[0]);
        return 2;
    }
    const std::string cacheMb = argc > 2 ? argv[2] : "64";
    const int small = argc > 3 ? std::atoi(argv[3]) : 160000;
    const int large = argc > 4 ? std::atoi(argv[4]) : 1600;

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{argv[1], "--listen", "127.0.0.1:0", "--cache-mb", cacheMb};
    if (const char* threads = std::getenv("THREADS"); threads && *threads)
        args.insert(args.end(), {"--threads", threads});
    std::vector<char*> argvServer;
    for (auto& arg : args) argvServer.push_back(arg.data());
    argvServer.push_back(nullptr);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, argv[1], &actions, nullptr, argvServer.data(), environ); rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[1], std::strerror(rc));
        return 1;
    }
    ::close(out[1]);
    std::string banner;
    char chunk[256];
    for (ssize_t got; banner.find('\n') == std::string::npos && (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
        banner.append(chunk, std::size_t(got));
    const auto at = banner.find("127.0.0.1:");
    if (at == std::string::npos) {
        std::fprintf(stderr, "no address from the server: %s\n", banner.c_str());
        ::kill(pid, SIGKILL);
        return 1;
    }
    const int port = std::atoi(banner.c_str() + at + 10);

    Drive(port, Connections, [](int) { return std::string("/healthz"); });
    const long start = RssKib(pid);
    Drive(port, small, [](int i) { return "/chart?chs=60x60&cht=qr&chl=small" + std::to_string(i); });
    const long afterSmall = RssKib(pid);
    Drive(port, large,
          [](int i) { return "/chart?chs=1000x1000&cht=qr&chld=H&chof=svg&chl=" + Text(i, LargeTextBytes); });
    const long afterLarge = RssKib(pid);
    Drive(port, small, [](int i) { return "/chart?chs=60x60&cht=qr&chl=again" + std::to_string(i); });
    const long afterAgain = RssKib(pid);
    const long peak = StatusKib(pid, "VmHWM");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    const double setting = std::atof(cacheMb.c_str());
    const double bound = BoundRatio * setting + BoundExtraMib;
    const auto line = [&](const char* what, long kib) {
        const double growth = double(kib - start) / 1024;
        std::printf("%-26s RSS %7.1f MiB  growth %6.1f MiB  = %.2f x --cache-mb %s\n", what, double(kib) / 1024, growth,
                    growth / setting, cacheMb.c_str());
        return growth;
    };
    line("start", start);
    const double small_ = line("after small pictures", afterSmall);
    const double large_ = line("after large SVGs", afterLarge);
    const double again = line("after small ones again", afterAgain);
    const double worst = std::max({small_, large_, again, line("peak (VmHWM)", peak)});
    std::printf("bound: %.1f MiB (%.2f x the setting); worst growth %.1f MiB = %.2f x the setting: %s\n", bound,
                bound / setting, worst, worst / setting, worst <= bound ? "within" : "OVER");
    return worst <= bound ? 0 : 1;
}
