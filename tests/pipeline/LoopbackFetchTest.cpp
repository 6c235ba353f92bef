#include "chart/Fetch.hpp"
#include "chart/LoopbackFetch.hpp"
#include "platform/ResponseBuffer.hpp"

#include "LoopbackServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace tilemint;
using tilemint::test::Connection;
using tilemint::test::HttpResponse;
using tilemint::test::LoopbackServer;

namespace {

std::string Content(const ResponseBuffer& b) {
    return std::string(b.Bytes().begin(), b.Bytes().end());
}

std::string TargetOf(const std::string& head) {
    const std::size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

std::vector<std::string> TargetsAsked(const LoopbackServer& server) {
    std::vector<std::string> targets;
    for (const std::string& head : server.Requests()) targets.push_back(TargetOf(head));
    return targets;
}

}  // namespace

TEST(ParseLoopbackAddressTest, TakesPlainHttpToLoopback) {
    const struct {
        const char* address;
        const char* host;
        std::uint16_t port;
        const char* hostField;
        const char* target;
    } cases[] = {
        {"http://127.0.0.1:24278/chart?x=1", "127.0.0.1", 24278, "127.0.0.1:24278", "/chart?x=1"},
        {"HTTP://LocalHost:8080", "LocalHost", 8080, "LocalHost:8080", "/"},
        {"http://[::1]:9/", "::1", 9, "[::1]:9", "/"},
        {"http://[::1]", "::1", 80, "[::1]", "/"},
        {"http://127.0.0.1", "127.0.0.1", 80, "127.0.0.1", "/"},
        {"http://127.0.0.1:80/x", "127.0.0.1", 80, "127.0.0.1", "/x"},
        {"http://localhost?q", "localhost", 80, "localhost", "/?q"},
        {"http://127.8.9.10:1/a/b", "127.8.9.10", 1, "127.8.9.10:1", "/a/b"},
        {"http://charts.localhost:65535/", "charts.localhost", 65535, "charts.localhost:65535", "/"},
        {"http://[::ffff:127.0.0.1]:5/", "::ffff:127.0.0.1", 5, "[::ffff:127.0.0.1]:5", "/"},
        // Only whole "." and ".." segments of the path are refused.
        {"http://127.0.0.1/.a/..b/c./?x=/../", "127.0.0.1", 80, "127.0.0.1", "/.a/..b/c./?x=/../"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto parsed = ParseLoopbackAddress(c.address);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->Host, c.host);
        EXPECT_EQ(parsed->Port, c.port);
        EXPECT_EQ(parsed->HostField, c.hostField);
        EXPECT_EQ(parsed->Target, c.target);
    }
}

TEST(ParseLoopbackAddressTest, LeavesEveryOtherAddressToLibcurl) {
    using namespace std::string_literals;
    for (const std::string& address : {
             "https://127.0.0.1/"s,
             "ftp://127.0.0.1/"s,
             "http:127.0.0.1/"s,
             "http://"s,
             "http:///x"s,
             "http://example.org/"s,
             "http://localhost.example.org/"s,
             "http://128.0.0.1/"s,
             "http://127.1/"s,
             "http://::1/"s,
             "http://[::1/"s,
             "http://[::1]x/"s,
             "http://[::2]/"s,
             "http://user@127.0.0.1/"s,
             "http://user:secret@localhost/"s,
             "http://[::1%25lo]:9/"s,
             "http://[fe80::1%lo]/"s,
             "http://127.0.0.1:0/"s,
             "http://127.0.0.1:65536/"s,
             "http://127.0.0.1:/"s,
             "http://[::1]:/"s,
             "http://127.0.0.1:8x/"s,
             "http://127.0.0.1:-1/"s,
             "http://127.0.0.1:000080/"s,
             "http://127.0.0.1/x#part"s,
             "http://127.0.0.1/a/./b"s,
             "http://127.0.0.1/a/../b"s,
             "http://127.0.0.1/.."s,
             "http://127.0.0.1/.?x"s,
             "http://127.0.0.1/a b"s,
             "http://127.0.0.1/a\tb"s,
             "http://127.0.0.1/a\x7f"s,
             "http://127.0.0.1/\xc3\xa9"s,
             "http://127.0.0.1/a\0b"s,
         }) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(ParseLoopbackAddress(address));
    }
}

// FetchUrl hands these redirections to libcurl; the caller sees what libcurl alone gives, and the service
// sees the same requests, with at most the first one asked again.
TEST(LoopbackHandoverTest, ARedirectionTheInProcessClientDoesNotFollowEndsAsWithLibcurlAlone) {
    std::atomic<std::uint16_t> port = 0;
    LoopbackServer server([&port](const std::string& head, Connection& c) {
        const std::string self = "127.0.0.1:" + std::to_string(port);
        const std::string target = TargetOf(head);
        const auto redirect = [&](int status, const std::string& location) {
            c.Send(HttpResponse(status, "moving", "Location: " + location + "\r\n"));
        };
        if (target == "/away")
            redirect(302, "http://tilemint-test.invalid/");
        else if (target == "/d/relative")
            redirect(302, "target");
        else if (target == "/a/b/up")
            redirect(301, "../x");
        else if (target == "/network-path")
            redirect(302, "//" + self + "/target");
        else if (target == "/dots")
            redirect(302, "/a/./b/../target");
        else if (target == "/absolute-dots")
            redirect(307, "http://" + self + "/a/../target");
        else if (target == "/fragment")
            redirect(302, "/target#part");
        else if (target == "/space")
            redirect(302, "/with space");
        else if (target == "/absolute-space")
            redirect(302, "http://" + self + "/with space");
        else if (target == "/utf-8")
            redirect(302, "/caf\xc3\xa9");
        else if (target == "/choices")
            redirect(300, "/target");
        else
            c.Send(HttpResponse(200, "arrived " + target));
    });
    port = server.Port();
    const struct {
        const char* path;
        const char* body;
        bool askedAgain;  // the in-process client hands over the address it asked, for libcurl to resolve
    } cases[] = {
        {"/away", "", false},  // the name does not resolve: nothing leaves the machine
        {"/d/relative", "arrived /d/target", true},
        {"/a/b/up", "arrived /a/x", true},
        {"/network-path", "arrived /target", true},
        {"/dots", "arrived /a/target", false},
        {"/absolute-dots", "arrived /target", false},
        {"/fragment", "arrived /target", false},
        {"/space", "arrived /with%20space", true},
        {"/absolute-space", "arrived /with%20space", true},
        {"/utf-8", "arrived /caf%c3%a9", true},
        {"/choices", "arrived /target", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::size_t before = server.Requests().size();
        ResponseBuffer alone;
        FetchWithLibcurl(server.Url(c.path), alone);
        const std::vector<std::string> all = TargetsAsked(server);
        const std::vector<std::string> libcurlAsked(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());

        before = all.size();
        ResponseBuffer fetched;
        FetchUrl(server.Url(c.path), fetched);
        const std::vector<std::string> now = TargetsAsked(server);
        const std::vector<std::string> fetchAsked(now.begin() + static_cast<std::ptrdiff_t>(before), now.end());

        EXPECT_EQ(Content(alone), c.body);
        EXPECT_EQ(Content(fetched), c.body);
        std::vector<std::string> expected = libcurlAsked;
        if (c.askedAgain) expected.insert(expected.begin(), c.path);
        EXPECT_EQ(fetchAsked, expected);
    }
}

TEST(LoopbackHandoverTest, LibcurlHasOnlyTheRedirectionsLeft) {
    // Two redirections in-process, the relative ones by libcurl after asking /c/2 again.
    LoopbackServer server([](const std::string& head, Connection& c) {
        const std::string target = TargetOf(head);
        if (target == "/c/0")
            c.Send(HttpResponse(302, "", "Location: /c/1\r\n"));
        else if (target == "/c/1")
            c.Send(HttpResponse(302, "", "Location: /c/2\r\n"));
        else if (target == "/c/2")
            c.Send(HttpResponse(302, "", "Location: 3\r\n"));
        else if (target == "/c/3")
            c.Send(HttpResponse(302, "", "Location: 4\r\n"));
        else if (target == "/loop/0")
            c.Send(HttpResponse(302, "", "Location: /loop/x\r\n"));
        else if (target == "/loop/x")
            c.Send(HttpResponse(302, "", "Location: x\r\n"));
        else
            c.Send(HttpResponse(200, "end"));
    });
    for (const auto& [maxRedirects, body] : {std::pair{4L, "end"}, std::pair{3L, ""}, std::pair{-1L, "end"}}) {
        SCOPED_TRACE(maxRedirects);
        ResponseBuffer alone, fetched;
        FetchWithLibcurl(server.Url("/c/0"), alone, FetchLimits{.MaxRedirects = maxRedirects});
        FetchUrl(server.Url("/c/0"), fetched, FetchLimits{.MaxRedirects = maxRedirects});
        EXPECT_EQ(Content(alone), body);
        EXPECT_EQ(Content(fetched), body);
    }

    const std::size_t before = server.Requests().size();
    ResponseBuffer loop;
    FetchUrl(server.Url("/loop/0"), loop, FetchLimits{.MaxRedirects = 3});
    // /loop/0 and /loop/x in-process; libcurl asks /loop/x again and follows two redirections.
    EXPECT_EQ(server.Requests().size() - before, 5u);
    EXPECT_EQ(Content(loop), "");
}

TEST(LoopbackHandoverTest, OnlyAHeadThatArrivedButDoesNotParseIsAskedAgain) {
    const struct {
        const char* name;
        std::string answer;
        std::size_t requests;
        const char* body;
    } cases[] = {
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 2, "ok"},
        {"no answer", "", 1, ""},
        {"head cut off", "HTTP/1.1 200 OK\r\nContent-Le", 1, ""},
        {"not http", "SSH-2.0-OpenSSH_9.2\r\n", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = c.answer;
        LoopbackServer server([answer](const std::string&, Connection& connection) { connection.Send(answer); });
        ResponseBuffer stream;
        FetchUrl(server.Url("/"), stream);
        EXPECT_EQ(server.Requests().size(), c.requests);
        EXPECT_EQ(Content(stream), c.body);
    }
}
