// The wire cases that need the real program: its peak memory under endless chunk framing and under the
// Kubernetes manifest's own arguments, SIGPIPE from a reader of the access log that has gone,
// SIGHUP for log rotation, and the drain that SIGTERM begins.
#include "Support.hpp"
#include "WireClient.hpp"

#include "base/FileDescriptor.hpp"
#include "chartd/http/ChartServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tilemint::base::FileDescriptor;
constexpr int WaitMilliseconds = 10000;

// Reads what arrives on fd within WaitMilliseconds; false at its end or when nothing came.
bool ReadSome(int fd, std::string& text) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, WaitMilliseconds) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    text.append(buffer, std::size_t(got));
    return true;
}

// tilemint-chartd on a free loopback port, its standard output and error on pipes of their own.
class Chartd {
public:
    explicit Chartd(std::vector<std::string> args) {
        args.insert(args.begin(), {TILEMINT_CHARTD_EXE, "--listen", "127.0.0.1:0", "--threads", "2"});
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, TILEMINT_CHARTD_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdout_.Reset(out[0]);
        stderr_.Reset(err[0]);
        if (rc != 0) {
            ADD_FAILURE() << "spawn: " << std::strerror(rc);
            pid_ = -1;
            return;
        }
        std::string banner;
        while (banner.find('\n') == std::string::npos && ReadSome(stdout_.Get(), banner)) {}
        const std::string marker = "http://127.0.0.1:";
        if (const auto at = banner.find(marker); at != std::string::npos)
            port_ = std::uint16_t(std::atoi(banner.c_str() + at + marker.size()));
        if (port_ == 0) ADD_FAILURE() << "no address in '" << banner << "'";
    }
    Chartd(const Chartd&) = delete;
    Chartd& operator=(const Chartd&) = delete;
    ~Chartd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::uint16_t Port() const { return port_; }
    void Signal(int number) const { ::kill(pid_, number); }
    void CloseStdout() { stdout_.Reset(); }
    // Standard error up to and including a line holding text; false when it does not come.
    bool WaitForErrorLine(const std::string& text) {
        while (errors_.find(text) == std::string::npos)
            if (!ReadSome(stderr_.Get(), errors_)) return false;
        return true;
    }
    // Stops the program with SIGTERM; its exit status and all it wrote on standard error.
    int Stop(std::string& errors) {
        Signal(SIGTERM);
        return Exit(errors);
    }
    // Waits up to WaitMilliseconds for the program to exit on its own; its exit status (-1 when it did
    // not exit, or not with a status) and all it wrote on standard error.
    int Exit(std::string& errors) {
        while (ReadSome(stderr_.Get(), errors_)) {}
        errors = errors_;
        const FileDescriptor exited(int(::syscall(SYS_pidfd_open, pid_, 0)));
        pollfd watch{exited.Get(), POLLIN, 0};
        if (!exited || ::poll(&watch, 1, WaitMilliseconds) != 1) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The peak resident memory (VmHWM), and the resident memory now (VmRSS), in KiB; 0 when they cannot
    // be read.
    long PeakKib() const { return StatusKib("VmHWM:"); }
    long ResidentKib() const { return StatusKib("VmRSS:"); }

private:
    long StatusKib(const std::string& name) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
        return 0;
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    FileDescriptor stdout_;
    FileDescriptor stderr_;
    std::string errors_;
};

// Sends head, then filler over and over (up to `bytes`) until the server answers; returns the answer.
std::vector<chartd_test::WireAnswer> Flood(std::uint16_t port, const std::string& head, std::size_t bytes) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    const std::string filler(64 * 1024, '1');
    std::string pending = head;
    std::size_t sent = 0;
    std::string received;
    while (sent < bytes) {
        pollfd watch{fd.Get(), POLLIN | POLLOUT, 0};
        if (::poll(&watch, 1, WaitMilliseconds) <= 0 || (watch.revents & (POLLIN | POLLERR | POLLHUP))) break;
        if (pending.empty()) pending = filler;
        const ssize_t written = ::send(fd.Get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno != EAGAIN) break;
        if (written > 0) {
            pending.erase(0, std::size_t(written));
            sent += std::size_t(written);
        }
    }
    while (received.find("\r\n\r\n") == std::string::npos && ReadSome(fd.Get(), received)) {}
    return chartd_test::SplitAnswers(received, true);
}

TEST(ChartdWireProcess, EndlessChunkFramingIsRefusedWithinBoundedMemory) {
    Chartd chartd({});
    ASSERT_NE(chartd.Port(), 0);
    ASSERT_EQ(chartd_test::Fetch(chartd.Port(), "/chart?chs=300x300&cht=qr&chl=warm")->Status, 200);
    const long before = chartd.PeakKib();
    ASSERT_GT(before, 0);
    const std::string head =
        "POST /chart HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Each is followed by 32 MiB of '1's: chunk-size digits, an extension's value, a trailer field's.
    for (const std::string shape : {"", "5;ext=", "0\r\nX-Trailer: "}) {
        SCOPED_TRACE(shape);
        const auto answers = Flood(chartd.Port(), head + shape, std::size_t(32) << 20);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.front().Status, 400);
        EXPECT_TRUE(answers.front().Closes);
    }
    // Unbounded, each would have held its 32 MiB (and more, as the buffer grows by doubling).
    EXPECT_LT(chartd.PeakKib() - before, 8 * 1024) << "peak before: " << before << " KiB";
}

TEST(ChartdWireProcess, AReaderOfTheAccessLogThatHasGoneIsSaidOnceAndServingGoesOn) {
    Chartd chartd({"--access-log", "-"});
    ASSERT_NE(chartd.Port(), 0);
    chartd.CloseStdout();
    for (int i = 0; i < 3; ++i) {
        const auto answer = chartd_test::Fetch(chartd.Port(), "/healthz");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status, 200);
    }
    ASSERT_TRUE(chartd.WaitForErrorLine("\n"));
    std::string errors;
    EXPECT_EQ(chartd.Stop(errors), 0);
    EXPECT_EQ(errors, "tilemint-chartd: cannot write the access log: " + std::string(std::strerror(EPIPE)) + "\n");
}

TEST(ChartdWireProcess, SighupOpensTheAccessLogAgainForRotation) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("chartd-rotate-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path log = folder / "access.log";
    {
        Chartd chartd({"--access-log", log.string()});
        ASSERT_NE(chartd.Port(), 0);
        ASSERT_EQ(chartd_test::Fetch(chartd.Port(), "/healthz")->Status, 200);
        // Renaming makes no IN_CREATE: the first one seen is the file opened again.
        const FileDescriptor watch(::inotify_init1(IN_CLOEXEC));
        ASSERT_TRUE(watch);
        ASSERT_GE(::inotify_add_watch(watch.Get(), folder.c_str(), IN_CREATE), 0);
        std::filesystem::rename(log, folder / "access.log.1");
        chartd.Signal(SIGHUP);
        pollfd created{watch.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&created, 1, WaitMilliseconds), 1) << "no new access.log after SIGHUP";
        ASSERT_EQ(chartd_test::Fetch(chartd.Port(), "/metrics")->Status, 200);
        std::string errors;
        EXPECT_EQ(chartd.Stop(errors), 0);
        EXPECT_EQ(errors, "");
    }
    std::ifstream rotated(folder / "access.log.1"), fresh(log);
    std::string line;
    ASSERT_TRUE(std::getline(rotated, line));
    EXPECT_NE(line.find(" GET /healthz 200 "), std::string::npos) << line;
    EXPECT_FALSE(std::getline(rotated, line));
    ASSERT_TRUE(std::getline(fresh, line));
    EXPECT_NE(line.find(" GET /metrics 200 "), std::string::npos) << line;
    std::filesystem::remove_all(folder);
}

// A client that keeps asking through the drain loses nothing: every request, on a kept connection or
// a new one, is answered 200 until well into the drain, which ends each answer's connection so that a
// balancer's client moves on; /readyz turns 503 at the signal while /healthz and /chart answer 200;
// the listener stays open for the whole drain, and the stop after it is clean.
TEST(ChartdWireProcess, ASigtermDrainsFirstAndAClientThatKeepsAskingLosesNothing) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds Drain{3};
    constexpr std::chrono::milliseconds Asking{1500};
    Chartd chartd({"--drain-seconds", std::to_string(Drain.count())});
    const std::uint16_t port = chartd.Port();
    ASSERT_NE(port, 0);
    ASSERT_EQ(chartd_test::Fetch(port, "/readyz")->Status, 200);

    std::atomic<bool> signalled{false};
    std::atomic<Clock::rep> askUntil{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<int> before{0}, during{0}, closedDuring{0}, lost{0};
    std::thread client([&] {
        std::optional<chartd_test::HttpConnection> connection;
        // Some texts again and again (answered from the cache), others new each time.
        for (int i = 0; Clock::now().time_since_epoch().count() < askUntil; ++i) {
            if (!connection) connection.emplace(port);
            const bool inDrain = signalled;
            const auto answer =
                connection->Request("GET", "/chart?chs=150x150&cht=qr&chl=" +
                                               (i % 2 ? "again" + std::to_string(i % 8) : std::to_string(i)));
            if (!answer || answer->Status != 200) {
                ++lost;
                connection.reset();
                continue;
            }
            ++(inDrain ? during : before);
            if (answer->Header("connection") == "close") {
                closedDuring += inDrain;
                connection.reset();
            }
        }
    });
    while (before < 50 && lost == 0) std::this_thread::yield();
    signalled = true;
    const auto signal = Clock::now();
    chartd.Signal(SIGTERM);
    ASSERT_TRUE(chartd.WaitForErrorLine("draining for 3 s"));
    askUntil = (signal + Asking).time_since_epoch().count();
    const auto answerTo = [port](const std::string& target) {
        const auto answer = chartd_test::Fetch(port, target);
        return answer ? std::to_string(answer->Status) + " " + answer->Body.substr(0, 8) : "none";
    };
    EXPECT_EQ(answerTo("/readyz"), "503 draining");
    EXPECT_EQ(answerTo("/healthz"), "200 ok");
    EXPECT_EQ(answerTo("/chart.svg?chs=150x150&cht=qr&chl=drain"), "200 <?xml ve");
    client.join();
    EXPECT_EQ(lost, 0);
    EXPECT_GT(during, 10);
    EXPECT_GT(closedDuring, 10) << "answers during the drain keep their connections";

    std::string errors;
    EXPECT_EQ(chartd.Exit(errors), 0) << errors;
    EXPECT_GE(Clock::now() - signal, Drain) << "the drain ended early";
}

// A second SIGINT or SIGTERM ends a drain at once.
TEST(ChartdWireProcess, ASecondSignalEndsTheDrain) {
    Chartd chartd({"--drain-seconds", "600"});
    ASSERT_NE(chartd.Port(), 0);
    chartd.Signal(SIGTERM);
    ASSERT_TRUE(chartd.WaitForErrorLine("draining for 600 s"));
    const auto ready = chartd_test::Fetch(chartd.Port(), "/readyz");
    EXPECT_EQ(ready ? ready->Status : 0, 503);
    chartd.Signal(SIGINT);
    std::string errors;
    EXPECT_EQ(chartd.Exit(errors), 0) << "still draining after a second signal: " << errors;
}

// The value of one series in a Prometheus text, e.g. `name{le="0.001"}`; -1 when absent.
double Series(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    return -1;
}

// A real scrape passes `promtool check metrics`, and a known mix of requests lands where it should:
// small pictures (tens of microseconds) under a millisecond, large json descriptions (a few
// milliseconds, read back) above it, none under the first bucket; answers from the cache counted as
// hits and not timed as renders; the times no longer than the client saw them take.
TEST(ChartdWireProcess, AScrapePassesPromtoolAndTimesOnlyRendersInTheirBuckets) {
    Chartd chartd({});
    const std::uint16_t port = chartd.Port();
    ASSERT_NE(port, 0);
    constexpr int Small = 20, Again = 2, Large = 5;
    const std::string largeText(600, 'q');
    chartd_test::HttpConnection connection(port);
    std::chrono::steady_clock::duration seen{};
    const auto ask = [&](const std::string& target) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = connection.Request("GET", target);
        seen += std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer ? answer->Status : 0, 200) << target;
    };
    for (int i = 0; i < Small; ++i)
        for (int time = 0; time <= Again; ++time) ask("/chart?chs=300x300&cht=qr&chl=small+" + std::to_string(i));
    for (int i = 0; i < Large; ++i)
        ask("/chart?chs=1000x1000&cht=qr&chld=H&chof=json&chl=" + std::to_string(i) + largeText);
    const auto scrape = connection.Request("GET", "/metrics");
    ASSERT_TRUE(scrape);
    const std::string& text = scrape->Body;

    const auto bucket = [&](const char* le) {
        return Series(text, std::string("tilemint_chartd_render_seconds_bucket{le=\"") + le + "\"}");
    };
    EXPECT_EQ(Series(text, "tilemint_chartd_render_seconds_count"), Small + Large) << text;
    EXPECT_EQ(Series(text, "tilemint_chartd_cache_hits_total"), Small * Again);
    EXPECT_EQ(Series(text, "tilemint_chartd_cache_misses_total"), Small + Large);
    EXPECT_EQ(bucket("0.000001"), 0) << text;  // no picture is drawn that fast: a hit is not timed
    EXPECT_GE(bucket("0.001"), 1) << text;
    EXPECT_LE(bucket("0.001"), Small) << text;
    EXPECT_EQ(bucket("+Inf"), Small + Large);
    EXPECT_GT(Series(text, "tilemint_chartd_render_seconds_sum"), 0);
    EXPECT_LE(Series(text, "tilemint_chartd_render_seconds_sum"), std::chrono::duration<double>(seen).count());
    EXPECT_EQ(Series(text, "tilemint_chartd_build_info{version=\"" TILEMINT_VERSION "\"}"), 1);
    EXPECT_GT(Series(text, "process_resident_memory_bytes"), 1 << 20);
    EXPECT_GT(Series(text, "process_open_fds"), 3);
    for (const char* figure : {"process_start_time_seconds", "process_cpu_seconds_total", "process_max_fds"})
        EXPECT_GT(Series(text, figure), 0) << figure;

    const std::string path = std::filesystem::temp_directory_path() / ("tilemint-scrape-" + std::to_string(::getpid()));
    std::ofstream(path) << text;
    std::FILE* lint = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(lint, nullptr);
    std::string said;
    char line[512];
    while (std::fgets(line, sizeof line, lint) != nullptr) said += line;
    const int status = ::pclose(lint);
    std::filesystem::remove(path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no promtool (scripts/install-deps test)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.empty()) << said;
}

// The container's arguments and memory limit in deploy/kubernetes/deployment.yaml.
struct Manifest {
    std::vector<std::string> Args;
    long LimitMib = 0;
    std::string Option(const std::string& name) const {
        for (std::size_t i = 0; i + 1 < Args.size(); ++i)
            if (Args[i] == name) return Args[i + 1];
        return {};
    }
};

Manifest ReadManifest() {
    std::ifstream file(TILEMINT_DEPLOYMENT_YAML);
    Manifest manifest;
    bool inLimits = false, inArgs = false;
    for (std::string line; std::getline(file, line);) {
        const auto text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        inArgs = inArgs || text.rfind("args: [", 0) == 0;  // a flow list, on one line or more
        if (inArgs) {
            for (auto at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
                const auto end = text.find('"', at + 1);
                manifest.Args.push_back(text.substr(at + 1, end - at - 1));
                at = end;
            }
            inArgs = text.find(']') == std::string::npos;
        }
        if (text.rfind("limits:", 0) == 0) inLimits = true;
        if (inLimits && text.rfind("memory: ", 0) == 0 && text.ends_with("Mi")) {
            manifest.LimitMib = std::atol(text.c_str() + 8);
            inLimits = false;
        }
    }
    return manifest;
}

FileDescriptor ConnectTo(std::uint16_t port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Reset();
    return fd;
}

// Asks for count pictures, target(i) each, over four keep-alive connections; the answers that were not 200.
template <class Target>
int AskForMany(std::uint16_t port, int count, Target target) {
    std::atomic<int> next{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            const FileDescriptor fd = ConnectTo(port);
            std::string buffer;
            char chunk[65536];
            for (int i; (i = next++) < count;) {
                const std::string request = "GET " + target(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
                if (!fd || ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
                    ++wrong;
                    continue;
                }
                buffer.clear();
                std::size_t total = std::string::npos;
                while (total == std::string::npos || buffer.size() < total) {
                    const ssize_t got = ::recv(fd.Get(), chunk, sizeof chunk, 0);
                    if (got <= 0) break;
                    buffer.append(chunk, std::size_t(got));
                    const auto headEnd = buffer.find("\r\n\r\n");
                    const auto length = buffer.find("Content-Length: ");
                    if (total == std::string::npos && headEnd != std::string::npos && length != std::string::npos)
                        total = headEnd + 4 + std::strtoul(buffer.c_str() + length + 16, nullptr, 10);
                }
                wrong += buffer.rfind("HTTP/1.1 200 ", 0) != 0 || total == std::string::npos || buffer.size() != total;
            }
        });
    for (auto& thread : threads) thread.join();
    return wrong;
}

// Bytes that arrived on the server's loopback connections at port and that it has not read yet.
long UnreadBytes(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    long unread = 0;
    char local[64], remote[64], state[8];
    unsigned long sendQueue = 0, receiveQueue = 0;
    while (std::getline(table, line)) {
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s %lx:%lx", local, remote, state, &sendQueue, &receiveQueue) !=
            5)
            continue;
        const char* colon = std::strchr(local, ':');
        if (colon && std::strtoul(colon + 1, nullptr, 16) == port && std::string(state) == "01")
            unread += long(receiveQueue);
    }
    return unread;
}

// The figures of deploy/kubernetes/README.md's table that this test holds the service to.
constexpr long CacheFactorTenths = 15, CacheExtraMib = 16;  // the cache: 1.5 x --cache-mb + 16 MiB
constexpr long HeadKib = 80;                                // a connection with a whole head unread
constexpr long AnswerRoomKib = 1024;                        // the largest answer, held and in the socket

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool OwnAllocator = true;  // a sanitizer's allocator keeps freed memory aside on purpose
#else
constexpr bool OwnAllocator = false;
#endif

TEST(ChartdWireProcess, TheManifestsArgumentsFitItsMemoryLimit) {
    const Manifest manifest = ReadManifest();
    ASSERT_GT(manifest.LimitMib, 0) << "no memory limit in " << TILEMINT_DEPLOYMENT_YAML;
    const long cacheMib = std::atol(manifest.Option("--cache-mb").c_str());
    const long connections = std::atol(manifest.Option("--max-connections").c_str());
    ASSERT_GT(cacheMib, 0);
    ASSERT_GT(connections, 0);
    std::vector<std::string> args = manifest.Args;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--listen") args[i + 1] = "127.0.0.1:0";
    Chartd chartd(args);
    ASSERT_NE(chartd.Port(), 0);
    const std::uint16_t port = chartd.Port();
    ASSERT_EQ(chartd_test::Fetch(port, "/healthz")->Status, 200);
    const long startKib = chartd.ResidentKib();

    // Small pictures fill the cache twice over, then large SVGs (about 66 KB each) push them all out:
    // the turnover that leaves freed small blocks scattered through the heap.
    const int small = int(cacheMib) * 5000, large = int(cacheMib) * 25;
    ASSERT_EQ(AskForMany(port, small, [](int i) { return "/chart?chs=60x60&cht=qr&chl=small" + std::to_string(i); }),
              0);
    const std::string text(600, 'q');
    ASSERT_EQ(AskForMany(
                  port, large,
                  [&](int i) { return "/chart?chs=1000x1000&cht=qr&chld=H&chof=svg&chl=" + std::to_string(i) + text; }),
              0);
    const long cacheKib = chartd.ResidentKib();

    // Then every connection the limit allows, each with a request head one field short of the longest read.
    const std::string head = "GET /chart?chs=60x60&cht=qr&chl=head HTTP/1.1\r\nHost: t\r\nX-Pad: " +
                             std::string(tilemint::chartd::DefaultConnectionMemory - 1024, 'p');
    std::vector<FileDescriptor> open;
    for (long i = 0; i < connections; ++i) {
        FileDescriptor fd = ConnectTo(port);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::send(fd.Get(), head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
        open.push_back(std::move(fd));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (UnreadBytes(port) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(UnreadBytes(port), 0) << "the heads were not all read";
    const long headsKib = chartd.ResidentKib(), peakKib = chartd.PeakKib();
    open.clear();

    const long cacheGrowth = cacheKib - startKib, headsGrowth = headsKib - cacheKib;
    const long room = peakKib + connections * AnswerRoomKib;
    std::printf(
        "start %ld KiB; the cache turned over: +%ld KiB; %ld heads: +%ld KiB (%ld KiB each); peak %ld KiB; "
        "with room for %ld answers: %ld KiB of the %ld MiB limit\n",
        startKib, cacheGrowth, connections, headsGrowth, headsGrowth / connections, peakKib, connections, room,
        manifest.LimitMib);
    if (OwnAllocator) return;
    EXPECT_LE(cacheGrowth * 10, (CacheFactorTenths * cacheMib + 10 * CacheExtraMib) * 1024);
    EXPECT_LE(headsGrowth, connections * HeadKib);
    EXPECT_LE(room, manifest.LimitMib * 1024);
}

}  // namespace
