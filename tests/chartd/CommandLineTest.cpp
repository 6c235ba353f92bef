// The tilemint-chartd program as a user runs it: where it says it listens, SIGTERM, a taken port.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process whose stdout and stderr come back through one pipe; killed if still running at the end.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        args.insert(args.begin(), TILEMINT_CHARTD_EXE);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, TILEMINT_CHARTD_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = fds[0];
        if (rc != 0) {
            ADD_FAILURE() << "spawn: " << std::strerror(rc);
            pid_ = -1;
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    // The output up to the first newline, waiting at most 10 s.
    std::string FirstLine() {
        while (text_.find('\n') == std::string::npos && ReadSome()) {}
        return text_.substr(0, text_.find('\n'));
    }
    std::string AllOutput() {
        while (ReadSome()) {}
        return text_;
    }
    // The exit status, or -1 when it did not exit normally within 10 s.
    int WaitForExit() {
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }
    void signal(int number) { ::kill(pid_, number); }

private:
    bool ReadSome() {
        pollfd watch{output_, POLLIN, 0};
        if (::poll(&watch, 1, 10000) <= 0) return false;
        char buffer[1024];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got <= 0) return false;
        text_.append(buffer, std::size_t(got));
        return true;
    }
    pid_t pid_ = -1;
    int output_ = -1;
    std::string text_;
};

std::uint16_t portFromBanner(const std::string& line) {
    const std::string marker = "http://127.0.0.1:";
    const auto at = line.find(marker);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(at + marker.size())));
}

TEST(ChartdCommandLine, ServesUntilSigtermThenExitsZero) {
    Program program({"--listen", "127.0.0.1:0", "--threads", "2"});
    const std::string banner = program.FirstLine();
    const std::uint16_t port = portFromBanner(banner);
    ASSERT_NE(port, 0) << banner;
    const auto response = chartd_test::Fetch(port, "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, 200);
    program.signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), 0);
}

TEST(ChartdCommandLine, ExitsNonZeroSayingWhyWhenThePortIsTaken) {
    Program first({"--listen", "127.0.0.1:0"});
    const std::uint16_t port = portFromBanner(first.FirstLine());
    ASSERT_NE(port, 0);
    Program second({"--listen", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(second.WaitForExit(), 1);
    const std::string said = second.AllOutput();
    EXPECT_NE(said.find("in use"), std::string::npos) << said;
    first.signal(SIGINT);
    EXPECT_EQ(first.WaitForExit(), 0);
}

TEST(ChartdCommandLine, RefusesBadArgumentsAndHelps) {
    struct Case {
        std::vector<std::string> args;
        int Status;
        const char* says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--listen HOST:PORT"},
        {{"--listen", "127.0.0.1"}, 2, "--listen"},
        {{"--listen", "127.0.0.1:70000"}, 2, "--listen"},
        {{"--listen"}, 2, "--listen"},
        {{"--threads", "0"}, 2, "--threads"},
        {{"--cache-mb", "65537"}, 2, "--cache-mb"},
        {{"--cache-mb=lots"}, 2, "--cache-mb"},
        {{"--frobnicate"}, 2, "unknown argument"},
    };
    for (const Case& c : cases) {
        Program program(c.args);
        EXPECT_EQ(program.WaitForExit(), c.Status) << c.args[0];
        EXPECT_NE(program.AllOutput().find(c.says), std::string::npos) << c.args[0];
    }
}

}  // namespace
