// Which requests go through a proxy: a recording proxy on loopback answers whatever it is asked itself,
// so that nothing leaves this machine.
#include "chart/download/Fetch.hpp"
#include "chart/download/Proxy.hpp"
#include "platform/ResponseBuffer.hpp"

#include "BufferText.hpp"
#include "LoopbackServer.hpp"
#include "MappedLibrary.hpp"
#include "ProxyVariables.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace tilemint;
using tilemint::test::Connection;
using tilemint::test::Content;
using tilemint::test::IsLibraryMapped;
using tilemint::test::LoopbackServer;
using tilemint::test::RefusedPort;
using tilemint::test::ResponseText;

namespace {

// The variables that name a proxy, all unset for the test and restored after it.
class ProxyEnvironment : public ::testing::Test {
protected:
    void SetUp() override { cleared_.emplace(); }
    void TearDown() override {
        cleared_.reset();
        for (const std::string& path : pacFiles_) std::remove(path.c_str());
    }
    // Within cleared_, whose end puts every variable back.
    static void Only(const std::vector<std::pair<const char*, std::string>>& variables) {
        for (const char* name : tilemint::test::ProxyVariables) unsetenv(name);
        for (const auto& [name, value] : variables) setenv(name, value.c_str(), 1);
    }

    // A PAC file that sends the hosts for which the JavaScript condition Proxied holds to the proxy and
    // the rest direct, as libproxy's configuration URL.
    std::string PacUrl(const std::string& proxied, const std::string& name) {
        const std::string path = ::testing::TempDir() + "tilemint-" + name + "-" + std::to_string(::getpid()) + ".pac";
        pacFiles_.push_back(path);
        std::ofstream(path) << "function FindProxyForURL(url, host) {\n"
                            << "  if (" << proxied << ") return \"PROXY 127.0.0.1:" << proxy.Port() << "\";\n"
                            << "  return \"DIRECT\";\n}\n";
        return "pac+file://" + path;
    }

    // Not loopback by name, and refused when asked directly.
    const RefusedPort refusing;
    const std::string offLoopback = refusing.OffLoopbackUrl("/chart");
    LoopbackServer proxy{[this](const std::string& head, Connection& c) {
        if (head.rfind("GET http://tilemint-moved.invalid/", 0) == 0)
            c.Send(ResponseText(302, "", "Location: " + offLoopback + "\r\n"));
        else
            c.Send(ResponseText(200, "from the proxy"));
    }};

private:
    std::optional<tilemint::test::NoProxyVariables> cleared_;
    std::vector<std::string> pacFiles_;
};

}  // namespace

TEST_F(ProxyEnvironment, LoopbackIsAskedDirectlyWhateverNamesAProxy) {
    const bool libproxyOpenedEarlier = IsLibraryMapped("libproxy.so");  // by another test in this process
    LoopbackServer v4([](const std::string&, Connection& c) { c.Send(ResponseText(200, "from the service")); });
    std::optional<LoopbackServer> v6;
    try {
        v6.emplace([](const std::string&, Connection& c) { c.Send(ResponseText(200, "from the service")); },
                   LoopbackServer::Family::V6);
    } catch (const std::runtime_error&) {}  // no IPv6 here: [::1] is left out

    std::vector<std::string> addresses = {v4.Url("/chart"), "http://localhost:" + std::to_string(v4.Port()) + "/chart"};
    if (v6) addresses.push_back(v6->Url("/chart"));
    const std::string everything = PacUrl("true", "everything");
    for (const auto& [variable, value] : {std::pair{"http_proxy", proxy.Url()}, std::pair{"HTTP_PROXY", proxy.Url()},
                                          std::pair{"ALL_PROXY", proxy.Url()}, std::pair{"http_proxy", everything}}) {
        Only({{variable, value}});
        for (const std::string& address : addresses) {
            SCOPED_TRACE(std::string(variable) + "=" + value + " for " + address);
            ResponseBuffer stream;
            (void)FetchUrl(address, stream);
            EXPECT_EQ(Content(stream), "from the service");
        }
    }
    EXPECT_TRUE(proxy.Requests().empty());
    if (!libproxyOpenedEarlier) {
        EXPECT_FALSE(IsLibraryMapped("libproxy.so")) << "loopback needs no proxy configuration";
    }
}

TEST_F(ProxyEnvironment, OtherHostsFollowTheDesktopConfiguration) {
    const std::string port = std::to_string(proxy.Port());
    struct Case {
        std::vector<std::pair<const char*, std::string>> environment;
        bool proxied;
    };
    const Case cases[] = {
        {{{"http_proxy", proxy.Url()}}, true},
        {{{"HTTP_PROXY", proxy.Url()}}, true},
        {{{"http_proxy", "http://tilemint:secret@127.0.0.1:" + port}}, true},
        {{{"http_proxy", PacUrl("host == \"0.0.0.0\"", "this-host")}}, true},
        {{{"http_proxy", PacUrl("false", "nothing")}}, false},
        {{{"http_proxy", proxy.Url()}, {"no_proxy", "0.0.0.0"}}, false},
        {{{"http_proxy", proxy.Url()}, {"NO_PROXY", "example.org, 0.0.0.0"}}, false},
        {{{"http_proxy", "pac+file:///nonexistent/tilemint.pac"}}, false},
        {{{"ALL_PROXY", proxy.Url()}}, false},  // libproxy alone decides, and it does not read ALL_PROXY
        {{}, false},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.environment) trace += std::string(name) + "=" + value + " ";
        SCOPED_TRACE(trace);
        Only(c.environment);
        const std::size_t before = proxy.Requests().size();
        ResponseBuffer stream;
        stream.Write("kept", 4);
        (void)FetchUrl(offLoopback + "?chs=1x1", stream);
        const auto requests = proxy.Requests();
        if (c.proxied) {
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().rfind("GET " + offLoopback + "?chs=1x1 HTTP/1.1\r\n", 0), 0u) << requests.back();
            EXPECT_EQ(requests.back().find("Proxy-Authorization"), std::string::npos) << requests.back();
            EXPECT_EQ(Content(stream), "from the proxy");
        } else {
            EXPECT_EQ(requests.size(), before);
            EXPECT_EQ(Content(stream), "kept");  // direct: refused
        }
    }
}

// The proxy answers for tilemint-moved.invalid with a redirection to the address off loopback, which the
// configuration sends direct: by no_proxy, or by a PAC file that proxies the first host alone.
TEST_F(ProxyEnvironment, ARedirectionToAHostTheConfigurationSendsDirectGoesDirect) {
    const std::vector<std::vector<std::pair<const char*, std::string>>> configurations = {
        {{"http_proxy", proxy.Url()}, {"no_proxy", "0.0.0.0"}},
        {{"http_proxy", PacUrl("host == \"tilemint-moved.invalid\"", "moved-only")}},
    };
    for (const auto& configuration : configurations) {
        SCOPED_TRACE(configuration.back().second);
        Only(configuration);
        const std::size_t before = proxy.Requests().size();
        ResponseBuffer stream;
        (void)FetchUrl("http://tilemint-moved.invalid/chart", stream);
        EXPECT_EQ(proxy.Requests().size(), before + 1);  // the redirection's target was not asked of the proxy
        EXPECT_EQ(Content(stream), "");
    }
}

TEST(ProxyRouteTest, KnowsLoopbackHosts) {
    for (const char* host : {"localhost", "LocalHost", "localhost.", "app.localhost", "127.0.0.1", "127.255.0.9", "::1",
                             "[::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::1%25lo]"})
        EXPECT_TRUE(IsLoopbackHost(host)) << host;
    for (const char* host : {"", "[]", "localhost.example", "notlocalhost", ".localhost", "128.0.0.1", "10.0.0.1",
                             "[::2]", "[::ffff:10.0.0.1]", "0.0.0.0", "tilemint-test.invalid"})
        EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

TEST(ProxyRouteTest, KeepsTheUsersNoProxyEntriesAfterLoopback) {
    EXPECT_EQ(DirectHosts(nullptr), "localhost,127.0.0.0/8,::1");
    EXPECT_EQ(DirectHosts(""), "localhost,127.0.0.0/8,::1");
    EXPECT_EQ(DirectHosts("corp.example, 10.0.0.0/8"), "localhost,127.0.0.0/8,::1,corp.example, 10.0.0.0/8");
    EXPECT_EQ(DirectHosts(" * "), "*");
}

TEST(ProxyRouteTest, TakesTheFirstUsableProxyWithoutCredentials) {
    struct Case {
        std::vector<const char*> answer;
        const char* proxy;
    };
    const Case cases[] = {
        {{"direct://"}, ""},
        {{"http://proxy.example:3128"}, "http://proxy.example:3128"},
        {{"http://user:secret@proxy.example:3128"}, "http://proxy.example:3128"},
        {{"socks://socks.example:1080"}, "socks5h://socks.example:1080"},
        {{"SOCKS5://socks.example"}, "socks5://socks.example"},
        {{"http://[fd00::1]:8080"}, "http://[fd00::1]:8080"},
        {{"ftp://ftp.example:21", "not a proxy", "https://secure.example:443"}, "https://secure.example:443"},
        {{"direct://", "http://proxy.example:3128"}, ""},
        {{"rtsp://media.example:554"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> answer = c.answer;
        answer.push_back(nullptr);
        EXPECT_EQ(UsableProxy(answer.data()), c.proxy) << (c.answer.empty() ? "(empty)" : c.answer[0]);
    }
    EXPECT_EQ(UsableProxy(nullptr), "");
}
