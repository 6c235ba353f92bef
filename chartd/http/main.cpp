// tilemint-chartd: the local chart service. See Usage() for the command line.
#include "base/MallocPolicy.hpp"
#include "chartd/http/Activation.hpp"
#include "chartd/http/ChartServer.hpp"
#include "chartd/http/ServiceChoice.hpp"
#include "chartd/service/Service.hpp"

#include "base/Decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#endif

namespace {

using tilemint::chartd::ChartServer;
using tilemint::chartd::MaxDefaultThreads;
using tilemint::chartd::ServerOptions;
using tilemint::chartd::Service;
using tilemint::chartd::ServiceOptions;

// The longest quiet spell --exit-idle-after takes, in seconds: a day.
constexpr unsigned long MaxIdleSeconds = 86400;
// The longest drain --drain-seconds takes, in seconds: ten minutes, past any orchestrator's grace.
constexpr unsigned long MaxDrainSeconds = 600;
// No drain unless asked for: under a plain command line or systemd (whose socket keeps the clients
// that arrive during a restart) nothing routes by /readyz, and a drain would only delay the stop;
// an orchestrator's manifest sets one (deploy/kubernetes/deployment.yaml).
constexpr unsigned long DefaultDrainSeconds = 0;
// How long a stop (SIGINT, SIGTERM) waits for the pictures still rendering before it answers them 503.
constexpr auto StopGrace = std::chrono::milliseconds(1500);
// The stop's whole time, as the usage promises it: the grace and the last answers' flush, in seconds.
constexpr auto StopWithin = std::chrono::ceil<std::chrono::seconds>(StopGrace + tilemint::chartd::StopFlushTime);

// How it is stopped, and on Linux how systemd hands it its socket; Windows has neither systemd nor
// signals, and a console's Ctrl+C stops it.
#ifdef _WIN32
constexpr const char* StopUsage = "On Ctrl+C";
#else
constexpr const char* StopUsage =
    "Passed a listening socket by systemd (LISTEN_FDS), serves that one instead of binding.\n"
    "On SIGINT or SIGTERM";
#endif

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: tilemint-chartd [--listen HOST:PORT] [--threads N] [--exit-idle-after SECONDS]\n"
                 "                       [--access-log FILE] [--cache-mb N] [--max-connections N] [--no-cors]\n"
                 "                       [--only-user] [--drain-seconds N]\n"
                 "Answers chart API QR code requests (GET/HEAD/POST /chart?chs=WxH&cht=qr&chl=...) with PNG, GIF or\n"
                 "SVG pictures (chof=png, gif or svg, or /chart.png, .gif, .svg), or chof=json or validate.\n"
                 "GET /healthz answers ok while it serves; GET /readyz ready, or 503 draining during a drain;\n"
                 "GET /metrics the counters, in the Prometheus text format.\n"
                 "\n"
                 "  --listen HOST:PORT  address to listen on (default %s:%u; [::1]:PORT for IPv6; port 0 picks one)\n"
                 "  --threads N         connection threads, and as many for large pictures, 1 to %u\n"
                 "                      (default: one per core, at most %u)\n"
                 "  --exit-idle-after SECONDS\n"
                 "                      leave after this long (1 to %lu) with no connection open\n"
                 "  --access-log FILE   append one line per request to FILE ('-' for standard output):\n"
                 "                      time, method, path without query, status, bytes, microseconds, format\n"
                 "  --cache-mb N        memory for answers kept for repeated requests, in MiB (default %zu; 0 turns\n"
                 "                      it off); answers to secrets (otpauth://, otpauth-migration://, Wi-Fi\n"
                 "                      passwords) are never kept\n"
                 "  --max-connections N connections held at once, 1 to %u (default %u); past it a newcomer\n"
                 "                      displaces the connection that has waited longest for its client\n"
                 "  --no-cors           send no CORS headers: web pages on other origins cannot read the answers\n"
                 "  --only-user         serve only programs of the user it runs as: any other connection is\n"
                 "                      closed unread as soon as it is accepted\n"
                 "  --drain-seconds N   on SIGINT or SIGTERM, first drain for N seconds (0 to %lu, default %lu):\n"
                 "                      GET /readyz answers 503 and every answer closes its connection, while\n"
                 "                      every request is still served; a second SIGINT or SIGTERM ends the\n"
                 "                      drain at once\n"
                 "  --version           show the version\n"
                 "  --help              show this text\n"
                 "\n"
                 "%s, after the drain, it stops taking connections, answers the requests\n"
                 "already received and exits within %lld seconds.\n",
                 tilemint::chartd::DefaultHost, unsigned(tilemint::chartd::DefaultPort), tilemint::chartd::MaxThreads,
                 tilemint::chartd::MaxDefaultThreads, MaxIdleSeconds, tilemint::chartd::DefaultCacheMegabytes,
                 tilemint::chartd::MaxConnectionLimit, tilemint::chartd::DefaultConnectionLimit, MaxDrainSeconds,
                 DefaultDrainSeconds, StopUsage, static_cast<long long>(StopWithin.count()));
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

// What the command line sets.
struct Settings {
    ServerOptions Server;
    ServiceOptions Answers;
    bool ListenGiven = false;
    std::optional<std::chrono::seconds> IdleLimit;
    std::chrono::seconds DrainTime{DefaultDrainSeconds};
};

// An option that takes a value, as "--name value" or "--name=value", or a flag, as "--name" alone.
struct Option {
    std::string_view Name;
    // Reads the value into settings (an empty one for a flag); false when it is refused.
    bool (*Read)(std::string_view value, Settings& settings);
    // What the value must be, for the message that refuses it; nullptr for a flag, which takes none.
    std::string (*Wants)();
};

const Option Options[] = {
    {"--listen",
     [](std::string_view value, Settings& settings) {
         settings.ListenGiven = true;
         return ParseListen(value, settings.Server);
     },
     [] {
         return "HOST:PORT, for example " + std::string(tilemint::chartd::DefaultHost) + ":" +
                std::to_string(tilemint::chartd::DefaultPort);
     }},
    {"--threads",
     [](std::string_view value, Settings& settings) {
         const auto threads = ParseDecimal(value, 1u, tilemint::chartd::MaxThreads, MaxArgumentDigits);
         if (threads) settings.Server.Threads = *threads;
         return threads.has_value();
     },
     [] { return "a number from 1 to " + std::to_string(tilemint::chartd::MaxThreads); }},
    {"--cache-mb",
     [](std::string_view value, Settings& settings) {
         const auto megabytes =
             ParseDecimal(value, std::size_t(0), tilemint::chartd::MaxCacheMegabytes, MaxArgumentDigits);
         if (megabytes) settings.Answers.CacheBytes = *megabytes << 20;
         return megabytes.has_value();
     },
     [] { return "a number from 0 to " + std::to_string(tilemint::chartd::MaxCacheMegabytes); }},
    {"--max-connections",
     [](std::string_view value, Settings& settings) {
         const auto limit = ParseDecimal(value, 1u, tilemint::chartd::MaxConnectionLimit, MaxArgumentDigits);
         if (limit) settings.Server.ConnectionLimit = *limit;
         return limit.has_value();
     },
     [] { return "a number from 1 to " + std::to_string(tilemint::chartd::MaxConnectionLimit); }},
    {"--exit-idle-after",
     [](std::string_view value, Settings& settings) {
         const auto seconds = ParseDecimal(value, 1ul, MaxIdleSeconds, MaxArgumentDigits);
         if (seconds) settings.IdleLimit = std::chrono::seconds(*seconds);
         return seconds.has_value();
     },
     [] { return "a number of seconds from 1 to " + std::to_string(MaxIdleSeconds); }},
    {"--drain-seconds",
     [](std::string_view value, Settings& settings) {
         const auto seconds = ParseDecimal(value, 0ul, MaxDrainSeconds, MaxArgumentDigits);
         if (seconds) settings.DrainTime = std::chrono::seconds(*seconds);
         return seconds.has_value();
     },
     [] { return "a number of seconds from 0 to " + std::to_string(MaxDrainSeconds); }},
    {"--access-log",
     [](std::string_view value, Settings& settings) {
         if (value.empty()) return false;
         settings.Answers.AccessLogPath = std::string(value);
         return true;
     },
     [] { return std::string("a file name, or - for standard output"); }},
    {"--no-cors",
     [](std::string_view, Settings& settings) {
         settings.Answers.AllowCrossOrigin = false;
         return true;
     },
     nullptr},
    {"--only-user",
     [](std::string_view, Settings& settings) {
         settings.Server.OnlyOwnUser = true;
         return true;
     },
     nullptr},
};

// What reading the command line ends in: serve, or exit with this status (after --help or --version,
// or a refused argument, already reported).
struct Reading {
    Settings Read;
    std::optional<int> ExitStatus;
};

Reading ReadCommandLine(int argc, char** argv) {
    Reading reading;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            reading.ExitStatus = 0;
            return reading;
        }
        if (arg == "--version") {
            std::printf("tilemint-chartd %s\n", TILEMINT_VERSION);
            reading.ExitStatus = 0;
            return reading;
        }
        const Option* option = nullptr;
        std::optional<std::string_view> value;
        for (const Option& candidate : Options) {
            if (arg == candidate.Name && candidate.Wants == nullptr) {
                option = &candidate;
                value = std::string_view{};
            } else if (arg == candidate.Name) {
                option = &candidate;
                if (i + 1 < argc) value = argv[++i];
            } else if (candidate.Wants != nullptr && arg.starts_with(candidate.Name) &&
                       arg.substr(candidate.Name.size()).starts_with('=')) {
                option = &candidate;
                value = arg.substr(candidate.Name.size() + 1);
            }
        }
        if (option == nullptr) {
            std::fprintf(stderr, "tilemint-chartd: unknown argument '%s'\n", argv[i]);
            Usage(stderr);
            reading.ExitStatus = 2;
            return reading;
        }
        if (!value || !option->Read(*value, reading.Read)) {
            std::fprintf(stderr, "tilemint-chartd: %.*s wants %s\n", int(option->Name.size()), option->Name.data(),
                         option->Wants().c_str());
            reading.ExitStatus = 2;
            return reading;
        }
    }
    return reading;
}

// Why waiting ended.
enum class Woken { Signal, Idle, Failed };

#ifdef _WIN32
// Windows has no signals to wait for: a console control handler (Ctrl+C, Ctrl+Break, the console closing,
// a log-off or a shut-down) sets an event that the main thread waits on in their place. Nor has it a
// SIGHUP: the access log is not reopened (Windows renames no file held open, so nothing rotates it).
HANDLE StopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
    ::SetEvent(StopEvent);
    // For the console closing, a log-off or a shut-down, Windows ends the process as soon as the handler
    // returns: it waits instead, and main's return ends the process once the stop is done (within the
    // seconds Windows grants).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
    return TRUE;
}

// The system's own text for a Win32 error code.
std::string SystemText(DWORD code) {
    char text[512] = "";
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                    sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
    return length > 0 ? std::string(text, length) : "error " + std::to_string(code);
}

// Waits on the event up to wait (for ever without one): true when it was set.
std::optional<bool> WaitForEvent(std::optional<std::chrono::milliseconds> wait) {
    const DWORD limit = wait ? DWORD(std::min<std::chrono::milliseconds::rep>(wait->count(), INFINITE - 1)) : INFINITE;
    switch (::WaitForSingleObject(StopEvent, limit)) {
        case WAIT_OBJECT_0:
            return true;
        case WAIT_TIMEOUT:
            return false;
        default:
            std::fprintf(stderr, "tilemint-chartd: WaitForSingleObject failed: %s\n",
                         SystemText(::GetLastError()).c_str());
            return std::nullopt;
    }
}

// Waits for a console control event (Ctrl+C), or, with an idle limit, until no connection has been open
// for that long.
Woken WaitForStop(const ChartServer& server, std::optional<std::chrono::seconds> idleLimit) {
    for (;;) {
        std::optional<std::chrono::milliseconds> wait;
        if (idleLimit) {
            const auto idle = server.IdleFor();
            if (idle >= *idleLimit) return Woken::Idle;
            // While a connection is open there is no moment to wait for, so look again within a second.
            wait = idle == idle.zero() ? std::min<std::chrono::milliseconds>(*idleLimit, std::chrono::seconds(1))
                                       : std::chrono::ceil<std::chrono::milliseconds>(*idleLimit - idle);
        }
        const std::optional<bool> set = WaitForEvent(wait);
        if (!set) return Woken::Failed;
        if (*set) return Woken::Signal;
    }
}

// Drains for drainTime (Service::Drain) or until a second console control event.
void DrainFor(std::chrono::seconds drainTime, Service& service) {
    service.Drain();
    std::fprintf(stderr, "tilemint-chartd: draining for %lld s (GET /readyz answers 503); Ctrl+C again stops at once\n",
                 static_cast<long long>(drainTime.count()));
    WaitForEvent(drainTime);
}
#else
// SIGHUP: the access log file is opened again (log rotation), and serving goes on.
void ReopenAccessLog(Service& service) {
    if (const std::string failure = service.ReopenLog(); !failure.empty())
        std::fprintf(stderr, "tilemint-chartd: %s\n", failure.c_str());
}

// Waits for SIGINT or SIGTERM, or, with an idle limit, until no connection has been open for that long;
// a SIGHUP on the way reopens the access log.
Woken WaitForStop(const sigset_t& signals, const ChartServer& server, std::optional<std::chrono::seconds> idleLimit,
                  Service& service) {
    for (;;) {
        if (!idleLimit) {
            int received = 0;
            if (const int rc = sigwait(&signals, &received); rc != 0) {
                std::fprintf(stderr, "tilemint-chartd: sigwait failed: %s\n", std::strerror(rc));
                return Woken::Failed;
            }
            if (received != SIGHUP) return Woken::Signal;
            ReopenAccessLog(service);
            continue;
        }
        const auto idle = server.IdleFor();
        if (idle >= *idleLimit) return Woken::Idle;
        // While a connection is open there is no moment to wait for, so look again within a second.
        const auto wait = idle == idle.zero() ? std::min<std::chrono::nanoseconds>(*idleLimit, std::chrono::seconds(1))
                                              : std::chrono::ceil<std::chrono::nanoseconds>(*idleLimit - idle);
        const timespec timeout{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
        if (const int received = sigtimedwait(&signals, nullptr, &timeout); received >= 0) {
            if (received != SIGHUP) return Woken::Signal;
            ReopenAccessLog(service);
            continue;
        }
        if (errno != EAGAIN && errno != EINTR) {
            std::fprintf(stderr, "tilemint-chartd: sigtimedwait failed: %s\n", std::strerror(errno));
            return Woken::Failed;
        }
    }
}

// Drains for drainTime (Service::Drain) or until a second SIGINT or SIGTERM; a SIGHUP on the way
// reopens the access log.
void DrainFor(std::chrono::seconds drainTime, const sigset_t& signals, Service& service) {
    service.Drain();
    std::fprintf(stderr,
                 "tilemint-chartd: draining for %lld s (GET /readyz answers 503); SIGINT or SIGTERM again stops "
                 "at once\n",
                 static_cast<long long>(drainTime.count()));
    const auto end = std::chrono::steady_clock::now() + drainTime;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        const auto wait = std::chrono::ceil<std::chrono::nanoseconds>(end - now);
        const timespec timeout{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
        const int received = sigtimedwait(&signals, nullptr, &timeout);
        if (received == SIGHUP) {
            ReopenAccessLog(service);
            continue;
        }
        if (received >= 0) return;
        if (errno != EAGAIN && errno != EINTR) {
            std::fprintf(stderr, "tilemint-chartd: sigtimedwait failed: %s\n", std::strerror(errno));
            return;
        }
    }
}
#endif

int Run(int argc, char** argv) {
    Reading reading = ReadCommandLine(argc, argv);
    if (reading.ExitStatus) return *reading.ExitStatus;
    const Settings& settings = reading.Read;
    ServerOptions& options = reading.Read.Server;

    try {
        if (auto passed = tilemint::chartd::PassedListenSocket()) options.ListenSocket = std::move(*passed);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemint-chartd: %s\n", error.what());
        return 1;
    }
    if (settings.ListenGiven && options.ListenSocket) {
        std::fprintf(stderr, "tilemint-chartd: --listen cannot be used with a socket passed by systemd\n");
        return 2;
    }

#ifdef _WIN32
    if (options.OnlyOwnUser) {
        std::fprintf(stderr,
                     "tilemint-chartd: --only-user is not available on Windows, which tells no socket's user\n");
        return 2;
    }
    // The access log on standard output is written as bytes, as to a file: no CR before each LF.
    if (settings.Answers.AccessLogPath == "-" && ::_setmode(::_fileno(stdout), _O_BINARY) == -1) {
        std::fprintf(stderr, "tilemint-chartd: cannot write standard output as bytes: %s\n", std::strerror(errno));
        return 1;
    }
    // Made before the server's threads exist; a manual-reset event, so that a second Ctrl+C, which
    // ends a drain, is seen too. There is no descriptor limit to raise: Windows limits sockets by memory.
    StopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (StopEvent == nullptr || ::SetConsoleCtrlHandler(OnConsoleControl, TRUE) == 0) {
        std::fprintf(stderr, "tilemint-chartd: cannot handle Ctrl+C: %s\n", SystemText(::GetLastError()).c_str());
        return 1;
    }
#else
    // Blocked before the server's threads exist so that they inherit the mask and only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // A reader of --access-log - that has gone makes write fail with EPIPE, which AccessLog reports once.
    std::signal(SIGPIPE, SIG_IGN);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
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
#endif

    std::unique_ptr<Service> service;
    try {
        service = tilemint::chartd::MakeService(settings.Answers);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemint-chartd: %s\n", error.what());
        return 1;
    }

    tilemint::base::KeepFreedMemoryForReuse();
    ChartServer server(*service, std::move(options));
    try {
        server.Start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemint-chartd: %s\n", error.what());
        return 1;
    }
    std::printf("tilemint-chartd listening on %s/chart\n", server.BaseUrl().c_str());
    std::fflush(stdout);

#ifdef _WIN32
    const Woken woken = WaitForStop(server, settings.IdleLimit);
    if (woken == Woken::Signal && settings.DrainTime.count() > 0) {
        ::ResetEvent(StopEvent);
        DrainFor(settings.DrainTime, *service);
    }
#else
    const Woken woken = WaitForStop(signals, server, settings.IdleLimit, *service);
    // An idle exit has no one to drain for.
    if (woken == Woken::Signal && settings.DrainTime.count() > 0) DrainFor(settings.DrainTime, signals, *service);
#endif
    server.Stop(StopGrace);
    return woken == Woken::Failed ? 1 : 0;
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
