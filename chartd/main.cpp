// tilemint-chartd: the local chart service. See Usage() for the command line.
#include "chartd/ChartServer.hpp"
#include "chartd/Render.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

namespace {

using tilemint::chartd::ChartServer;
using tilemint::chartd::ServerOptions;

// Goes to standard output when asked for with --help, and to standard error after an unknown
// argument. The arguments at the end must keep the order of the %s, %u and %zu in the text.
void Usage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: tilemint-chartd [--listen HOST:PORT] [--threads N] [--cache-mb N]\n"
        "Answers chart API QR code requests (GET/HEAD /chart?chs=WxH&cht=qr&chl=...) with PNG pictures.\n"
        "\n"
        "  --listen HOST:PORT  address to listen on (default %s:%u; [::1]:PORT for IPv6; port 0 picks one)\n"
        "  --threads N         worker threads, 1 to 1024 (default: one per core)\n"
        "  --cache-mb N        memory for pictures kept to answer repeated requests, in MiB (default %zu;\n"
        "                      0 turns it off); pictures of secrets (otpauth://, Wi-Fi passwords) are never kept\n"
        "  --help              show this text\n"
        "\n"
        "Stops on SIGINT or SIGTERM after finishing the requests under way.\n",
        tilemint::chartd::DefaultHost, unsigned(tilemint::chartd::DefaultPort),
        tilemint::chartd::DefaultCacheMegabytes);
}

// Takes plain digits only, with no sign or blank, and both bounds are inclusive. Anything else
// gives nullopt.
std::optional<unsigned long> ParseNumber(std::string_view text, unsigned long low, unsigned long high) {
    // Seven digits reach 9,999,999 at most, which fits unsigned long, so the loop needs no
    // overflow check. Leading zeros count towards the seven.
    if (text.empty() || text.size() > 7) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Writes to options only once both host and port have passed, so a refused text changes nothing.
bool ParseListen(std::string_view text, ServerOptions& options) {
    // The last colon is the one before the port: "[::1]:8080" splits into "[::1]" and "8080".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        // A size under 3 means nothing between the brackets, as in "[]". The brackets are then
        // dropped, so "[::1]" is stored as "::1".
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        // An IPv6 address without brackets is refused, because in "::1:80" the port could equally
        // be part of the address.
        return false;
    }
    const auto port = ParseNumber(text.substr(colon + 1), 0, 65535);
    if (!port) return false;
    options.Host = std::string(host);
    options.Port = static_cast<std::uint16_t>(*port);
    return true;
}

// Returns the exit status: 0 after help or a normal stop, 2 for a refused command line, 1 when
// starting or waiting fails.
int Run(int argc, char** argv) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Called only once arg is known to be the name alone or the name and "=". "--threads 4"
        // moves i on, so that the loop doesn't read "4" as an option; "--threads=4" skips the 9
        // characters of the name and the "=".
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (arg == name) {
                // A name at the end of the line has no value, and gets the same message as a bad
                // one.
                if (i + 1 >= argc) return std::nullopt;
                return std::string_view(argv[++i]);
            }
            return std::string_view(arg).substr(name.size() + 1);
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--listen" || arg.starts_with("--listen=")) {
            const auto text = value("--listen");
            if (!text || !ParseListen(*text, options)) {
                std::fprintf(stderr, "tilemint-chartd: --listen wants HOST:PORT, for example 127.0.0.1:24278\n");
                return 2;
            }
        } else if (arg == "--threads" || arg.starts_with("--threads=")) {
            const auto text = value("--threads");
            const auto threads = text ? ParseNumber(*text, 1, 1024) : std::nullopt;
            if (!threads) {
                std::fprintf(stderr, "tilemint-chartd: --threads wants a number from 1 to 1024\n");
                return 2;
            }
            options.Threads = unsigned(*threads);
        } else if (arg == "--cache-mb" || arg.starts_with("--cache-mb=")) {
            const auto text = value("--cache-mb");
            const auto megabytes = text ? ParseNumber(*text, 0, tilemint::chartd::MaxCacheMegabytes) : std::nullopt;
            if (!megabytes) {
                std::fprintf(stderr, "tilemint-chartd: --cache-mb wants a number from 0 to %zu\n",
                             tilemint::chartd::MaxCacheMegabytes);
                return 2;
            }
            // MiB to bytes, widened before the shift: 64 becomes 67,108,864, and 0 stays 0.
            options.CacheBytes = std::size_t(*megabytes) << 20;
        } else {
            std::fprintf(stderr, "tilemint-chartd: unknown argument '%s'\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }

    // Blocked before the server's threads exist so that they inherit the mask and only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The pthread call returns its error number rather than setting errno, hence strerror(rc).
    if (const int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
        std::fprintf(stderr, "tilemint-chartd: cannot block signals: %s\n", std::strerror(rc));
        return 1;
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
    // Standard output to a pipe or file is buffered in full, and the process now sleeps in
    // sigwait, so without the flush a waiting script would not see the line.
    std::fflush(stdout);

    int received = 0;
    // A stop signal that came during Start is still pending because it is blocked, and is taken
    // here at once instead of being lost.
    if (const int rc = sigwait(&stopSignals, &received); rc != 0) {
        std::fprintf(stderr, "tilemint-chartd: sigwait failed: %s\n", std::strerror(rc));
        return 1;
    }
    server.Stop();
    return 0;
}

}  // namespace

// Catches what is thrown outside the try around Start, such as a failed allocation while reading
// options, so that it ends in a message and status 1 rather than std::terminate.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemint-chartd: %s\n", error.what());
        return 1;
    }
}
