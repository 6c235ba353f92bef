// The service over HTTP on loopback: read-back of the pictures with zbar, the error answers, HEAD,
// long requests, keep-alive, many clients at once, the HTTP layer's own answers, timeouts, the
// connection limit, the stop, a listening socket handed in.
#include "chartd/formats/PngWriter.hpp"
#include "chartd/http/ChartServer.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/service/Service.hpp"

#include "Support.hpp"

#include "base/FileDescriptor.hpp"
#include "tests/chartd/Charts.hpp"
#include "tests/support/Sample.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace tilemint::chartd;
using namespace std::chrono_literals;
using chartd_test::Fetch;
using chartd_test::FormEncode;
using chartd_test::HttpConnection;

const std::string SampleTarget(tilemint::test::SampleTarget);

// Gives the tests of this suite one running server with default limits. They share its cache and
// its connections, so none of them may stop it; tests that need other options or a stop build a
// server of their own.
class ChartdServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Port 0 lets the kernel choose a free port, so that runs side by side do not collide. The
        // real number is known only after Start.
        server_ = std::make_unique<ChartServer>(ServerOptions{.Port = 0, .Threads = 4});
        server_->Start();
    }
    // Destroys the server when the suite's last test is done, rather than leaving it to the
    // destruction of statics at exit.
    static void TearDownTestSuite() { server_.reset(); }
    static std::uint16_t Port() { return server_->Port(); }
    static std::unique_ptr<ChartServer> server_;
};
std::unique_ptr<ChartServer> ChartdServer::server_;

// Waits until condition holds, at most 10 s; whether it came to hold.
template <class Condition>
bool Eventually(Condition condition) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the deadline, so one that has come to hold counts even when
    // the thread was scheduled late. It is called over and over without a sleep and should
    // therefore be cheap and free of side effects.
    while (!condition())
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::yield();
    return true;
}

// Runs through a to z again and again: Alphabet(28) ends in "zab". Lower-case letters need no
// escaping in a URL and force a QR code into byte mode, so the length given is also the number of
// data bytes in the code.
std::string Alphabet(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(char('a' + i % 26));
    return text;
}

TEST_F(ChartdServer, AnswersTheProgramsSampleRequest) {
    const auto response = Fetch(Port(), SampleTarget);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, 200);
    EXPECT_EQ(response->Header("content-type"), "image/png");
    // The body has been read by now, so this compares the length announced with the bytes that
    // really came.
    EXPECT_EQ(response->Header("content-length"), std::to_string(response->Body.size()));
    EXPECT_NE(response->Header("cache-control").find("max-age="), std::string::npos);
    const auto image = chartd_test::DecodePng(response->Body);
    ASSERT_TRUE(image);
    // Comparing with a list of one text also demands that the reader finds exactly one code in the
    // picture.
    EXPECT_EQ(chartd_test::ReadQrCodes(*image), std::vector<std::string>{"Sample Data\r\n"});
}

// Each text goes the whole way: encoded into a URL, drawn by the server, decoded from PNG and read
// by zbar. The bytes expected differ from those sent only where choe asks for another character
// set.
TEST_F(ChartdServer, EveryPictureReadsBackAsTheBytesSent) {
    struct Case {
        const char* name;
        std::string text;   // UTF-8, as the client sends it
        std::string extra;  // further parameters
        std::string size;
        std::string expected;  // the bytes in the code
    };
    // The literal is split before the last e because a hex escape takes in every hex digit that
    // follows: "\xA9e" would be one escape too large for a char. The Latin-1 and Shift_JIS
    // expectations below are split for the same reason.
    const std::string latin =
        "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
        "e";
    const std::string kanji = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // 日本語
    // The text with a NUL is built with an explicit length, since a plain literal would end at the
    // zero byte. 2953 and 1273 bytes are what the largest QR code holds at levels L and H; the
    // test of bad requests sends one byte more of each and expects a refusal.
    const Case cases[] = {
        {"plain", "Hello, world!", "", "300x300", "Hello, world!"},
        {"CR LF", "line one\r\nline two\r\n", "&chld=M", "300x300", "line one\r\nline two\r\n"},
        {"accented", latin, "&chld=Q", "300x300", latin},
        {"CJK", kanji, "&chld=H", "300x300", kanji},
        {"emoji", "\xF0\x9F\x98\x80 ok", "&chld=L|0", "300x300", "\xF0\x9F\x98\x80 ok"},
        {"digits", "01234567890123456789", "&chld=H|10", "400x300", "01234567890123456789"},
        {"upper case", "HELLO WORLD $%*+-./:", "", "200x320", "HELLO WORLD $%*+-./:"},
        {"symbols", "a+b=c & d?e#f/g%", "", "300x300", "a+b=c & d?e#f/g%"},
        {"NUL byte", std::string("a\0b", 3), "", "300x300", std::string("a\0b", 3)},
        {"Latin-1", latin, "&choe=ISO-8859-1", "300x300",
         "Cr\xE8me br\xFBl\xE9"
         "e"},
        {"Shift_JIS", kanji + "abc", "&choe=Shift_JIS&chld=M", "300x300",
         "\x93\xFA\x96\x7B\x8C\xEA"
         "abc"},
        {"largest at L", Alphabet(2953), "&chld=L", "1000x1000", Alphabet(2953)},
        {"largest at H", Alphabet(1273), "&chld=H|2", "1000x1000", Alphabet(1273)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the text is form-encoded, so that its &, =, + and % arrive as data. The further
        // parameters go in as they stand, with a bare | in some of them, which the server has to
        // accept too.
        const auto response =
            Fetch(Port(), "/chart?chs=" + c.size + "&cht=qr" + c.extra + "&chl=" + FormEncode(c.text));
        ASSERT_TRUE(response);
        // A failed ASSERT leaves the whole test, not just this case. The body is printed because
        // for an error it is the server's explanation.
        ASSERT_EQ(response->Status, 200) << response->Body;
        const auto image = chartd_test::DecodePng(response->Body);
        ASSERT_TRUE(image);
        EXPECT_EQ(chartd_test::ReadQrCodes(*image), std::vector<std::string>{c.expected});
    }
}

// Each row is one faulty request, and the answer must name what is at fault. The text is searched
// for a fragment only, so the messages can be reworded as long as they still mention the parameter
// or the limit.
TEST_F(ChartdServer, AnswersBadRequestsWithStatusAndText) {
    struct Case {
        std::string method;
        std::string target;
        int Status;
        const char* says;
    };
    // Lacks chl on purpose: sent alone it tests the missing parameter, with "&chl=" added the
    // empty one. Both count as a bad request.
    const std::string sized = "/chart?chs=300x300&cht=qr";
    // The sizes sit just past a limit where there is one. The smallest QR code is 21 modules wide,
    // so 20x20 pixels cannot hold it even with margin 0, and a margin of 100 on either side leaves
    // nothing of 200 pixels for the code. %7C is the | between level and margin.
    const Case cases[] = {
        {"GET", "/chart?chs=300x300&chl=a", 400, "cht"},
        {"GET", "/chart?chs=300x300&cht=bar&chl=a", 400, "cht"},
        {"GET", "/chart?cht=qr&chs=2000x300&chl=a", 400, "chs"},
        {"GET", "/chart?cht=qr&chs=300&chl=a", 400, "chs"},
        {"GET", sized, 400, "chl"},
        {"GET", sized + "&chl=", 400, "chl"},
        {"GET", sized + "&chl=a&chld=Z", 400, "chld"},
        {"GET", sized + "&chl=a&chld=L%7C500", 400, "chld"},
        {"GET", sized + "&chl=a&choe=EBCDIC", 400, "choe"},
        {"GET", sized + "&chl=%E6%97%A5&choe=ISO-8859-1", 400, "ISO-8859-1"},
        {"GET", sized + "&chl=%F0%9F%98%80&choe=Shift_JIS", 400, "Shift_JIS"},
        {"GET", sized + "&chl=%ZZ", 400, "%"},
        {"GET", "/chart?chs=1000x1000&cht=qr&chld=L&chl=" + Alphabet(2954), 400, "does not fit"},
        {"GET", "/chart?chs=1000x1000&cht=qr&chld=H&chl=" + Alphabet(1274), 400, "does not fit"},
        {"GET", "/chart?chs=20x20&cht=qr&chld=L%7C0&chl=a", 400, "does not fit"},
        {"GET", "/chart?chs=200x200&cht=qr&chld=L%7C100&chl=a", 400, "does not fit"},
        {"GET", "/", 404, "/chart"},
        {"GET", "/chart/?chs=300x300&cht=qr&chl=a", 404, "/chart"},
        {"GET", "/charts?chs=300x300&cht=qr&chl=a", 404, "/chart"},
        {"PATCH", SampleTarget, 405, "GET"},
        {"PUT", SampleTarget, 405, "GET"},
        {"DELETE", SampleTarget, 405, "GET"},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters, since some targets carry thousands of letters of data.
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 80));
        const auto response = Fetch(Port(), c.target, c.method);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->Status, c.Status);
        // rfind with position 0 looks at the start only, so this is a prefix test that lets a
        // charset follow the type.
        EXPECT_EQ(response->Header("content-type").rfind("text/plain", 0), 0u);
        EXPECT_NE(response->Body.find(c.says), std::string::npos) << response->Body;
        // HTTP requires a 405 to list the methods that are allowed. The list has POST in it
        // although the texts are only searched for GET.
        if (c.Status == 405) {
            EXPECT_EQ(response->Header("allow"), "GET, HEAD, POST");
        }
    }
}

TEST_F(ChartdServer, HeadGivesTheHeadersOfGetWithoutTheBody) {
    HttpConnection connection(Port());
    const auto head = connection.Request("HEAD", SampleTarget);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(head->Header("content-type"), "image/png");
    // The same connection then answers a GET: a stray body after HEAD would garble it.
    const auto get = connection.Request("GET", SampleTarget);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->Status, 200);
    // The length is compared with the bytes of the GET's body and not with its header, so a HEAD
    // that announced 0 or a guess would be caught.
    EXPECT_EQ(head->Header("content-length"), std::to_string(get->Body.size()));
}

// Sends five requests down one connection, the fourth of them faulty. An error found in the
// parameters must not cost the client its connection.
TEST_F(ChartdServer, KeepsTheConnectionAliveAcrossRequests) {
    HttpConnection connection(Port());
    for (const char* text : {"one", "two", "three"}) {
        const auto response = connection.Request("GET", "/chart?chs=120x120&cht=qr&chl=" + std::string(text));
        ASSERT_TRUE(response) << text;
        EXPECT_EQ(response->Status, 200);
        // In HTTP/1.1 a connection stays open unless one side says close, so the absence of that
        // word is what counts.
        EXPECT_NE(response->Header("connection"), "close");
    }
    // The target has no chl and is refused with 400. The good request after it shows that the
    // connection is still in step.
    const auto refused = connection.Request("GET", "/chart?chs=120x120&cht=qr");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 400);
    const auto after = connection.Request("GET", SampleTarget);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Status, 200);
}

TEST_F(ChartdServer, ReadsTheProgramsLongestRequestWhole) {
    // 2000 three-byte characters, each sent as %XX%XX%XX: 18,000 bytes of data in the query.
    std::string kanji;
    // Nine characters in the URL become three bytes of data, so 18,000 characters decode to 6000
    // bytes, the number the refusal must quote. Had the query been cut short anywhere, the count
    // would be lower.
    for (int i = 0; i < 2000; ++i) kanji += "%E6%97%A5";
    const auto tooLong = Fetch(Port(), "/chart?chs=300x300&cht=qr&chld=L&chl=" + kanji);
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->Status, 400);
    EXPECT_NE(tooLong->Body.find("6000 bytes"), std::string::npos) << tooLong->Body;

    // As long again, with the data at the very end: only a query read whole finds it.
    const std::string target = "/chart?chs=300x300&cht=qr&chld=L&pad=" + std::string(18000, 'p') + "&chl=end";
    const auto response = Fetch(Port(), target);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->Status, 200);
    const auto image = chartd_test::DecodePng(response->Body);
    ASSERT_TRUE(image);
    EXPECT_EQ(chartd_test::ReadQrCodes(*image), std::vector<std::string>{"end"});
}

// The limit is on the target, path and query together, so the prefix is subtracted from the number
// of letters. At 32,768 bytes the target is still parsed; at 32,769 it is not.
TEST_F(ChartdServer, RefusesRequestTargetsOver32KiBWith414) {
    const std::string prefix = "/chart?chs=300x300&cht=qr&chl=";
    const auto atLimit = Fetch(Port(), prefix + std::string(32 * 1024 - prefix.size(), 'a'));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->Status, 400);  // read, then found too long for a code
    // The second size, 1 MiB, is far more than the server needs to see before it refuses. The
    // client must still receive the 414 rather than a broken connection.
    for (std::size_t size : {std::size_t(32 * 1024 + 1), std::size_t(1024 * 1024)}) {
        const auto response = Fetch(Port(), prefix + std::string(size - prefix.size(), 'a'));
        ASSERT_TRUE(response) << size;
        EXPECT_EQ(response->Status, 414) << size;
        // Just over the limit the head still fits the connection buffer, so the answer is the service's own.
        if (size == 32 * 1024 + 1) {
            EXPECT_EQ(response->Header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // The server is still there afterwards.
    const auto after = Fetch(Port(), SampleTarget);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Status, 200);
}

// Covers a length announced in advance, where the refusal depends on Content-Length alone and
// falls on a GET as well, and a chunked body, where the size shows only as the chunks arrive.
TEST_F(ChartdServer, RefusesRequestBodiesOver16KiBWith413) {
    for (std::size_t size : {MaxBodyBytes + 1, std::size_t(70000)})
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(std::string(method) + " " + std::to_string(size));
            // Every case has a connection of its own, so that what is left of one oversized body
            // cannot be taken for the start of the next request.
            HttpConnection connection(Port());
            const std::string body(size, 'x');
            ASSERT_TRUE(connection.SendRaw(std::string(method) + " " + SampleTarget +
                                           " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                           "Content-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body));
            const auto response = connection.ReadResponse();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->Status, 413);
            EXPECT_EQ(response->Body, "the request body is longer than 16 KiB\n");
        }
    // A body within the limit is read, and a GET's is ignored.
    HttpConnection connection(Port());
    // The length is written out as 16384 while the body is built from MaxBodyBytes. The two must
    // stay equal, or the server would wait for missing bytes or take surplus ones for another
    // request.
    ASSERT_TRUE(connection.SendRaw("GET " + SampleTarget + " HTTP/1.1\r\nHost: t\r\nContent-Length: 16384\r\n\r\n" +
                                   std::string(MaxBodyBytes, 'x')));
    const auto response = connection.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, 200);
    // A chunked body has no length to refuse it by: running past the limit gets 413 there, and a close.
    HttpConnection chunked(Port());
    std::string request =
        "POST /chart HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Each chunk is 0x1000, that is 4096 bytes. Four of them make exactly 16,384 and are within
    // the limit; the fifth brings the total to 20,480. The closing chunk of size 0 is never sent,
    // so the server has to answer without waiting for the end of the body.
    for (int i = 0; i < 5; ++i) request += "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    ASSERT_TRUE(chunked.SendRaw(request));
    const auto refused = chunked.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 413);
    EXPECT_EQ(refused->Header("connection"), "close");
}

// All the posts go down one connection, so each good answer also shows that the body before it was
// consumed to its last byte. The picture fetched by GET is the reference for those that ask for
// the same thing.
TEST_F(ChartdServer, PostReadsTheFormBodyWholeAndKeepsTheConnection) {
    const auto get = Fetch(Port(), SampleTarget);
    ASSERT_TRUE(get);
    HttpConnection connection(Port());
    // Each line in head must bring its own CR LF; the empty line that ends the head is added here.
    // The result of SendRaw is not looked at, as a failed send shows up as a missing response,
    // which the callers check.
    const auto post = [&](const std::string& target, const std::string& head, const std::string& body) {
        connection.SendRaw("POST " + target + " HTTP/1.1\r\nHost: t\r\n" + head + "\r\n" + body);
        return connection.ReadResponse();
    };
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string body = "chs=300x300&chld=L&chl=Sample+Data%0D%0A";
    // In one piece, then sent in chunks, with the parameters split between the query and the body.
    auto whole = post("/chart?cht=qr", form + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Status, 200) << whole->Body;
    EXPECT_EQ(whole->Body, get->Body);
    std::string chunks;
    // The 40 bytes of the body become five chunks of 7 and one of 5. The last cut falls inside an
    // escape, with "%" ending one chunk and "0D%0A" starting the next, so decoding chunk by chunk
    // would go wrong.
    for (std::size_t at = 0; at < body.size(); at += 7) {
        const std::string piece = body.substr(at, 7);
        char size[8];
        // Chunk sizes are hexadecimal. A piece has at most 7 bytes, so one digit and the
        // terminator fit easily.
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunks += std::string(size) + "\r\n" + piece + "\r\n";
    }
    auto chunked = post("/chart?cht=qr", form + "Transfer-Encoding: chunked\r\n", chunks + "0\r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->Status, 200) << chunked->Body;
    EXPECT_EQ(chunked->Body, get->Body);
    // The longest body read, with the text at its very end.
    const std::string longest = "cht=qr&chs=300x300&pad=" + std::string(MaxBodyBytes - 31, 'p') + "&chl=end";
    ASSERT_EQ(longest.size(), MaxBodyBytes);
    auto last = post("/chart", form + "Content-Length: " + std::to_string(longest.size()) + "\r\n", longest);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->Status, 200) << last->Body;
    const auto image = chartd_test::DecodePng(last->Body);
    ASSERT_TRUE(image);
    EXPECT_EQ(chartd_test::ReadQrCodes(*image), std::vector<std::string>{"end"});
    // The body would be a valid form, but its type is not a form's, and the type decides before
    // any parameter is looked at.
    auto foreign = post("/chart", "Content-Type: text/plain\r\nContent-Length: 5\r\n", "chl=a");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->Status, 415);
}

// Fetches a picture once for its entity tag, then asks again with that tag over a new connection
// and expects to be told that nothing has changed.
TEST_F(ChartdServer, AnswersIfNoneMatchWithNotModified) {
    // substr(6) takes "/chart" off the sample and keeps the query from the ? on.
    const auto first = Fetch(Port(), "/chart.svg" + SampleTarget.substr(6));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Status, 200);
    EXPECT_EQ(first->Header("content-type"), "image/svg+xml");
    const std::string tag = first->Header("etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(first->Header("vary"), "");
    HttpConnection connection(Port());
    ASSERT_TRUE(connection.SendRaw("GET /chart.svg" + SampleTarget.substr(6) +
                                   " HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + tag + "\r\n\r\n"));
    const auto again = connection.ReadResponse(true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Status, 304);
    EXPECT_EQ(again->Header("etag"), tag);
    // No body followed the 304: the connection answers the next request cleanly.
    const auto after = connection.Request("GET", SampleTarget);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Status, 200);
}

// Each row is a raw request, sent byte for byte so that malformed ones reach the server as
// written. Where the end of the request is in doubt or a limit is passed the server must close;
// otherwise it must go on serving the same connection.
TEST_F(ChartdServer, AnswersTheWayHttpOneOneAsksOfAServer) {
    struct Case {
        const char* name;
        std::string request;
        int Status;
        bool closes;  // the answer says Connection: close, and the server closes
    };
    const std::string get = "GET " + SampleTarget + " HTTP/1.1\r\nHost: t\r\n";
    // Makes count header lines with distinct names. The head they are added to already has a Host,
    // so fields(99) gives 100 fields, the most that are accepted, and fields(100) gives 101.
    auto fields = [](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i) lines += "X-Field-" + std::to_string(i) + ": v\r\n";
        return lines;
    };
    auto withTarget = [](std::string target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; };
    // The absolute forms name an address with a fixed port or none, whatever port the server
    // really has: only the path and query matter, and a missing path counts as "/", hence 404. An
    // overlong request line gets 414, while overlong or too many fields get 431, so the server
    // must know which part of the head it was reading when the limit was passed.
    const Case cases[] = {
        {"absolute form", withTarget("http://127.0.0.1:24278" + SampleTarget), 200, false},
        {"absolute form, no path", withTarget("HTTP://127.0.0.1?chs=300x300&cht=qr&chl=a"), 404, false},
        {"HTTP/1.0 needs no Host", "GET " + SampleTarget + " HTTP/1.0\r\n\r\n", 200, true},
        {"HTTP/1.1 without Host", "GET " + SampleTarget + " HTTP/1.1\r\n\r\n", 400, true},
        {"two Host fields", get + "Host: u\r\n\r\n", 400, true},
        {"gzip transfer coding", get + "Transfer-Encoding: gzip\r\n\r\n", 501, true},
        {"gzip, then chunked", get + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, true},
        {"chunked body", get + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, false},
        {"NUL in the target", withTarget(std::string("/chart?chs=300x300&cht=qr&chl=a\0b", 34)), 400, true},
        {"control byte in the target", withTarget("/chart?chs=300x300&cht=qr&chl=a\x01"), 400, true},
        {"DEL in the target", withTarget("/chart?chs=300x300&cht=qr&chl=a\x7f"), 400, true},
        {"100 fields", get + fields(99) + "\r\n", 200, false},
        {"101 fields", get + fields(100) + "\r\n", 431, true},
        {"659 fields", get + fields(658) + "\r\n", 431, true},
        {"one field over the head limit", get + "X-Big: " + std::string(48 * 1024, 'b') + "\r\n\r\n", 431, true},
        {"request line over the head limit", withTarget("/chart?chl=" + std::string(60 * 1024, 'a')), 414, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(Port());
        ASSERT_TRUE(connection.SendRaw(c.request));
        const auto response = connection.ReadResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->Status, c.Status) << response->Body;
        // The date is expected on every answer here, the early refusals included.
        EXPECT_FALSE(response->Header("date").empty());
        if (c.closes) {
            EXPECT_EQ(response->Header("connection"), "close");
            EXPECT_TRUE(connection.ClosedByPeerWithin(5.0));
        } else {
            EXPECT_EQ(response->Header("connection"), "");
            // For the row with the chunked body this also shows that the body was read off the
            // connection, although a GET makes no use of it.
            const auto next = connection.Request("GET", SampleTarget);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->Status, 200);
        }
    }
}

TEST_F(ChartdServer, ManyClientsAtOnceAllGetTheirOwnPicture) {
    constexpr int Clients = 64;
    constexpr int RequestsEach = 8;
    auto requestFor = [](int client) {
        ChartRequest request;
        request.Width = 200 + client;
        request.Height = 200;
        request.Level = EcLevel(client % 4);
        request.Data = "client " + std::to_string(client);
        return request;
    };
    const char letters[] = "LMQH";
    std::vector<std::string> expected;
    for (int client = 0; client < Clients; ++client) {
        const auto png = WritePng(chartd_test::ChartOf(requestFor(client)));
        expected.emplace_back(png.begin(), png.end());
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int client = 0; client < Clients; ++client)
        threads.emplace_back([&, client] {
            const ChartRequest request = requestFor(client);
            const std::string target = "/chart?cht=qr&chs=" + std::to_string(request.Width) +
                                       "x200&chld=" + letters[client % 4] + "&chl=" + FormEncode(request.Data);
            HttpConnection connection(Port());
            for (int i = 0; i < RequestsEach; ++i) {
                const auto response = connection.Request("GET", target);
                if (response && response->Status == 200 && response->Body == expected[std::size_t(client)]) ++good;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), Clients * RequestsEach);
    const auto image = chartd_test::DecodePng(expected[63]);
    ASSERT_TRUE(image);
    EXPECT_EQ(chartd_test::ReadQrCodes(*image), std::vector<std::string>{"client 63"});
}

TEST(ChartdServerLifetime, DropsSilentClientsAndHeadsNotDoneInTime) {
    // Each limit far from the other, so that only the one under test can end the connection.
    ChartServer quiet(ServerOptions{.Port = 0, .Threads = 1, .IdleTimeoutSeconds = 1, .HeadTimeout = 60s});
    ChartServer strict(ServerOptions{.Port = 0, .Threads = 1, .IdleTimeoutSeconds = 60, .HeadTimeout = 1s});
    quiet.Start();
    strict.Start();
    HttpConnection silent(quiet.Port());
    // A byte every 100 ms keeps the connection from ever being idle; only the head's deadline ends it,
    // whether the bytes trickle in the head or, after a head that came whole, in the body.
    const std::string head =
        "GET /chart?chs=300x300&cht=qr&chl=a HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(100, 'p');
    const std::string post =
        "POST /chart HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 100\r\n\r\n";
    const std::string body = "cht=qr&chs=300x300&chl=" + std::string(77, 'a');
    for (const auto& [whole, trickled] : {std::pair{std::string(), head}, std::pair{post, body}}) {
        HttpConnection slow(strict.Port());
        ASSERT_TRUE(whole.empty() || slow.SendRaw(whole));
        bool closed = false;
        for (std::size_t i = 0; i < trickled.size() && !closed; ++i) {
            ASSERT_TRUE(slow.SendRaw(trickled.substr(i, 1)));
            closed = slow.ClosedByPeerWithin(0.1);
        }
        EXPECT_TRUE(closed) << (whole.empty() ? "a trickled head" : "a trickled body");
    }
    EXPECT_TRUE(silent.ClosedByPeerWithin(5.0));
    for (const ChartServer* server : {&quiet, &strict}) {
        const auto fresh = Fetch(server->Port(), SampleTarget);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->Status, 200);
    }
}

TEST(ChartdServerLifetime, StartFailsClearlyWhenThePortIsTaken) {
    ChartServer first(ServerOptions{.Port = 0, .Threads = 1});
    first.Start();
    // Takes the port the kernel gave the first server, so the clash is certain on any machine.
    ChartServer second(ServerOptions{.Port = first.Port(), .Threads = 1, .LogErrors = false});
    try {
        second.Start();
        ADD_FAILURE() << "two servers on port " << first.Port();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("in use"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(second.Running());
    first.Stop();
    EXPECT_FALSE(first.Running());
    // Port goes back to 0 after a stop. Whoever needs the number afterwards has to copy it before,
    // as the stop and backlog tests do.
    EXPECT_EQ(first.Port(), 0);
}

// True when a connection to 127.0.0.1:port is refused (nothing listens), false when it is taken in.
bool ConnectionRefused(std::uint16_t port) {
    const tilemint::base::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno means something only when connect has failed, hence the order of the two tests. A
    // failure for another reason, such as a lack of descriptors, is not taken for a refusal and
    // gives false.
    return ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
}

// Fills a server of three places with connections whose waits begin in a known order, slow, idle,
// fresh, and then lets two more arrive. Each newcomer must push out the one that has waited
// longest, whether it waits for the rest of a head or for a next request.
TEST(ChartdServerLimits, ANewcomerDisplacesTheConnectionWaitingLongest) {
    // With three connection threads each connection is on a loop of its own, so the longest wait is
    // chosen across the loops.
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        ChartServer server(ServerOptions{.Port = 0, .Threads = threads, .ConnectionLimit = 3});
        server.Start();
        HttpConnection slow(server.Port());  // has waited longest, for the rest of its head
        // Stops in the middle of the word Host. A half-sent request is still a waiting connection
        // and enjoys no protection from the limit.
        ASSERT_TRUE(slow.SendRaw("GET /chart?chs=300x300&cht=qr&chl=a HTTP/1.1\r\nHo"));
        // Its wait starts when its own loop takes it in, which a busy machine can put off past idle's
        // whole request.
        ASSERT_TRUE(Eventually([&] { return server.WaitingConnections() == 1; }));
        HttpConnection idle(server.Port());  // then waits for its next request
        ASSERT_TRUE(idle.Request("GET", SampleTarget));
        // The server counts idle's wait from when it sees its write done, which can come after the client
        // has the answer; fresh must arrive after that, and be taken in before first.
        ASSERT_TRUE(Eventually([&] { return server.WaitingConnections() == 2; }));
        // Sends nothing yet, but counts as waiting from the moment it is taken in.
        HttpConnection fresh(server.Port());
        ASSERT_TRUE(Eventually([&] { return server.WaitingConnections() == 3; }));

        // The fourth connection where three are allowed. It must be served and slow must go; idle
        // and fresh stay.
        HttpConnection first(server.Port());
        const auto answered = first.Request("GET", SampleTarget);
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->Status, 200);
        EXPECT_TRUE(slow.ClosedByPeerWithin(5.0));

        // Merely connecting is enough to displace the next in line, which is now idle. That fresh
        // then still gets an answer shows that no more than the needed places were cleared.
        HttpConnection second(server.Port());
        EXPECT_TRUE(idle.ClosedByPeerWithin(5.0));
        const auto stillServed = fresh.Request("GET", SampleTarget);
        ASSERT_TRUE(stillServed);
        EXPECT_EQ(stillServed->Status, 200);
    }
}

// A client that sends its requests at once and never reads an answer, with a receive buffer as small
// as the system allows, so that the server's sending stalls after a few kilobytes.
class NonReader {
public:
    NonReader(std::uint16_t port, const std::string& requests) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = 1024;
        EXPECT_EQ(::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(fd_.Get(), requests.data(), requests.size(), MSG_NOSIGNAL), ssize_t(requests.size()));
    }
    // True when the server ends the connection within `seconds`. The answers stay unread, so only
    // the end shows: a reset, or a close that reached this side.
    bool EndedWithin(double seconds) {
        pollfd ended{fd_.Get(), POLLRDHUP, 0};
        return ::poll(&ended, 1, int(seconds * 1000)) == 1 && (ended.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    tilemint::base::FileDescriptor fd_;
};

// Requests for large SVG pictures, one after another on one connection.
std::string Pipeline(int requests, std::size_t textBytes) {
    const std::string one =
        "GET /chart.svg?chs=1000x1000&cht=qr&chl=" + Alphabet(textBytes) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    std::string all;
    for (int i = 0; i < requests; ++i) all += one;
    return all;
}

TEST(ChartdServerLimits, ClientsThatDoNotReadAreDisplacedLikeIdleOnes) {
    constexpr unsigned Limit = 4;
    ChartServer server(ServerOptions{.Port = 0, .Threads = 2, .ConnectionLimit = Limit, .SendStallTimeout = 60s});
    server.Start();
    const std::string pipeline = Pipeline(32, 1000);  // 32 answers of about 48 KB each
    std::vector<std::unique_ptr<NonReader>> readers;
    std::size_t oldest = 0;  // the first of readers the server still holds
    // Fills the limit with clients that stall one after another. A connection displaced a moment ago
    // may still count towards the limit, and a newcomer then displaces the next one stalled longest.
    const auto fill = [&] {
        while (readers.size() - oldest < Limit) {
            readers.push_back(std::make_unique<NonReader>(server.Port(), pipeline));
            const bool stalls = Eventually([&] {
                if (readers[oldest]->EndedWithin(0)) ++oldest;
                return server.StalledConnections() == readers.size() - oldest;
            });
            if (!stalls) return false;
        }
        return true;
    };
    ASSERT_TRUE(fill());
    // A newcomer at the limit displaces the one stalled longest, however many come; a client that
    // reads is answered every time.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        if (round % 2 == 1) {
            const auto answer = Fetch(server.Port(), SampleTarget);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->Status, 200);
        } else {
            readers.push_back(std::make_unique<NonReader>(server.Port(), pipeline));
        }
        EXPECT_TRUE(readers[oldest]->EndedWithin(5.0)) << "client " << oldest;
        ++oldest;
        // Only the non-readers are left, all stalled: the reader's connection is gone.
        ASSERT_TRUE(Eventually([&] {
            return server.StalledConnections() == readers.size() - oldest &&
                   server.WaitingConnections() == readers.size() - oldest;
        }));
        ASSERT_TRUE(fill());
    }
    for (std::size_t i = oldest; i < readers.size(); ++i) EXPECT_FALSE(readers[i]->EndedWithin(0)) << "client " << i;
}

TEST(ChartdServerLimits, AClientThatTakesNoneOfItsAnswerIsCutOff) {
    // Each other limit far from it, so that only the stall ends the connection.
    ChartServer server(
        ServerOptions{.Port = 0, .Threads = 1, .IdleTimeoutSeconds = 60, .HeadTimeout = 60s, .SendStallTimeout = 1s});
    server.Start();
    // One answer of about 140 KB, more than the kernel holds unsent for it, its request read whole: with
    // nothing left unread, the close is a reset only when the server makes it one.
    NonReader stalled(server.Port(), Pipeline(1, 2900));
    EXPECT_TRUE(stalled.EndedWithin(10.0));
    const auto fresh = Fetch(server.Port(), SampleTarget);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->Status, 200);
}

TEST(ChartdServerLimits, AQuickAnswerDoesNotWaitBehindLargePictures) {
    ChartServer server(ServerOptions{.Port = 0, .Threads = 1});
    server.Start();
    const std::string big = "/chart?chs=999x999&cht=qr&chld=H&chl=";
    const std::string kept = big + Alphabet(1000);
    // Draws the large picture once so that the server has it in its cache. It must come before the
    // flood below, or the later request for it would itself have to wait for a drawing.
    ASSERT_EQ(Fetch(server.Port(), kept)->Status, 200);
    // Each text differs, so that each of these is drawn in turn: together some tens of milliseconds.
    std::vector<std::unique_ptr<HttpConnection>> large;
    for (int i = 0; i < 20; ++i) {
        large.push_back(std::make_unique<HttpConnection>(server.Port()));
        ASSERT_TRUE(
            large.back()->SendRaw("GET " + big + std::to_string(i) + Alphabet(999) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    // A small picture, and a large one already kept, are answered meanwhile, before the last is drawn.
    for (const std::string& target : {SampleTarget, kept}) {
        const auto quick = Fetch(server.Port(), target);
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->Status, 200);
    }
    // Had the two quick requests queued behind the large ones, the last large answer would be
    // there by now. The check depends on twenty drawings taking longer than two quick answers.
    EXPECT_FALSE(large.back()->ReadableNow());
    for (auto& connection : large) {
        const auto response = connection->ReadResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->Status, 200);
    }
}

TEST(ChartdServerStop, AnswersEveryRequestReceivedAndRefusesNewClients) {
    struct Case {
        std::chrono::milliseconds grace;
        bool unavailable;  // whether requests still rendering at the end of the grace get 503
    };
    // Large GIFs, the slowest pictures to draw (milliseconds each), so that the stop lasts long enough to be
    // seen refusing new clients, and some are still drawing when a grace of 0 ends.
    const std::string big = "/chart?chs=999x999&cht=qr&chld=H&chof=gif&chl=" + Alphabet(1000);
    for (const Case c : {Case{5000ms, false}, Case{0ms, true}}) {
        SCOPED_TRACE(c.grace.count());
        // No cache: every one of the identical large requests is drawn, so some are still drawing at the stop.
        const Service uncached({.CacheBytes = 0});
        ChartServer server(uncached, {.Port = 0, .Threads = 1});
        server.Start();
        const std::uint16_t port = server.Port();
        constexpr int Clients = 12;
        std::vector<std::unique_ptr<HttpConnection>> clients;
        for (int i = 0; i < Clients; ++i) {
            clients.push_back(std::make_unique<HttpConnection>(port));
            ASSERT_TRUE(clients.back()->Request("GET", SampleTarget));  // taken in, and kept alive
        }
        HttpConnection idle(port);
        ASSERT_TRUE(idle.Request("GET", SampleTarget));
        for (auto& client : clients) ASSERT_TRUE(client->SendRaw("GET " + big + " HTTP/1.1\r\nHost: t\r\n\r\n"));

        std::atomic<bool> stopped{false};
        std::jthread stopper([&] {
            server.Stop(c.grace);
            stopped = true;
        });
        bool refused = false;
        while (!refused && !stopped) {
            refused = ConnectionRefused(port);
            std::this_thread::sleep_for(1ms);
        }
        int pictures = 0, unavailable = 0;
        std::string lastConnection;  // answered last, well after the stop began
        for (auto& client : clients) {
            const auto response = client->ReadResponse();
            ASSERT_TRUE(response);
            lastConnection = response->Header("connection");
            pictures += response->Status == 200;
            unavailable += response->Status == 503;
            EXPECT_TRUE(client->ClosedByPeerWithin(5.0));
        }
        EXPECT_EQ(lastConnection, "close");
        EXPECT_TRUE(idle.ClosedByPeerWithin(5.0));
        stopper.join();
        EXPECT_EQ(pictures + unavailable, Clients);
        EXPECT_EQ(unavailable > 0, c.unavailable);
        if (!c.unavailable) {
            EXPECT_TRUE(refused) << "a new client was taken in while the stop was under way";
        }
    }
}

// Requests that arrive as a stop with no grace begins are each answered, 200 or 503, though the loop may
// have read one from the kernel and not yet handled it when the grace ends; none is closed unanswered.
// Only a reset is allowed, for a request the kernel had not yet put where the service could see it.
TEST(ChartdServerStop, RequestsArrivingAsTheGraceEndsAreAnswered) {
    constexpr int Clients = 48;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const Service uncached({.CacheBytes = 0});
        ChartServer server(uncached, {.Port = 0, .Threads = 1});
        server.Start();
        std::vector<std::unique_ptr<HttpConnection>> clients;
        for (int i = 0; i < Clients; ++i) {
            clients.push_back(std::make_unique<HttpConnection>(server.Port()));
            ASSERT_TRUE(clients.back()->Request("GET", SampleTarget));  // kept alive, idle
        }
        for (auto& client : clients)
            ASSERT_TRUE(client->SendRaw("GET " + std::string(SampleTarget) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        server.Stop(0ms);
        for (auto& client : clients) {
            if (const auto response = client->ReadResponseUnlessReset()) {
                EXPECT_TRUE(response->Status == 200 || response->Status == 503) << response->Status;
            }
        }
    }
}

// A client taken in just as a stop (an idle exit, say) begins, which has not sent its request yet, still
// gets its answer within the grace; one idle after a request is closed at once.
TEST(ChartdServerStop, AClientTakenInJustBeforeTheStopIsAnswered) {
    ChartServer server(ServerOptions{.Port = 0, .Threads = 1});
    server.Start();
    HttpConnection served(server.Port());
    ASSERT_TRUE(served.Request("GET", SampleTarget));
    HttpConnection fresh(server.Port());
    ASSERT_TRUE(Eventually([&] { return server.WaitingConnections() == 2; }));  // both taken in, both idle
    std::jthread stopper([&] { server.Stop(5000ms); });
    EXPECT_TRUE(served.ClosedByPeerWithin(5.0));
    ASSERT_TRUE(fresh.SendRaw(std::string("GET ") + SampleTarget + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto response = fresh.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, 200);
}

// A listening socket on 127.0.0.1 and a free port, as systemd would hand one over.
tilemint::base::FileDescriptor ListeningSocket() {
    tilemint::base::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The braces zero the address, and a port of 0 asks the kernel for a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Evaluated from left to right, so bind and listen are not tried on a socket that could not be
    // made. A failure is recorded but does not stop the caller, which gets the descriptor in any
    // case.
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 16) != 0)
        ADD_FAILURE() << "cannot make a listening socket";
    return fd;
}

// Plays a handover between two servers on one listening socket: serve, report the idle time, stop,
// let a client connect while nobody accepts, and start a second server on the copy.
TEST(ChartdServerLifetime, ServesAPassedSocketAndLeavesItsBacklogToTheNextServer) {
    tilemint::base::FileDescriptor passed = ListeningSocket();
    // dup gives a second descriptor for the same socket. The kernel keeps the socket and its
    // backlog until the last descriptor is closed, so the first server can close its own without
    // turning clients away.
    tilemint::base::FileDescriptor kept(::dup(passed.Get()));  // the copy systemd keeps
    ChartServer server(ServerOptions{.Threads = 2, .ListenSocket = std::move(passed)});
    server.Start();
    const std::uint16_t port = server.Port();
    // No port was set in the options. The number must come from the socket passed in and not from
    // the default.
    ASSERT_NE(port, DefaultPort);
    EXPECT_EQ(server.BaseUrl(), "http://127.0.0.1:" + std::to_string(port));
    const auto answer = Fetch(port, SampleTarget);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 200);

    {
        HttpConnection open(port);
        ASSERT_TRUE(open.Request("GET", SampleTarget));
        // Exactly zero: not a short time since the last request.
        EXPECT_EQ(server.IdleFor(), std::chrono::steady_clock::duration::zero()) << "idle with a connection open";
    }
    // Once the server has seen the close, the idle time runs.
    ASSERT_TRUE(Eventually([&] { return server.IdleFor() != std::chrono::steady_clock::duration::zero(); }));
    // Two readings are compared, since one value other than zero would not show that the time goes
    // on running.
    const auto idle = server.IdleFor();
    EXPECT_TRUE(Eventually([&] { return server.IdleFor() > idle; }));
    server.Stop();

    // A client arriving between two servers waits in the backlog of the copy and is answered by the next.
    HttpConnection waiting(port);
    ASSERT_TRUE(waiting.SendRaw("GET " + SampleTarget + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The descriptor was moved into the first server and given up at its stop, so that server
    // cannot start again.
    EXPECT_THROW(server.Start(), std::logic_error) << "the socket passed in is gone";
    ChartServer next(ServerOptions{.Threads = 1, .ListenSocket = std::move(kept)});
    next.Start();
    const auto late = waiting.ReadResponse();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->Status, 200);
}

}  // namespace
