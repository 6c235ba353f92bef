#include "chart/Chart.hpp"
#include "platform/Errors.hpp"
#include "platform/ResponseBuffer.hpp"

#include "LoopbackServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace tilemint;
using tilemint::test::Connection;
using tilemint::test::HttpResponse;
using tilemint::test::LoopbackServer;
using namespace std::chrono_literals;

namespace {

std::string Content(const ResponseBuffer& b) {
    return std::string(b.Bytes().begin(), b.Bytes().end());
}

// Serves the same answer to every request.
LoopbackServer Answering(std::string response) {
    return LoopbackServer([response](const std::string&, Connection& c) { c.Send(response); });
}

// A stream that records the size of every piece written, and can refuse the n-th one.
class RecordingStream : public Stream {
public:
    std::uint64_t Size() const noexcept override { return buffer.Size(); }
    std::uint64_t Position() const noexcept override { return buffer.Position(); }
    void SetPosition(std::uint64_t p) override { buffer.SetPosition(p); }
    void Write(const void* data, std::size_t count) override {
        if (pieces.size() == failAt) throw Error("refused by the stream");
        pieces.push_back(count);
        buffer.Write(data, count);
    }

    ResponseBuffer buffer;
    std::vector<std::size_t> pieces;
    std::size_t failAt = SIZE_MAX;
};

std::string Patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
    return s;
}

}  // namespace

TEST(FetchUrlTest, SendsAPlainGetWithNoHeadersOfItsOwn) {
    LoopbackServer server([](const std::string&, Connection& c) { c.Send(HttpResponse(200, "ok")); });
    ResponseBuffer stream;
    FetchQrCode(300, 300, 0, u"Sample Data\r\n", stream, server.Url());
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0],
              "GET /chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.Port()) +
                  "\r\n"
                  "Accept: */*\r\n\r\n");
    EXPECT_EQ(Content(stream), "ok");
}

TEST(FetchUrlTest, EveryCallReachesTheServer) {
    LoopbackServer server([](const std::string&, Connection& c) {
        c.Send(HttpResponse(200, "x", "Cache-Control: public, max-age=604800\r\n"));
    });
    for (int i = 0; i < 3; ++i) {
        ResponseBuffer stream;
        FetchUrl(server.Url("/same"), stream);
        EXPECT_EQ(Content(stream), "x");
    }
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(FetchUrlTest, KeepsTheBodyWhateverTheStatus) {
    for (const auto& [status, body] :
         {std::pair{200, std::string("\x89PNG body")}, std::pair{404, std::string("<html>404</html>")},
          std::pair{500, std::string("Internal error")}, std::pair{200, std::string()}}) {
        SCOPED_TRACE(status);
        auto server = Answering(HttpResponse(status, body));
        ResponseBuffer stream;
        FetchUrl(server.Url("/chart"), stream);
        EXPECT_EQ(Content(stream), body);
    }
}

TEST(FetchUrlTest, ALargeBodyArrivesWholeInOrderInPiecesOfAtMostTheReceiveBuffer) {
    const std::string body = Patterned(3 * 1024 * 1024 + 512 * 1024);
    auto server = Answering(HttpResponse(200, body));
    RecordingStream stream;
    FetchUrl(server.Url("/big"), stream);
    EXPECT_EQ(Content(stream.buffer), body);
    EXPECT_GT(stream.pieces.size(), 1u);
    for (std::size_t piece : stream.pieces) EXPECT_LE(piece, FetchReceiveBufferSize);
}

TEST(FetchUrlTest, WritesFromTheStartOfAFilledStreamWithoutShorteningIt) {
    auto server = Answering(HttpResponse(200, "NEW"));
    ResponseBuffer stream;
    stream.Write("old contents", 12);
    FetchUrl(server.Url("/"), stream);
    EXPECT_EQ(Content(stream), "NEW contents");
    EXPECT_EQ(stream.Position(), 3u);
}

TEST(FetchUrlTest, AnAddressThatCannotBeOpenedLeavesTheStreamAsItWas) {
    std::string refused;
    {
        LoopbackServer closed([](const std::string&, Connection&) {});
        refused = closed.Url("/chart");
    }  // nothing listens on that port any more
    for (const std::string& address :
         {refused, std::string("http://tilemint-test.invalid/chart"), std::string("not an address"),
          std::string("ftp://127.0.0.1/x"), std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(address);
        ResponseBuffer stream;
        stream.Write("kept", 4);
        EXPECT_NO_THROW(FetchUrl(address, stream));
        EXPECT_EQ(Content(stream), "kept");
    }
}

TEST(FetchUrlTest, AConnectionCutMidBodyKeepsWhatArrived) {
    LoopbackServer server([](const std::string&, Connection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(4000, 'a'));
    });
    ResponseBuffer stream;
    EXPECT_NO_THROW(FetchUrl(server.Url("/"), stream));
    EXPECT_EQ(Content(stream), std::string(4000, 'a'));
}

TEST(FetchUrlTest, FollowsRedirectsOverHttpOnly) {
    LoopbackServer server([](const std::string& head, Connection& c) {
        if (head.rfind("GET /moved ", 0) == 0)
            c.Send(HttpResponse(302, "moving", "Location: /target\r\n"));
        else if (head.rfind("GET /to-file ", 0) == 0)
            c.Send(HttpResponse(302, "moving", "Location: file:///etc/passwd\r\n"));
        else if (head.rfind("GET /loop ", 0) == 0)
            c.Send(HttpResponse(302, "loop", "Location: /loop\r\n"));
        else
            c.Send(HttpResponse(200, "arrived"));
    });
    ResponseBuffer followed;
    FetchUrl(server.Url("/moved"), followed);
    EXPECT_EQ(Content(followed), "arrived");

    ResponseBuffer toFile;
    FetchUrl(server.Url("/to-file"), toFile);
    EXPECT_EQ(Content(toFile), "");  // neither the file nor the body of the refused redirection

    const std::size_t before = server.Requests().size();
    ResponseBuffer loop;
    FetchUrl(server.Url("/loop"), loop, FetchLimits{.MaxRedirects = 3});
    EXPECT_EQ(server.Requests().size() - before, 4u);  // the request and three redirections, then it stops
    EXPECT_EQ(Content(loop), "");
}

TEST(FetchUrlTest, ASilentServerEndsTheCallAfterTheIdleTime) {
    LoopbackServer server([](const std::string& head, Connection& c) {
        if (head.rfind("GET /partial ", 0) == 0) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
        c.WaitForClose(20s);
    });
    for (const char* path : {"/silent", "/partial"}) {
        SCOPED_TRACE(path);
        ResponseBuffer stream;
        const auto start = std::chrono::steady_clock::now();
        FetchUrl(server.Url(path), stream, FetchLimits{.IdleTimeout = 1s});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(Content(stream), std::string(path) == "/partial" ? "first" : "");
    }
}

TEST(FetchUrlTest, AnErrorFromTheStreamPassesOnAfterTheTransferEnds) {
    const std::string body = Patterned(3 * 1024 * 1024);
    auto server = Answering(HttpResponse(200, body));
    RecordingStream stream;
    stream.failAt = 1;
    try {
        FetchUrl(server.Url("/"), stream);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "refused by the stream");
    }
    EXPECT_EQ(stream.pieces.size(), 1u);
}
