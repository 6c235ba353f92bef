// tilemint-chartd: the local chart service. See Usage() for the command line.
#include "chartd/http/Activation.hpp"
#include "chartd/http/ChartServer.hpp"
#include "chartd/service/AccessLog.hpp"
#include "chartd/symbol/Render.hpp"

#include "base/Decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>
#include <sys/resource.h>

namespace {

using tilemint::chartd::AccessLog;
using tilemint::chartd::ChartServer;
using tilemint::chartd::ServerOptions;

// The longest quiet spell --exit-idle-after takes, in seconds: a day.
constexpr unsigned long MaxIdleSeconds = 86400;

void Usage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: tilemint-chartd [--listen HOST:PORT] [--threads N] [--exit-idle-after SECONDS]\n"
        "                       [--access-log FILE] [--cache-mb N] [--no-cors]\n"
        "Answers chart API QR code requests (GET/HEAD/POST /chart?chs=WxH&cht=qr&chl=...) with PNG, GIF or\n"
        "SVG pictures (chof=png, gif or svg, or /chart.png, .gif, .svg), or chof=json or validate.\n"
        "GET /healthz answers ok; GET /metrics the counters, in the Prometheus text format.\n"
        "\n"
        "  --listen HOST:PORT  address to listen on (default %s:%u; [::1]:PORT for IPv6; port 0 picks one)\n"
        "  --threads N         connection threads, and as many for large pictures, 1 to 1024 (default: one per core)\n"
        "  --exit-idle-after SECONDS\n"
        "                      leave after this long (1 to %lu) with no connection open\n"
        "  --access-log FILE   append one line per request to FILE ('-' for standard output):\n"
        "                      time, method, path without query, status, bytes, microseconds, format\n"
        "  --cache-mb N        memory for answers kept for repeated requests, in MiB (default %zu; 0 turns\n"
        "                      it off); answers to secrets (otpauth://, Wi-Fi passwords) are never kept\n"
        "  --no-cors           send no CORS headers: web pages on other origins cannot read the answers\n"
        "  --version           show the version\n"
        "  --help              show this text\n"
        "\n"
        "Passed a listening socket by systemd (LISTEN_FDS), serves that one instead of binding.\n"
        "On SIGINT or SIGTERM it stops taking connections, answers the requests already received\n"
        "and exits within 2 seconds.\n",
        tilemint::chartd::DefaultHost, unsigned(tilemint::chartd::DefaultPort), MaxIdleSeconds,
        tilemint::chartd::DefaultCacheMegabytes);
}

using tilemint::base::ParseDecimal;

// Digits read at most in a number on the command line.
constexpr std::size_t MaxArgumentDigits = 7;

bool ParseListen(std::string_view text, ServerOptions& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return false;
    }
    const auto port = ParseDecimal(text.substr(colon + 1), 0ul, 65535ul, MaxArgumentDigits);
    if (!port) return false;
    options.Host = std::string(host);
    options.Port = static_cast<std::uint16_t>(*port);
    return true;
}

// Waits for SIGINT or SIGTERM, or, with an idle limit, until no connection has been open for that long.
// Returns false when waiting itself failed.
bool WaitForStop(const sigset_t& stopSignals, const ChartServer& server,
                 std::optional<std::chrono::seconds> idleLimit) {
    for (;;) {
        if (!idleLimit) {
            int received = 0;
            if (const int rc = sigwait(&stopSignals, &received); rc != 0) {
                std::fprintf(stderr, "tilemint-chartd: sigwait failed: %s\n", std::strerror(rc));
                return false;
            }
            return true;
        }
        const auto idle = server.IdleFor();
        if (idle >= *idleLimit) return true;
        // While a connection is open there is no moment to wait for, so look again within a second.
        const auto wait = idle == idle.zero() ? std::min<std::chrono::nanoseconds>(*idleLimit, std::chrono::seconds(1))
                                              : std::chrono::ceil<std::chrono::nanoseconds>(*idleLimit - idle);
        const timespec timeout{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
        if (sigtimedwait(&stopSignals, nullptr, &timeout) >= 0) return true;
        if (errno != EAGAIN && errno != EINTR) {
            std::fprintf(stderr, "tilemint-chartd: sigtimedwait failed: %s\n", std::strerror(errno));
            return false;
        }
    }
}

int Run(int argc, char** argv) {
    ServerOptions options;
    bool listenGiven = false;
    std::optional<std::string> accessLogPath;
    std::optional<std::chrono::seconds> idleLimit;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (arg == name) {
                if (i + 1 >= argc) return std::nullopt;
                return std::string_view(argv[++i]);
            }
            return std::string_view(arg).substr(name.size() + 1);
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("tilemint-chartd %s\n", TILEMINT_VERSION);
            return 0;
        } else if (arg == "--no-cors") {
            options.AllowCrossOrigin = false;
        } else if (arg == "--listen" || arg.starts_with("--listen=")) {
            const auto text = value("--listen");
            if (!text || !ParseListen(*text, options)) {
                std::fprintf(stderr, "tilemint-chartd: --listen wants HOST:PORT, for example %s:%u\n",
                             tilemint::chartd::DefaultHost, unsigned(tilemint::chartd::DefaultPort));
                return 2;
            }
            listenGiven = true;
        } else if (arg == "--threads" || arg.starts_with("--threads=")) {
            const auto text = value("--threads");
            const auto threads = text ? ParseDecimal(*text, 1ul, 1024ul, MaxArgumentDigits) : std::nullopt;
            if (!threads) {
                std::fprintf(stderr, "tilemint-chartd: --threads wants a number from 1 to 1024\n");
                return 2;
            }
            options.Threads = unsigned(*threads);
        } else if (arg == "--cache-mb" || arg.starts_with("--cache-mb=")) {
            const auto text = value("--cache-mb");
            const auto megabytes =
                text ? ParseDecimal(*text, 0ul, static_cast<unsigned long>(tilemint::chartd::MaxCacheMegabytes),
                                    MaxArgumentDigits)
                     : std::nullopt;
            if (!megabytes) {
                std::fprintf(stderr, "tilemint-chartd: --cache-mb wants a number from 0 to %zu\n",
                             tilemint::chartd::MaxCacheMegabytes);
                return 2;
            }
            options.CacheBytes = std::size_t(*megabytes) << 20;
        } else if (arg == "--exit-idle-after" || arg.starts_with("--exit-idle-after=")) {
            const auto text = value("--exit-idle-after");
            const auto seconds = text ? ParseDecimal(*text, 1ul, MaxIdleSeconds, MaxArgumentDigits) : std::nullopt;
            if (!seconds) {
                std::fprintf(stderr, "tilemint-chartd: --exit-idle-after wants a number of seconds from 1 to %lu\n",
                             MaxIdleSeconds);
                return 2;
            }
            idleLimit = std::chrono::seconds(*seconds);
        } else if (arg == "--access-log" || arg.starts_with("--access-log=")) {
            const auto text = value("--access-log");
            if (!text || text->empty()) {
                std::fprintf(stderr, "tilemint-chartd: --access-log wants a file name, or - for standard output\n");
                return 2;
            }
            accessLogPath = std::string(*text);
        } else {
            std::fprintf(stderr, "tilemint-chartd: unknown argument '%s'\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }

    try {
        if (const auto passed = tilemint::chartd::PassedListenSocket()) options.ListenSocket = *passed;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemint-chartd: %s\n", error.what());
        return 1;
    }
    if (listenGiven && options.ListenSocket >= 0) {
        std::fprintf(stderr, "tilemint-chartd: --listen cannot be used with a socket passed by systemd\n");
        return 2;
    }

    // Blocked before the server's threads exist so that they inherit the mask and only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
        std::fprintf(stderr, "tilemint-chartd: cannot block signals: %s\n", std::strerror(rc));
        return 1;
    }

    // Up to the hard limit, so that the connection limit rather than the descriptor limit bounds the
    // connections held.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
            std::fprintf(stderr, "tilemint-chartd: cannot raise the open-file limit: %s\n", std::strerror(errno));
    }

    std::optional<AccessLog> accessLog;
    if (accessLogPath) {
        try {
            accessLog.emplace(*accessLogPath);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tilemint-chartd: %s\n", error.what());
            return 1;
        }
        tilemint::chartd::SetAccessLog(&*accessLog);
    }

    tilemint::chartd::KeepFreedMemoryForReuse();
    ChartServer server(options);
    try {
        server.Start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemint-chartd: %s\n", error.what());
        return 1;
    }
    std::printf("tilemint-chartd listening on %s/chart\n", server.BaseUrl().c_str());
    std::fflush(stdout);

    const bool waited = WaitForStop(stopSignals, server, idleLimit);
    server.Stop(std::chrono::milliseconds(1500));
    tilemint::chartd::SetAccessLog(nullptr);
    return waited ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemint-chartd: %s\n", error.what());
        return 1;
    }
}
