// The service on a machine with several users: one a window starts (--only-user) turns other users'
// programs away at accept, unread; one that serves every user (the package's system socket) keeps no
// user's answers where another's requests find them. Other users are processes of the peer probe run
// under user ids of no account (OtherUser.hpp); without root the tests skip.
#include "chartd/http/ChartServer.hpp"
#include "chartd/service/AccessLog.hpp"
#include "chartd/service/Metrics.hpp"
#include "chartd/service/Service.hpp"

#include "Ask.hpp"
#include "OtherUser.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace tilemint::chartd;
using tilemint::test::ProbeAs;

class ChartdSharedMachine : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::string why = tilemint::test::WhyNoOtherUsers();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

std::string ProbeSays(uid_t user, std::vector<std::string> arguments) {
    ProbeAs probe(user, arguments);
    return probe.ReadLine();
}

std::uint64_t Answered(const Metrics& counters) {
    std::uint64_t total = 0;
    const std::string text = counters.Text();
    for (std::size_t at = 0; (at = text.find("\ntilemint_chartd_requests_total{", at)) != std::string::npos; ++at)
        total += std::stoull(text.substr(text.find("} ", at) + 2));
    return total;
}

const std::string Target = "/chart?chs=300x300&cht=qr&chl=meeting+room+code+4711";

TEST_F(ChartdSharedMachine, AServiceForOneUserClosesOtherUsersConnectionsBeforeReadingThem) {
    char path[] = "/tmp/tilemint-chartd-shared-XXXXXX";
    const tilemint::base::FileDescriptor logFile(::mkstemp(path));
    ASSERT_TRUE(logFile);
    AccessLog log(path);
    const Service answers({.Log = &log});
    ChartServer server(answers, {.Port = 0, .Threads = 2, .IdleTimeoutSeconds = 60, .OnlyOwnUser = true});
    server.Start();
    const std::string port = std::to_string(server.Port());
    const struct {
        const char* name;
        uid_t user;
        std::vector<std::string> probe;
        const char* saw;
    } cases[] = {
        // Closed while the client has sent nothing: the service does not wait for a request to judge it.
        {"another user, silent", tilemint::test::SecondUser(), {"wait", port}, "closed at once"},
        {"another user, asking", tilemint::test::SecondUser(), {"ask", port, Target}, "closed unanswered"},
        {"its own user", ::geteuid(), {"ask", port, Target}, "answer HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProbeSays(c.user, c.probe), c.saw);
    }
    server.Stop();
    EXPECT_EQ(Answered(server.Answers().Counters()), 1u);
    std::string logged(4096, '\0');
    logged.resize(
        static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(logFile.Get(), logged.data(), logged.size(), 0))));
    ::unlink(path);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

TEST_F(ChartdSharedMachine, AServiceForEveryUserTellsNoUserWhatAnotherRendered) {
    ChartServer server({.Port = 0, .Threads = 2});
    server.Start();
    const std::string port = std::to_string(server.Port());
    const uid_t second = tilemint::test::SecondUser(), third = tilemint::test::ThirdUser();
    const struct {
        const char* name;
        uid_t user;
        bool hit;
    } steps[] = {
        {"the second user renders the text", second, false}, {"and asks again", second, true},
        {"a third user guesses it", third, false},           {"root guesses it", 0, false},
        {"the third user asks again", third, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::uint64_t hits = chartd_test::Count(server.Answers().Counters(), "tilemint_chartd_cache_hits_total");
        EXPECT_EQ(ProbeSays(step.user, {"ask", port, Target}), "answer HTTP/1.1 200 OK");
        EXPECT_EQ(chartd_test::Count(server.Answers().Counters(), "tilemint_chartd_cache_hits_total") - hits,
                  step.hit ? 1u : 0u);
    }
}

}  // namespace
