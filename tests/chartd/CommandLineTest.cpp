// The tilemint-chartd program as a user runs it: where it says it listens, SIGTERM, a taken port.
#include "OtherUser.hpp"
#include "Support.hpp"

#include "base/FileDescriptor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process whose stdout and stderr come back through one pipe; killed if still running at the end.
class Program {
public:
    // Runs the program with its own path as argv[0] and args after it. A failed pipe or spawn is
    // recorded as a test failure instead of being thrown, and pid_ is left at -1, which the
    // destructor and WaitForExit take to mean that there is no child.
    explicit Program(std::vector<std::string> args) {
        args.insert(args.begin(), TILEMINT_CHARTD_EXE);
        int fds[2];
        // O_CLOEXEC keeps the two original descriptors out of the executed program. The duplicates
        // made below on 1 and 2 do not inherit the flag, so they are the ones it keeps.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        // These pointers lead into the strings of args, so args must not change before the spawn.
        // The list must end in a null pointer.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, TILEMINT_CHARTD_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent has given up its copy of the write end by now; while it held one, reading
        // could not reach end of file after the child exits.
        output_.Reset(fds[0]);
        // posix_spawn returns the error number itself, so the message comes from rc and not from
        // errno.
        if (rc != 0) {
            ADD_FAILURE() << "spawn: " << std::strerror(rc);
            // After a failed spawn the value of pid_ is unspecified, and the destructor would kill
            // whatever process it named.
            pid_ = -1;
        }
    }
    // A copy would kill and reap the same process a second time.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        // WaitForExit sets pid_ to -1 once it has reaped the child, so this kills only a child not
        // yet reaped. SIGKILL cannot be caught, so the waitpid without a time limit ends.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The output up to the first newline, waiting at most 10 s.
    std::string FirstLine() {
        while (text_.find('\n') == std::string::npos && ReadSome()) {}
        // Without a newline, find gives npos and the whole text is returned.
        return text_.substr(0, text_.find('\n'));
    }
    // Returns everything since the start, including what FirstLine has already read, because text_
    // is only appended to. It reads to end of file, so it is best called after WaitForExit: with
    // the program still running it comes back only after 10 s of silence.
    std::string AllOutput() {
        while (ReadSome()) {}
        return text_;
    }
    // The exit status, or -1 when it did not exit normally within 10 s.
    int WaitForExit() {
        // True after a failed spawn, and also on a second call, when the status has already been
        // collected.
        if (pid_ <= 0) return -1;
        // A pidfd becomes readable when the process exits.
        const tilemint::base::FileDescriptor exited(int(::syscall(SYS_pidfd_open, pid_, 0)));
        pollfd watch{exited.Get(), POLLIN, 0};
        // On a timeout pid_ keeps its value, so the destructor still kills the program.
        if (!exited || ::poll(&watch, 1, 10000) != 1) return -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        // The system may give a reaped pid to another process, so it must not be signalled again.
        pid_ = -1;
        // Death by a signal also gives -1, so a test that expects 0 after SIGTERM proves that the
        // program handled the signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Signal(int number) { ::kill(pid_, number); }

private:
    // Makes one wait of up to 10 s and one read. False stands for a timeout, an error and end of
    // file alike; callers cannot tell them apart.
    bool ReadSome() {
        pollfd watch{output_.Get(), POLLIN, 0};
        if (::poll(&watch, 1, 10000) <= 0) return false;
        char buffer[1024];
        const ssize_t got = ::read(output_.Get(), buffer, sizeof buffer);
        if (got <= 0) return false;
        text_.append(buffer, std::size_t(got));
        return true;
    }
    pid_t pid_ = -1;
    tilemint::base::FileDescriptor output_;
    std::string text_;
};

// The port in the banner's address, which must begin with Marker; 0 when it does not.
std::uint16_t PortFromBanner(const std::string& line, const std::string& marker = "http://127.0.0.1:") {
    const auto at = line.find(marker);
    // 0 can stand for failure because a listening socket never has port 0.
    if (at == std::string::npos) return 0;
    // stoi stops at the first character that is not a digit, so text after the port does no harm.
    return static_cast<std::uint16_t>(std::stoi(line.substr(at + marker.size())));
}

// Tries a real bind, to port 0 so that it cannot clash with a port in use. The socket is closed
// again on return.
bool CanListenOnIpv6Loopback() {
    const tilemint::base::FileDescriptor socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(ChartdCommandLine, ServesOnTheGivenAddressUntilSigtermThenExitsZero) {
    using chartd_test::Loopback;
    // Port 0 lets the system choose a free port, so the banner is the only place where the test
    // can learn it.
    const struct {
        const char* listen;
        const char* banner;
        Loopback loopback;
    } cases[] = {
        {"127.0.0.1:0", "http://127.0.0.1:", Loopback::V4},
        {"[::1]:0", "http://[::1]:", Loopback::V6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        if (c.loopback == Loopback::V6 && !CanListenOnIpv6Loopback()) {
            std::fprintf(stderr, "no IPv6 loopback here: %s not tried\n", c.listen);
            continue;
        }
        Program program({"--listen", c.listen, "--threads", "2"});
        const std::string banner = program.FirstLine();
        const std::uint16_t port = PortFromBanner(banner, c.banner);
        ASSERT_NE(port, 0) << banner;
        {
            // These connections live in an inner block so that they are gone before SIGTERM. They
            // leave in different states: one after two answers, one without sending anything, one
            // in the middle of a header.
            chartd_test::HttpConnection connection(port, c.loopback);
            const auto response = connection.Request("GET", "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->Status, 200);
            ASSERT_TRUE(connection.Request("GET", "/nowhere"));
            chartd_test::HttpConnection silent(port, c.loopback);
            chartd_test::HttpConnection broken(port, c.loopback);
            ASSERT_TRUE(broken.SendRaw("GET / HTTP/1.1\r\nHo"));
        }
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(), 0);
        // Clients coming and going leave nothing on the output.
        EXPECT_EQ(program.AllOutput(), banner + "\n");
    }
}

TEST(ChartdCommandLine, AccessLogHasOneLinePerRequestAndNeverTheData) {
    const std::string secret = "otpauth%3A%2F%2Ftotp%2Fme%3Fsecret%3DJBFHX9CSUMMI2IFV";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"GET", "/chart?chs=300x300&cht=qr&chld=L&chl=" + secret},
        {"HEAD", "/chart?chs=300x300&cht=qr&chld=L&chl=" + secret},
        {"GET", "/chart?chs=300x300&cht=qr"},
        {"GET", "/healthz"},
    };
    // One fragment for each request, in the same order; the third request has no chl, hence 400.
    // The space right after /chart shows that no query follows the path.
    const std::vector<std::string> expected = {" GET /chart 200 ", " HEAD /chart 200 0 ", " GET /chart 400 ",
                                               " GET /healthz 200 2 "};
    char path[] = "/tmp/tilemint-chartd-log-XXXXXX";
    // mkstemp creates the file and writes its name over the X's in path. The program opens it by
    // that name, while the test reads it through fd.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        Program program({"--listen", "127.0.0.1:0", "--access-log", path});
        const std::uint16_t port = PortFromBanner(program.FirstLine());
        ASSERT_NE(port, 0);
        for (const auto& [method, target] : requests) ASSERT_TRUE(chartd_test::Fetch(port, target, method));
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(), 0);
        EXPECT_EQ(program.AllOutput().find("/chart?"), std::string::npos);  // nothing of it on stdout or stderr
    }
    std::string log(1 << 16, '\0');
    // A failed pread returns -1, which is clamped to 0: the log is then empty and the line count
    // below fails.
    log.resize(std::size_t(std::max<ssize_t>(0, ::pread(fd, log.data(), log.size(), 0))));
    ::close(fd);
    ::unlink(path);

    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line, so an unfinished last line shows up as a
    // wrong count.
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(log.substr(start, end - start));
    // This has to stop the test, since the loop below indexes expected by the number of lines.
    ASSERT_EQ(lines.size(), expected.size()) << log;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    for (const char* leak : {"chl", "otpauth", "secret", "JBFHX9CSUMMI2IFV", "?"})
        EXPECT_EQ(log.find(leak), std::string::npos) << leak;
}

TEST(ChartdCommandLine, ExitsNonZeroSayingWhyWhenThePortIsTaken) {
    Program first({"--listen", "127.0.0.1:0"});
    const std::uint16_t port = PortFromBanner(first.FirstLine());
    ASSERT_NE(port, 0);
    Program second({"--listen", "127.0.0.1:" + std::to_string(port)});
    // 1 is the status for a start that failed; wrong arguments give 2, as in the table of the last
    // test.
    EXPECT_EQ(second.WaitForExit(), 1);
    const std::string said = second.AllOutput();
    EXPECT_NE(said.find("in use"), std::string::npos) << said;
    first.Signal(SIGINT);
    EXPECT_EQ(first.WaitForExit(), 0);
}

TEST(ChartdCommandLine, OnlyUserServesOnlyTheUserItRunsAs) {
    if (const std::string why = tilemint::test::WhyNoOtherUsers(); !why.empty()) GTEST_SKIP() << why;
    Program program({"--listen", "127.0.0.1:0", "--only-user"});
    const std::uint16_t port = PortFromBanner(program.FirstLine());
    ASSERT_NE(port, 0);
    tilemint::test::ProbeAs other(tilemint::test::SecondUser(), {"wait", std::to_string(port)});
    EXPECT_EQ(other.ReadLine(), "closed at once");
    // The program's own user is still served, so the closed connection above is not just a server
    // that turns everyone away.
    const auto own = chartd_test::Fetch(port, "/healthz");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->Status, 200);
}

TEST(ChartdCommandLine, NoCorsSendsNoCorsHeaders) {
    for (const bool noCors : {false, true}) {
        SCOPED_TRACE(noCors ? "--no-cors" : "default");
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--threads", "1"};
        if (noCors) args.push_back("--no-cors");
        Program program(args);
        const std::uint16_t port = PortFromBanner(program.FirstLine());
        ASSERT_NE(port, 0);
        const auto chart = chartd_test::Fetch(port, "/chart?chs=99x99&cht=qr&chl=a");
        const auto preflight = chartd_test::Fetch(port, "/chart", "OPTIONS");
        ASSERT_TRUE(chart && preflight);
        EXPECT_EQ(chart->Header("access-control-allow-origin"), noCors ? "" : "*");
        // With CORS off, OPTIONS is one more method that /chart does not support.
        EXPECT_EQ(preflight->Status, noCors ? 405 : 204);
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(), 0);
    }
}

TEST(ChartdCommandLine, RefusesBadArgumentsAndHelps) {
    struct Case {
        std::vector<std::string> args;
        int Status;
        const char* says;
    };
    // The numbers lie just past a limit, such as 601 where 600 is the most, and 70000 is above the
    // highest port, 65535. Options are given both as two arguments and with an equals sign. The
    // last row is well formed but cannot be carried out, so its status is 1 and not 2.
    const Case cases[] = {
        {{"--help"}, 0, "--listen HOST:PORT"},
        {{"--listen", "127.0.0.1"}, 2, "--listen"},
        {{"--listen", "127.0.0.1:70000"}, 2, "--listen"},
        {{"--listen"}, 2, "--listen"},
        {{"--threads", "0"}, 2, "--threads"},
        {{"--cache-mb", "65537"}, 2, "--cache-mb"},
        {{"--cache-mb=lots"}, 2, "--cache-mb"},
        {{"--max-connections", "0"}, 2, "--max-connections"},
        {{"--max-connections=65537"}, 2, "--max-connections"},
        {{"--frobnicate"}, 2, "unknown argument"},
        {{"--no-cors=yes"}, 2, "unknown argument"},  // a flag takes no value
        {{"--version"}, 0, "tilemint-chartd " TILEMINT_VERSION},
        {{"--exit-idle-after", "0"}, 2, "--exit-idle-after"},
        {{"--exit-idle-after=86401"}, 2, "--exit-idle-after"},
        {{"--drain-seconds", "601"}, 2, "--drain-seconds wants a number of seconds from 0 to 600"},
        {{"--drain-seconds=-1"}, 2, "--drain-seconds"},
        {{"--access-log"}, 2, "--access-log"},
        {{"--access-log", "/nonexistent-dir/access.log"}, 1, "cannot open access log '/nonexistent-dir/access.log'"},
    };
    for (const Case& c : cases) {
        Program program(c.args);
        // No signal is sent: a program that wrongly began to serve would run into the time limit
        // and give -1.
        EXPECT_EQ(program.WaitForExit(), c.Status) << c.args[0];
        EXPECT_NE(program.AllOutput().find(c.says), std::string::npos) << c.args[0];
    }
}

}  // namespace
