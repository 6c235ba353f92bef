// The window's download against a peer that misbehaves on purpose, through both clients. Everything
// stays on this machine: the peer listens on loopback, every address off loopback is 0.0.0.0 on a port
// that refuses, and http_proxy names a recording proxy on loopback that answers with a picture of its own.
#include "chart/download/Fetch.hpp"
#include "platform/Errors.hpp"
#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"

#include "LoopbackServer.hpp"
#include "PngWriter.hpp"
#include "ProxyVariables.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace tilemint;
using tilemint::test::Connection;
using tilemint::test::LoopbackServer;
using tilemint::test::RefusedPort;
using tilemint::test::RequestTarget;
using tilemint::test::ResponseText;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// What a click on Generate shows for the bytes a download left.
enum class Shown { Nothing, Picture, DamagedMessage, OtherMessage };

const char* Name(Shown shown) {
    switch (shown) {
        case Shown::Nothing:
            return "nothing";
        case Shown::Picture:
            return "a picture";
        case Shown::DamagedMessage:
            return "the damaged-picture message";
        case Shown::OtherMessage:
            break;
    }
    return "another message";
}

void PrintTo(Shown shown, std::ostream* out) {
    *out << Name(shown);
}

Shown ShownFor(ResponseBuffer& buffer) {
    if (buffer.Size() == 0) return Shown::Nothing;
    buffer.SetPosition(0);
    try {
        DecodePng(buffer);
        return Shown::Picture;
    } catch (const PngError& error) {
        return error.kind() == PngError::Kind::Damaged ? Shown::DamagedMessage : Shown::OtherMessage;
    }
}

std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A 2 x 2 palette picture whose second colour is transparent (a tRNS chunk), as the service draws a
// code on a transparent ground.
std::vector<std::uint8_t> TransparentPicture() {
    tilemint::test::PngFixture fixture;
    fixture.Width = 2;
    fixture.Height = 2;
    fixture.ColorType = PNG_COLOR_TYPE_PALETTE;
    fixture.Rows = {{0, 1}, {1, 0}};
    fixture.Palette = {{0, 0, 0}, {255, 255, 255}};
    fixture.PaletteAlpha = {255, 0};
    return tilemint::test::WritePng(fixture);
}

// The same picture with one bit of the tRNS chunk's CRC flipped.
std::vector<std::uint8_t> BrokenTransparencyCrc() {
    std::vector<std::uint8_t> png = TransparentPicture();
    const std::size_t data = tilemint::test::ChunkData(png, "tRNS");
    const std::uint32_t length = (std::uint32_t{png[data - 8]} << 24) | (std::uint32_t{png[data - 7]} << 16) |
                                 (std::uint32_t{png[data - 6]} << 8) | png[data - 5];
    png[data + length] ^= 0x01;
    return png;
}

// A grey picture of some kilobytes, so that a drip of it outlasts any test.
std::vector<std::uint8_t> LargePicture() {
    tilemint::test::PngFixture fixture;
    fixture.Width = 64;
    fixture.Height = 64;
    for (std::uint32_t y = 0; y < fixture.Height; ++y) {
        std::vector<std::uint8_t> row(fixture.Width);
        for (std::uint32_t x = 0; x < fixture.Width; ++x)
            row[x] = static_cast<std::uint8_t>((x * 131 + y * 71) ^ (x * y));
        fixture.Rows.push_back(row);
    }
    return tilemint::test::WritePng(fixture);
}

// The fixture gives up on a client that never ends the exchange after this, so that a fault in the
// client fails the test by its time rather than hanging it.
constexpr auto FixturePatience = 20s;
// Every download here ends well within this, whatever the peer does.
constexpr auto Soon = 10s;

// No proxy variable but http_proxy, set to proxy, for the life of the object; restores them after.
class OnlyHttpProxy {
public:
    explicit OnlyHttpProxy(const std::string& proxy) : http_("http_proxy", proxy) {}

private:
    tilemint::test::NoProxyVariables none_;
    tilemint::test::ScopedVariable http_;
};

struct Client {
    const char* Name;
    FetchOutcome (*Fetch)(std::string_view, Stream&, const FetchLimits&);
};

void PrintTo(const Client& client, std::ostream* out) {
    *out << client.Name;
}

class HostilePeerTest : public testing::TestWithParam<Client> {};

INSTANTIATE_TEST_SUITE_P(Clients, HostilePeerTest,
                         testing::Values(Client{"InProcess", &FetchUrl}, Client{"Libcurl", &FetchWithLibcurl}),
                         [](const testing::TestParamInfo<Client>& client) { return std::string(client.param.Name); });

}  // namespace

TEST_P(HostilePeerTest, EveryDownloadEndsSoonAndShowsWhatTheWindowPromises) {
    const RefusedPort refusing;
    const std::string away = refusing.OffLoopbackUrl("/chart");
    const std::string awayAuthority = away.substr(7, away.find('/', 7) - 7);  // "0.0.0.0:port"
    const std::string proxyPicture = AsText(TransparentPicture());
    LoopbackServer proxy([&](const std::string&, Connection& c) { c.Send(ResponseText(200, proxyPicture)); });
    const OnlyHttpProxy environment(proxy.Url());

    const std::string largePicture = AsText(LargePicture());
    const std::map<std::string, std::function<void(Connection&)>> answers = {
        {"/interim-flood",
         [](Connection& c) {
             const auto giveUp = Clock::now() + FixturePatience;
             while (Clock::now() < giveUp && c.Send("HTTP/1.1 100 Continue\r\n\r\n")) {}
         }},
        {"/interim-then-picture",
         [&](Connection& c) {
             for (int i = 0; i < FetchLimits{}.MaxInterimAnswers; ++i) c.Send("HTTP/1.1 100 Continue\r\n\r\n");
             c.Send(ResponseText(200, proxyPicture));
         }},
        {"/interim-past-the-bound",
         [&](Connection& c) {
             for (int i = 0; i <= FetchLimits{}.MaxInterimAnswers; ++i)
                 c.Send("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n");
             c.Send(ResponseText(200, proxyPicture));
         }},
        {"/drip",
         [&](Connection& c) {
             // The head and a start at once, then a byte at a time until the client leaves.
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(largePicture.size()) + "\r\n\r\n" +
                    largePicture.substr(0, 100));
             const auto giveUp = Clock::now() + FixturePatience;
             for (std::size_t at = 100; at < largePicture.size() && Clock::now() < giveUp; ++at)
                 if (!c.Send(largePicture.substr(at, 1)) || c.WaitForClose(100ms)) return;
         }},
        {"/network-path-away",
         [&](Connection& c) { c.Send(ResponseText(302, "moving", "Location: //" + awayAuthority + "/chart\r\n")); }},
        {"/no-reason-away",
         [&](Connection& c) {
             c.Send("HTTP/1.1 302\r\nLocation: " + away + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         }},
        {"/absolute-away", [&](Connection& c) { c.Send(ResponseText(302, "moving", "Location: " + away + "\r\n")); }},
        {"/relative-then-away",
         [&](Connection& c) { c.Send(ResponseText(302, "moving", "Location: absolute-away\r\n")); }},
        {"/transparency-crc", [&](Connection& c) { c.Send(ResponseText(200, AsText(BrokenTransparencyCrc()))); }},
        {"/transparent", [&](Connection& c) { c.Send(ResponseText(200, proxyPicture)); }},
    };
    LoopbackServer peer([&](const std::string& head, Connection& c) {
        if (const auto found = answers.find(RequestTarget(head)); found != answers.end()) found->second(c);
    });

    const struct {
        const char* path;
        FetchLimits limits;
        Shown shown;
        bool proxied;  // the proxy was asked for the address off loopback
    } cases[] = {
        // An endless stream of interim answers is no answer; the deadline is far off, so the bound ends it.
        {"/interim-flood", {}, Shown::Nothing, false},
        {"/interim-then-picture", {}, Shown::Picture, false},
        {"/interim-past-the-bound", {}, Shown::Nothing, false},
        // A drip is cut at the deadline, and what arrived is a picture cut short.
        {"/drip", {.TotalTimeout = 1s}, Shown::DamagedMessage, false},
        // However the way off loopback is written, it goes through the proxy choice.
        {"/network-path-away", {}, Shown::Picture, true},
        {"/no-reason-away", {}, Shown::Picture, true},
        {"/absolute-away", {}, Shown::Picture, true},
        {"/relative-then-away", {}, Shown::Picture, true},
        // A CRC error in an optional chunk is damage like any other.
        {"/transparency-crc", {}, Shown::DamagedMessage, false},
        {"/transparent", {}, Shown::Picture, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::size_t proxiedBefore = proxy.Requests().size();
        ResponseBuffer buffer;
        const auto start = Clock::now();
        (void)GetParam().Fetch(peer.Url(c.path), buffer, c.limits);
        EXPECT_LT(Clock::now() - start, Soon);
        EXPECT_EQ(ShownFor(buffer), c.shown);
        const std::vector<std::string> asked = proxy.Requests();
        EXPECT_EQ(asked.size(), proxiedBefore + (c.proxied ? 1 : 0));
        if (c.proxied && asked.size() == proxiedBefore + 1) {
            EXPECT_EQ(asked.back().rfind("GET " + away + " HTTP/1.1\r\n", 0), 0u) << asked.back();
        }
    }
}
