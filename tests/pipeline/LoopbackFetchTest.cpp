#include "chart/download/Fetch.hpp"
#include "chart/download/LoopbackClient.hpp"
#include "platform/ResponseBuffer.hpp"

#include "BufferText.hpp"
#include "LoopbackServer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace tilemint;
using tilemint::test::Connection;
using tilemint::test::Content;
using tilemint::test::LoopbackServer;
using tilemint::test::RefusedPort;
using tilemint::test::RequestTarget;
using tilemint::test::ResponseText;

namespace {

// What one fetch of Path wrote, and the targets the server was asked for meanwhile.
struct Outcome {
    std::string body;
    std::vector<std::string> asked;
};

Outcome FetchFrom(const LoopbackServer& server, std::string_view path,
                  FetchOutcome (*fetch)(std::string_view, Stream&, const FetchLimits&)) {
    const std::size_t before = server.Requests().size();
    ResponseBuffer stream;
    (void)fetch(server.Url(path), stream, {});
    Outcome outcome{Content(stream), {}};
    const std::vector<std::string> heads = server.Requests();
    for (std::size_t i = before; i < heads.size(); ++i) outcome.asked.push_back(RequestTarget(heads[i]));
    return outcome;
}

struct Redirect {
    int status;
    std::string location;  // "{self}" stands for the server's own host and port
};

// Answers each path in Redirects with its redirection, and any other with 200 and "arrived <path>".
LoopbackServer Redirecting(std::map<std::string, Redirect> redirects) {
    return LoopbackServer([redirects = std::move(redirects)](const std::string& head, Connection& c) {
        const std::string target = RequestTarget(head);
        const auto found = redirects.find(target);
        if (found == redirects.end()) {
            c.Send(ResponseText(200, "arrived " + target));
            return;
        }
        std::string location = found->second.location;
        if (const std::size_t self = location.find("{self}"); self != std::string::npos) {
            const std::size_t host = head.find("\r\nHost: ") + 8;
            location.replace(self, 6, head.substr(host, head.find("\r\n", host) - host));
        }
        c.Send(ResponseText(found->second.status, "moving", "Location: " + location + "\r\n"));
    });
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
    const RefusedPort refusing;
    const std::string away = refusing.OffLoopbackUrl("/");
    const struct {
        const char* path;
        Redirect redirect;
        const char* body;
        bool askedAgain;  // the in-process client hands over the address it asked, for libcurl to resolve
    } cases[] = {
        // Off loopback, where nothing answers.
        {"/away", {302, away}, "", false},
        {"/d/relative", {302, "target"}, "arrived /d/target", true},
        {"/a/b/up", {301, "../x"}, "arrived /a/x", true},
        {"/network-path", {302, "//{self}/target"}, "arrived /target", true},
        {"/dots", {302, "/a/./b/../target"}, "arrived /a/target", false},
        {"/absolute-dots", {307, "http://{self}/a/../target"}, "arrived /target", false},
        {"/fragment", {302, "/target#part"}, "arrived /target", false},
        {"/space", {302, "/with space"}, "arrived /with%20space", true},
        {"/absolute-space", {302, "http://{self}/with space"}, "arrived /with%20space", true},
        {"/utf-8", {302, "/caf\xc3\xa9"}, "arrived /caf%c3%a9", true},
        {"/choices", {300, "/target"}, "arrived /target", true},
    };
    std::map<std::string, Redirect> redirects;
    for (const auto& c : cases) redirects.emplace(c.path, c.redirect);
    const LoopbackServer server = Redirecting(std::move(redirects));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome alone = FetchFrom(server, c.path, &FetchWithLibcurl);
        const Outcome fetched = FetchFrom(server, c.path, &FetchUrl);
        EXPECT_EQ(alone.body, c.body);
        EXPECT_EQ(fetched.body, c.body);
        std::vector<std::string> expected = alone.asked;
        if (c.askedAgain) expected.insert(expected.begin(), c.path);
        EXPECT_EQ(fetched.asked, expected);
    }
}

TEST(LoopbackHandoverTest, LibcurlHasOnlyTheRedirectionsLeft) {
    // Two redirections in-process, the relative ones by libcurl after asking /c/2 again.
    const LoopbackServer server = Redirecting({{"/c/0", {302, "/c/1"}},
                                               {"/c/1", {302, "/c/2"}},
                                               {"/c/2", {302, "3"}},
                                               {"/c/3", {302, "4"}},
                                               {"/loop/0", {302, "/loop/x"}},
                                               {"/loop/x", {302, "x"}}});
    for (const auto& [maxRedirects, body] :
         {std::pair{4L, "arrived /c/4"}, std::pair{3L, ""}, std::pair{-1L, "arrived /c/4"}}) {
        SCOPED_TRACE(maxRedirects);
        ResponseBuffer alone, fetched;
        (void)FetchWithLibcurl(server.Url("/c/0"), alone, FetchLimits{.MaxRedirects = maxRedirects});
        (void)FetchUrl(server.Url("/c/0"), fetched, FetchLimits{.MaxRedirects = maxRedirects});
        EXPECT_EQ(Content(alone), body);
        EXPECT_EQ(Content(fetched), body);
    }

    const std::size_t before = server.Requests().size();
    ResponseBuffer loop;
    (void)FetchUrl(server.Url("/loop/0"), loop, FetchLimits{.MaxRedirects = 3});
    // /loop/0 and /loop/x in-process; libcurl asks /loop/x again and follows two redirections.
    EXPECT_EQ(server.Requests().size() - before, 5u);
    EXPECT_EQ(Content(loop), "");
}

// Answers that the in-process client leaves to libcurl are asked again, and end as with libcurl alone.
TEST(LoopbackHandoverTest, OnlyAnAnswerTheInProcessClientCannotTakeIsAskedAgain) {
    using namespace std::string_literals;
    const std::string gzipped =
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x2b\xcd\xab\xca\x2c\x28\x48\x4d\x01\x00\xd1\xbe"
        "\x1b\x09\x08\x00\x00\x00"s;  // "unzipped"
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
        // A transfer coding not asked for is refused by both clients, on every libcurl version.
        {"gzip transfer coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1c\r\n" + gzipped + "\r\n0\r\n\r\n", 1, ""},
        {"gzip transfer coding, in a second field",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nTransfer-Encoding: GZIP\r\nConnection: close\r\n\r\n" +
             gzipped,
         2, ""},  // Beast refuses chunked before another coding
        {"gzip transfer coding, no chunks", "HTTP/1.1 200 OK\r\ntransfer-encoding:  x-gzip \r\n\r\n" + gzipped, 1, ""},
        {"chunked twice",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         2, "ok"},  // Beast refuses a second chunked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = c.answer;
        LoopbackServer server([answer](const std::string&, Connection& connection) { connection.Send(answer); });
        const Outcome alone = FetchFrom(server, "/", &FetchWithLibcurl);
        const Outcome fetched = FetchFrom(server, "/", &FetchUrl);
        EXPECT_EQ(fetched.asked.size(), c.requests);
        EXPECT_EQ(fetched.body, c.body);
        EXPECT_EQ(fetched.body, alone.body);
    }
}
