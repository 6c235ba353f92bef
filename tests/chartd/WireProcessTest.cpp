// The wire cases that need the real program: its peak memory under endless chunk framing, SIGPIPE
// from a reader of the access log that has gone, and SIGHUP for log rotation.
#include "Support.hpp"
#include "WireClient.hpp"

#include "base/FileDescriptor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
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
        while (ReadSome(stderr_.Get(), errors_)) {}
        errors = errors_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The peak resident memory (VmHWM), in KiB; 0 when it cannot be read.
    long PeakKib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0;
    }

private:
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

}  // namespace
