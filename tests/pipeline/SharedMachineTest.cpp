// The window on a machine with several users, any of whom can listen on a loopback port first: the owner
// of a connection's other end as the kernel tells it, and a fetch that sends its text only to a service of
// root (the package's socket) or of the window's own user. Other users are processes of the peer probe
// run under user ids of no account (OtherUser.hpp); without root the tests skip.
#include "base/PeerOwner.hpp"
#include "chart/Generate.hpp"
#include "chart/download/Fetch.hpp"
#include "platform/ResponseBuffer.hpp"

#include "LoopbackServer.hpp"
#include "OtherUser.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using namespace tilemint;
using test::ProbeAs;

class SharedMachine : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::string why = test::WhyNoOtherUsers();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

// A listener of User on Host, and the port it took; none where Host cannot be listened on (no IPv6).
struct Listener {
    std::optional<ProbeAs> probe;
    std::uint16_t port = 0;

    // Accepts: the listener takes the connection; else it leaves it in the backlog.
    Listener(uid_t user, const std::string& host, bool accepts = true) {
        probe.emplace(user, std::vector<std::string>{accepts ? "listen" : "hold", host});
        const std::string line = probe->ReadLine();
        if (line.starts_with("port ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // What the listener saw of its one connection: "request GET ... HTTP/1.1" or "no request".
    std::string Saw() { return probe->ReadLine(); }
};

base::FileDescriptor ConnectTo(int family, std::uint16_t port) {
    base::FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof in4;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    }
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) socket.Reset();
    return socket;
}

TEST_F(SharedMachine, TheOwnerOfTheListenerReachedIsFoundInEitherTable) {
    const struct {
        const char* host;   // where the listener listens
        int connectFamily;  // how the test reaches it
        bool accepts;       // the listener takes the connection, or leaves it waiting in its backlog
    } cases[] = {
        {"127.0.0.1", AF_INET, true},
        {"127.0.0.1", AF_INET, false},
        {"::1", AF_INET6, true},
        {"::", AF_INET, true},  // an IPv6 listener that takes IPv4 too: its sockets have IPv4-mapped addresses
    };
    for (const auto& c : cases) {
        for (const auto source : {base::OwnerSource::SocketDiagnostics, base::OwnerSource::ProcNet}) {
            SCOPED_TRACE(std::string(c.host) + (c.accepts ? "" : " backlog") +
                         (source == base::OwnerSource::ProcNet ? " /proc/net" : " netlink"));
            Listener listener(test::SecondUser(), c.host, c.accepts);
            if (listener.port == 0) continue;  // no IPv6 here
            const base::FileDescriptor connection = ConnectTo(c.connectFamily, listener.port);
            ASSERT_TRUE(connection);
            const base::PeerOwner owner = base::FindPeerOwner(connection.Get(), source);
            EXPECT_EQ(owner.User, std::optional<uid_t>(test::SecondUser())) << owner.Failure;
            EXPECT_TRUE(owner.Loopback);
        }
    }
}

TEST_F(SharedMachine, AnOtherEndNoProgramHoldsAnyMoreHasNoOwner) {
    Listener listener(test::SecondUser(), "127.0.0.1");
    const base::FileDescriptor connection = ConnectTo(AF_INET, listener.port);
    ASSERT_TRUE(connection);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(connection.Get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The listener answers and leaves, closing first: its socket finishes the close with no program, and
    // the kernel's tables show it under user 0.
    char byte;
    while (::read(connection.Get(), &byte, 1) > 0) {}
    for (const auto source : {base::OwnerSource::SocketDiagnostics, base::OwnerSource::ProcNet}) {
        const base::PeerOwner owner = base::FindPeerOwner(connection.Get(), source);
        EXPECT_EQ(owner.User, std::nullopt) << "user " << owner.User.value_or(-1);
        EXPECT_NE(owner.Failure, "");
    }
}

enum class Who { Root, Second, Third };

uid_t UserOf(Who who) {
    return who == Who::Root ? 0 : who == Who::Second ? test::SecondUser() : test::ThirdUser();
}

TEST_F(SharedMachine, TheTextGoesOnlyToAServiceOfRootOrOfTheWindowsOwnUser) {
    const struct {
        const char* name;
        bool libcurl;   // FetchWithLibcurl, else FetchUrl's in-process client
        Who window;     // who runs the window
        Who listener;   // who listens where the text is sent
        bool redirect;  // the window asks a service of root, which redirects there
        bool asked;
    } cases[] = {
        {"another user's listener", false, Who::Root, Who::Second, false, false},
        {"root's listener", false, Who::Root, Who::Root, false, true},
        {"the user's own listener", false, Who::Second, Who::Second, false, true},
        {"a third user's listener", false, Who::Second, Who::Third, false, false},
        {"the system's listener, for a user", false, Who::Second, Who::Root, false, true},
        {"redirected to another user's listener", false, Who::Root, Who::Second, true, false},
        {"libcurl: another user's listener", true, Who::Root, Who::Second, false, false},
        {"libcurl: root's listener", true, Who::Root, Who::Root, false, true},
        {"libcurl: the user's own listener", true, Who::Second, Who::Second, false, true},
        {"libcurl: a third user's listener", true, Who::Second, Who::Third, false, false},
        {"libcurl: redirected to another user's listener", true, Who::Root, Who::Second, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(UserOf(c.listener), "127.0.0.1");
        ASSERT_NE(listener.port, 0);
        const std::string target = listener.Url("/chart?chl=meeting+room+code+4711");
        const test::LoopbackServer redirector([&](const std::string&, test::Connection& connection) {
            connection.Send(test::ResponseText(302, "moving", "Location: " + target + "\r\n"));
        });
        const std::string url = c.redirect ? redirector.Url("/chart?chl=meeting+room+code+4711") : target;

        std::string outcome;
        if (c.window == Who::Root) {
            ResponseBuffer buffer;
            const FetchOutcome fetched = c.libcurl ? FetchWithLibcurl(url, buffer) : FetchUrl(url, buffer);
            outcome = fetched.Refusal.empty() ? "body " + std::to_string(buffer.Size()) : "refused " + fetched.Refusal;
        } else {
            ProbeAs window(UserOf(c.window), c.libcurl ? std::vector<std::string>{"fetch", url, "libcurl"}
                                                       : std::vector<std::string>{"fetch", url});
            outcome = window.ReadLine();
        }
        if (c.asked) {
            EXPECT_EQ(listener.Saw(), "request GET /chart?chl=meeting+room+code+4711 HTTP/1.1");
            EXPECT_EQ(outcome, "body 4");
        } else {
            EXPECT_EQ(listener.Saw(), "no request");
            EXPECT_TRUE(outcome.starts_with("refused Nothing was sent to 127.0.0.1:" + std::to_string(listener.port) +
                                            ": a program of another user of this computer (user id " +
                                            std::to_string(UserOf(c.listener)) + ") holds that address."))
                << outcome;
            EXPECT_NE(outcome.find("Install the package tilemint-chartd"), std::string::npos) << outcome;
        }
    }
}

TEST_F(SharedMachine, AGenerateRunHandsTheRefusalToTheWindowAndDrawsNothing) {
    Listener listener(test::SecondUser(), "127.0.0.1");
    const std::string address = listener.Url("");
    const LocalService onDemand{address, "/nonexistent/tilemint-chartd"};
    ResponseBuffer buffer;
    const Generated generated = GenerateQrCode(300, 300, 0, u"meeting room code 4711", buffer, address, &onDemand);
    EXPECT_EQ(listener.Saw(), "no request");
    EXPECT_FALSE(generated.Drawn);
    EXPECT_NE(generated.Refusal.find("Nothing was sent to " + address.substr(7)), std::string::npos)
        << generated.Refusal;
    EXPECT_EQ(buffer.Size(), 0u);
}

}  // namespace
