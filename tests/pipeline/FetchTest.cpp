/*
 * Runs the download against loopback servers that send prepared bytes, and compares what reaches
 * the stream and which requests the server saw. All but the first test run once for each client,
 * so both must behave alike on framing, redirects, timeouts and errors. The fixture's Fetch calls
 * the client under test and drops its outcome, which leaves the stream, the recorded requests and
 * any exception as the evidence.
 */
#include "chart/Chart.hpp"
#include "platform/Errors.hpp"
#include "platform/ResponseBuffer.hpp"

#include "BufferText.hpp"
#include "LoopbackServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace tilemint;
using tilemint::test::Connection;
using tilemint::test::Content;
using tilemint::test::LoopbackServer;
using tilemint::test::RefusedPort;
using tilemint::test::RequestTarget;
using tilemint::test::ResponseText;
using namespace std::chrono_literals;

namespace {

// Serves the same answer to every request.
LoopbackServer Answering(std::string response) {
    // The answer is captured by value because the handler is still called after this function's
    // parameter is gone.
    return LoopbackServer([response](const std::string&, Connection& c) { c.Send(response); });
}

// A stream that records the size of every piece written, and can refuse the n-th one.
class RecordingStream : public Stream {
public:
    std::uint64_t Size() const noexcept override { return buffer.Size(); }
    std::uint64_t Position() const noexcept override { return buffer.Position(); }
    void SetPosition(std::uint64_t p) override { buffer.SetPosition(p); }
    void Write(const void* data, std::size_t count) override {
        // pieces.size() is the number of pieces accepted so far, so failAt counts from zero: 1
        // accepts the first piece and refuses the second. The check comes before push_back, so a
        // refused piece is neither recorded nor written.
        if (pieces.size() == failAt) throw Error("refused by the stream");
        pieces.push_back(count);
        buffer.Write(data, count);
    }

    ResponseBuffer buffer;
    std::vector<std::size_t> pieces;
    // The default is a count that is never reached, so nothing is refused.
    std::size_t failAt = SIZE_MAX;
};

// i * 131 alone would repeat every 256 bytes and hide a piece that was lost or moved by such a
// distance. The second term shifts the pattern every 7919 bytes: byte 0 is 0, but byte 7936, a
// multiple of 256, is 1.
std::string Patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
    return s;
}

// Count header lines of Size bytes each.
std::string ManyFields(int count, std::size_t size) {
    // size is the length of the value alone, with the name and line end on top. Twenty fields of 6
    // KiB therefore make a head of slightly more than 120 KiB.
    std::string fields;
    for (int i = 0; i < count; ++i) fields += "X-Field-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return fields;
}

// The two clients that keep FetchUrl's contract: FetchUrl itself, which takes these loopback fixtures
// in-process, and libcurl alone.
struct Client {
    const char* Name;
    // A function pointer carries no default arguments, so the limits are always passed, and the
    // fixture supplies the default ones.
    FetchOutcome (*Fetch)(std::string_view, Stream&, const FetchLimits&);
};

// gtest finds this by argument-dependent lookup, so it must stay in Client's namespace. Without it
// a failing test would show the parameter as raw bytes.
void PrintTo(const Client& client, std::ostream* out) {
    *out << client.Name;
}

class FetchClientTest : public testing::TestWithParam<Client> {
protected:
    static void Fetch(std::string_view address, Stream& stream, const FetchLimits& limits = {}) {
        (void)GetParam().Fetch(address, stream, limits);
    }
};

// The last argument turns the client's name into the end of the test name, as in
// Clients/FetchClientTest.EveryCallReachesTheServer/Libcurl. gtest wants these names unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clients, FetchClientTest,
                         testing::Values(Client{"InProcess", &FetchUrl}, Client{"Libcurl", &FetchWithLibcurl}),
                         [](const testing::TestParamInfo<Client>& client) { return std::string(client.param.Name); });

}  // namespace

TEST(FetchQrCodeTest, AsksTheChartAddressWithAPlainGet) {
    LoopbackServer server([](const std::string&, Connection& c) { c.Send(ResponseText(200, "ok")); });
    ResponseBuffer stream;
    EXPECT_EQ(FetchQrCode(300, 300, 0, u"Sample Data\r\n", stream, server.Url()).Refusal, "");
    ASSERT_EQ(server.Requests().size(), 1u);
    // The whole head is compared, so an added field such as User-Agent would fail here. The port
    // is part of Host because it is not the default one.
    EXPECT_EQ(server.Requests()[0],
              "GET /chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.Port()) +
                  "\r\n"
                  "Accept: */*\r\n\r\n");
    EXPECT_EQ(Content(stream), "ok");
}

TEST_P(FetchClientTest, SendsAPlainGetWithOnlyHostAndAccept) {
    for (const auto family : {LoopbackServer::Family::V4, LoopbackServer::Family::V6}) {
        // An optional lets the server be built inside the try and still live for the rest of the
        // loop body.
        std::optional<LoopbackServer> server;
        try {
            server.emplace([](const std::string&, Connection& c) { c.Send(ResponseText(200, "ok")); }, family);
        } catch (const std::runtime_error&) {
            continue;  // no IPv6 loopback on this machine
        }
        const std::string port = std::to_string(server->Port());
        // Host must repeat the name as the address spells it, so the same server is asked by
        // number and by name. The IPv6 round uses only the literal, which keeps its brackets in
        // Host.
        std::vector<std::pair<std::string, std::string>> asked = {
            {server->Url("/q?a=1&b=%0D"), "127.0.0.1:" + port},
            {"http://localhost:" + port + "/q?a=1&b=%0D", "localhost:" + port}};
        if (family == LoopbackServer::Family::V6) asked = {{server->Url("/q?a=1&b=%0D"), "[::1]:" + port}};
        for (const auto& [address, host] : asked) {
            SCOPED_TRACE(address);
            // Both addresses go to one server, so the test looks for one more request than before,
            // not for a total.
            const std::size_t before = server->Requests().size();
            ResponseBuffer stream;
            Fetch(address, stream);
            ASSERT_EQ(server->Requests().size(), before + 1);
            EXPECT_EQ(server->Requests().back(),
                      "GET /q?a=1&b=%0D HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
            EXPECT_EQ(Content(stream), "ok");
        }
    }
}

TEST_P(FetchClientTest, EveryCallReachesTheServer) {
    LoopbackServer server([](const std::string&, Connection& c) {
        // The answer may be kept for 604800 seconds, a week, so a client with a cache would send
        // one request here instead of three.
        c.Send(ResponseText(200, "x", "Cache-Control: public, max-age=604800\r\n"));
    });
    for (int i = 0; i < 3; ++i) {
        ResponseBuffer stream;
        Fetch(server.Url("/same"), stream);
        EXPECT_EQ(Content(stream), "x");
    }
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_P(FetchClientTest, KeepsTheBodyWhateverTheStatus) {
    // An error page is delivered like a picture, and telling them apart is left to whoever reads
    // the stream. The 302 has no Location, so there is nothing to follow and its body counts as
    // the final one.
    for (const auto& [status, body] :
         {std::pair{200, std::string("\x89PNG body")}, std::pair{404, std::string("<html>404</html>")},
          std::pair{500, std::string("Internal error")}, std::pair{200, std::string()},
          std::pair{302, std::string("a redirection without a Location")}}) {
        SCOPED_TRACE(status);
        auto server = Answering(ResponseText(status, body));
        ResponseBuffer stream;
        Fetch(server.Url("/chart"), stream);
        EXPECT_EQ(Content(stream), body);
    }
}

TEST_P(FetchClientTest, TakesTheBodyHoweverTheAnswerIsFramed) {
    // Chunk sizes are hexadecimal: "a;ext=1" announces the ten bytes of " and secon", and the
    // extension is ignored. Where a length comes with chunked, the chunks decide, since two bytes
    // by Content-Length would give "3" and a carriage return instead of "yes". Interim 1xx answers
    // are passed over until the final one, and trailer fields never reach the stream.
    const struct {
        const char* name;
        std::string answer;
        std::string body;
    } cases[] = {
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\na;ext=1\r\n and secon\r\n1\r\nd\r\n0\r\n"
         "Trailer: x\r\n\r\n",
         "first and second"},
        {"ended by close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", "old"},
        {"after 100 Continue", "HTTP/1.1 100 Continue\r\n\r\n" + ResponseText(200, "final"), "final"},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok"},
        {"chunked, with a length too",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nyes\r\n0\r\n\r\n",
         "yes"},
        {"a 120 KiB head", "HTTP/1.1 200 OK\r\n" + ManyFields(20, 6 * 1024) + "Content-Length: 2\r\n\r\nok", "ok"},
        {"after two interim answers",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + ResponseText(200, "final"),
         "final"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Answering(c.answer);
        ResponseBuffer stream;
        Fetch(server.Url("/"), stream);
        EXPECT_EQ(Content(stream), c.body);
    }
}

TEST_P(FetchClientTest, ALargeBodyArrivesWholeInOrderInPiecesOfAtMostTheReceiveBuffer) {
    // At 3.5 MiB the body has to come in several pieces. Comparing the whole content checks the
    // order, and the sizes recorded by the stream check that no single write exceeds the receive
    // buffer.
    const std::string body = Patterned(3 * 1024 * 1024 + 512 * 1024);
    auto server = Answering(ResponseText(200, body));
    RecordingStream stream;
    Fetch(server.Url("/big"), stream);
    EXPECT_EQ(Content(stream.buffer), body);
    EXPECT_GT(stream.pieces.size(), 1u);
    for (std::size_t piece : stream.pieces) EXPECT_LE(piece, FetchReceiveBufferSize);
}

TEST_P(FetchClientTest, WritesFromTheStartOfAFilledStreamWithoutShorteningIt) {
    auto server = Answering(ResponseText(200, "NEW"));
    ResponseBuffer stream;
    // Twelve bytes are in place before the fetch. The three new ones replace "old", the other nine
    // stay, and the position ends at 3, just behind the body.
    stream.Write("old contents", 12);
    Fetch(server.Url("/"), stream);
    EXPECT_EQ(Content(stream), "NEW contents");
    EXPECT_EQ(stream.Position(), 3u);
}

TEST_P(FetchClientTest, AnAddressThatCannotBeOpenedLeavesTheStreamAsItWas) {
    const RefusedPort refusing;
    // The list covers refused connections, text that is no address, and schemes other than http.
    // None of them is an exception to the caller, and a file: address must not bring a local file
    // into the stream.
    for (const std::string& address :
         {refusing.Url("/chart"), refusing.OffLoopbackUrl("/chart"), std::string("not an address"),
          std::string("ftp://127.0.0.1/x"), std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(address);
        ResponseBuffer stream;
        stream.Write("kept", 4);
        EXPECT_NO_THROW(Fetch(address, stream));
        EXPECT_EQ(Content(stream), "kept");
    }
}

TEST_P(FetchClientTest, AConnectionCutMidBodyKeepsWhatArrived) {
    // The first answer promises 100000 bytes and sends 4000. The second announces a chunk of
    // hexadecimal 100, or 256 bytes, and sends four, so the stream holds "whol" and "part" with
    // the chunk lines already removed.
    for (const auto& [answer, arrived] :
         {std::pair{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(4000, 'a'),
                    std::string(4000, 'a')},
          std::pair{std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwhol\r\n100\r\npart"),
                    std::string("wholpart")}}) {
        // Eight characters are enough to tell the cases apart without printing 4000 letters.
        SCOPED_TRACE(arrived.substr(0, 8));
        auto server = Answering(answer);
        ResponseBuffer stream;
        EXPECT_NO_THROW(Fetch(server.Url("/"), stream));
        EXPECT_EQ(Content(stream), arrived);
    }
}

TEST_P(FetchClientTest, FollowsRedirectsOverHttpOnly) {
    // The handler needs the server's own port for absolute locations, but the port is known only
    // once the server exists. It is stored below, before the first fetch, and is atomic because
    // the handler may run on another thread. Being declared before the server, it also outlives
    // it.
    std::atomic<std::uint16_t> port = 0;
    LoopbackServer server([&port](const std::string& head, Connection& c) {
        const std::string self = std::to_string(port);
        const std::string target = RequestTarget(head);
        if (target == "/moved")
            c.Send(ResponseText(302, "moving", "Location: /target\r\n"));
        else if (target == "/absolute")
            c.Send(ResponseText(301, "moving", "Location: http://127.0.0.1:" + self + "/target\r\n"));
        else if (target == "/by-name")
            c.Send(ResponseText(307, "moving", "Location: HTTP://localhost:" + self + "/target\r\n"));
        else if (target == "/see-other")
            c.Send(ResponseText(303, "moving", "Location: /moved\r\n"));
        else if (target == "/permanent")
            c.Send(ResponseText(308, "moving", "Location: /see-other\r\n"));
        else if (target == "/to-file")
            c.Send(ResponseText(302, "moving", "Location: file:///etc/passwd\r\n"));
        else if (target == "/loop")
            c.Send(ResponseText(302, "loop", "Location: /loop\r\n"));
        else
            c.Send(ResponseText(200, "arrived"));
    });
    port = server.Port();
    // Only the last answer's body may reach the stream, so "moving" must not show up. /permanent
    // goes through /see-other and /moved to /target, which is three redirections and four
    // requests.
    for (const auto& [path, body] : {std::pair{"/moved", "arrived"}, std::pair{"/absolute", "arrived"},
                                     std::pair{"/by-name", "arrived"}, std::pair{"/permanent", "arrived"},
                                     std::pair{"/to-file", ""}}) {  // neither the file nor the refused redirection
        SCOPED_TRACE(path);
        ResponseBuffer stream;
        Fetch(server.Url(path), stream);
        EXPECT_EQ(Content(stream), body);
    }

    // The fetches above used the same server and left 11 requests there (2 + 2 + 2 + 4 + 1), so
    // the loop is counted from here.
    const std::size_t before = server.Requests().size();
    ResponseBuffer loop;
    Fetch(server.Url("/loop"), loop, FetchLimits{.MaxRedirects = 3});
    EXPECT_EQ(server.Requests().size() - before, 4u);  // the request and three redirections, then it stops
    EXPECT_EQ(Content(loop), "");
}

TEST_P(FetchClientTest, ASilentServerEndsTheCallAfterTheIdleTime) {
    LoopbackServer server([](const std::string& head, Connection& c) {
        // rfind with position 0 matches only at the start of the head, which makes it a prefix
        // test.
        if (head.rfind("GET /partial ", 0) == 0) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
        // The connection is held open for up to 20 seconds, longer than the 10 allowed below. A
        // call that returns in time was therefore ended by the client's own idle limit of one
        // second, not by the server.
        c.WaitForClose(20s);
    });
    for (const char* path : {"/silent", "/partial"}) {
        SCOPED_TRACE(path);
        ResponseBuffer stream;
        const auto start = std::chrono::steady_clock::now();
        Fetch(server.Url(path), stream, FetchLimits{.IdleTimeout = 1s});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // What came before the silence is kept. The path is made a std::string because comparing
        // two char pointers would compare addresses, not text.
        EXPECT_EQ(Content(stream), std::string(path) == "/partial" ? "first" : "");
    }
}

TEST_P(FetchClientTest, AnErrorFromTheStreamPassesOnAfterTheTransferEnds) {
    const std::string body = Patterned(3 * 1024 * 1024);
    auto server = Answering(ResponseText(200, body));
    RecordingStream stream;
    // The first piece is taken and the second refused, so the error arises in the middle of the
    // transfer. It must come out of Fetch with its type and message intact, whichever client made
    // the write.
    stream.failAt = 1;
    try {
        Fetch(server.Url("/"), stream);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "refused by the stream");
    }
    EXPECT_EQ(stream.pieces.size(), 1u);
}
