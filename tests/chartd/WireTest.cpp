// The transport against hostile bytes: each case is sent byte for byte to a server on loopback, and
// every answer is read back with its framing until the server closes the connection.
#include "WireClient.hpp"

#include "chartd/http/ChartServer.hpp"
#include "chartd/http/RequestParser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using chartd_test::WireAnswer;

const std::string Sample = "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data";
const std::string Form = "application/x-www-form-urlencoded";
const std::string SampleForm = "chs=300x300&cht=qr&chld=L&chl=Sample+Data";

std::string Chunked(const std::string& head, const std::string& chunks) {
    return head + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

struct WireCase {
    const char* Name;
    // Sent in turn; before each part after the first, one answer (interim or final) is read.
    std::vector<std::string> Parts;
    // The statuses of every answer, interim ones included, in order. Unless the last one closes the
    // connection, a request for /healthz follows the parts and is answered 200, last.
    std::vector<int> Statuses;
    // Header lines the first final answer must have ("name: value", name in lower case), or must not
    // have ("!name").
    std::vector<std::string> Headers = {};
};

class ChartdWire : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Start();
        const auto tagged = chartd_test::Exchange(
            server_.Port(), {"GET " + Sample + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
        ASSERT_FALSE(tagged.empty());
        tag_ = tagged.front().Header("etag");
        ASSERT_FALSE(tag_.empty());
    }

    std::uint16_t Port() const { return server_.Port(); }
    const std::string& Tag() const { return tag_; }

private:
    tilemint::chartd::ChartServer server_{{.Port = 0, .Threads = 2, .IdleTimeoutSeconds = 10}};
    std::string tag_;
};

TEST_F(ChartdWire, EachCaseIsAnsweredAndFramedAndClosedAsHttpWants) {
    using tilemint::chartd::MaxChunkFramingBytes;
    const std::string post = "POST /chart HTTP/1.1\r\nHost: x\r\nContent-Type: " + Form + "\r\n";
    const std::string longForm = "chs=50x50&cht=qr&chl=" + std::string(16 * 1024, 'a');
    const std::string hidden = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    // Well formed but for their length: unbounded, each would be read and answered 200.
    const std::string over(MaxChunkFramingBytes, '0');
    const std::string formChunk = "29\r\n" + SampleForm + "\r\n";
    const std::string secret =
        "/chart?chs=100x100&cht=qr&chof=validate&chl=otpauth%3A%2F%2Ftotp%2FMe%3Fsecret%3DJBSWY3DPEHPK3PXP";
    const std::string tag = Tag();

    const WireCase cases[] = {
        // 1: smuggling. Only a lone "chunked" frames a body; anything else would leave the body to be
        // read as the next request.
        {"chunked twice in one field",
         {"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" +
          std::to_string(hidden.size()) + "\r\n" + hidden + "\r\n0\r\n\r\n"},
         {501}},
        {"chunked on two lines",
         {"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
          "\r\n" +
          hidden},
         {400}},
        {"a coding before chunked", {Chunked(post + "Transfer-Encoding: gzip\r\n", "0\r\n\r\n") + hidden}, {501}},
        {"an empty Transfer-Encoding", {post + "Transfer-Encoding:\r\n\r\n" + hidden}, {501}},
        {"chunked and Content-Length",
         {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
         {400}},
        // 2: the chunk line, its extensions and the trailer are bounded.
        {"a chunk-size line over the bound", {Chunked(post, over + formChunk + "0\r\n\r\n")}, {400}},
        {"a chunk extension over the bound",
         {Chunked(post, "29;e=" + over + formChunk.substr(2) + "0\r\n\r\n")},
         {400}},
        {"a trailer over the bound", {Chunked(post, formChunk + "0\r\nX-T: " + over + "\r\n\r\n")}, {400}},
        {"framing just within the bound",
         {Chunked(post, "29;e=" + std::string(MaxChunkFramingBytes - 12, 'a') + "\r\n" + SampleForm + "\r\n0\r\n\r\n")},
         {200, 200}},
        // 3: Expect: 100-continue is answered before the body is sent.
        {"100-continue",
         {post + "Content-Length: " + std::to_string(SampleForm.size()) + "\r\nExpect: 100-continue\r\n\r\n",
          SampleForm},
         {100, 200, 200}},
        {"100-continue on a head already refused",
         {"POST /chart HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nExpect: 100-continue\r\n\r\n", "0\r\n\r\n"},
         {501}},
        // 4: empty lines before a request line are skipped.
        {"empty lines first", {"\r\n\n\r\nGET " + Sample + " HTTP/1.1\r\nHost: x\r\n\r\n"}, {200, 200}},
        {"an empty line after a body",
         {post + "Content-Length: " + std::to_string(SampleForm.size()) + "\r\n\r\n" + SampleForm + "\r\n"},
         {200, 200}},
        {"empty lines between pipelined requests",
         {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n\r", "\n"},
         {200, 200, 200}},
        // 5: an HTTP/1.0 request with a Transfer-Encoding closes after its answer.
        {"HTTP/1.0 chunked",
         {Chunked("POST /chart HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: " + Form + "\r\n",
                  "29\r\n" + SampleForm + "\r\n0\r\n\r\n") +
          "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
         {200},
         {"connection: close"}},
        // 7: trailer fields stay out of the header section.
        {"the form type in the trailer",
         {Chunked("POST /chart HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n",
                  "29\r\n" + SampleForm + "\r\n0\r\nContent-Type: " + Form + "\r\n\r\n")},
         {415, 200}},
        {"a trailer after a good chunked form",
         {Chunked(post, "29\r\n" + SampleForm + "\r\n0\r\nHost: y\r\nX-Trailer: 1\r\n\r\n")},
         {200, 200}},
        // 8: Host must be a host name and port.
        {"Host: a b", {"GET " + Sample + " HTTP/1.1\r\nHost: a b\r\n\r\n"}, {400}},
        {"a folded Host", {"GET " + Sample + " HTTP/1.1\r\nHost: a\r\n b\r\n\r\n"}, {400}},
        {"Host with a port and an IPv6 literal", {"GET /healthz HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"}, {200, 200}},
        // 9: a chunked body past the limit, or broken, gets an answer before the close.
        {"a chunked body over the limit",
         {Chunked(post, "4000\r\n" + std::string(0x4000, 'a') + "\r\n1\r\na\r\n0\r\n\r\n")},
         {413}},
        {"a broken chunk size", {Chunked(post, "zz\r\nabc\r\n0\r\n\r\n")}, {400}},
        {"a chunk without its CRLF", {Chunked(post, "3\r\nabcX\r\n0\r\n\r\n")}, {400}},
        // 10: If-None-Match on several lines is one list.
        {"the matching tag on the first of two lines",
         {"GET " + Sample + " HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag + "\r\nIf-None-Match: \"other\"\r\n\r\n"},
         {304, 200},
         {"etag: " + tag}},
        // If-Match is read too, on several lines one list, and weighed before If-None-Match.
        {"If-Match naming the tag on the second of two lines",
         {"GET " + Sample + " HTTP/1.1\r\nHost: x\r\nIf-Match: \"other\"\r\nIf-Match: " + tag + "\r\n\r\n"},
         {200, 200},
         {"etag: " + tag}},
        {"If-Match with another tag, If-None-Match with the answer's",
         {"GET " + Sample + " HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag + "\r\nIf-Match: \"other\"\r\n\r\n"},
         {412, 200}},
        {"an empty If-Match", {"GET " + Sample + " HTTP/1.1\r\nHost: x\r\nIf-Match:\r\n\r\n"}, {412, 200}},
        // 11a: validate has the caching headers of the other formats.
        {"validate",
         {"GET " + Sample + "&chof=validate HTTP/1.1\r\nHost: x\r\n\r\n"},
         {200, 200},
         {"cache-control: public, max-age=31536000, immutable", "etag"}},
        {"validate of a secret",
         {"GET " + secret + " HTTP/1.1\r\nHost: x\r\n\r\n"},
         {200, 200},
         {"cache-control: private, no-store", "!etag"}},
        // 11b: a POST whose If-None-Match names its answer's tag fails the precondition.
        {"POST with the answer's tag",
         {post + "If-None-Match: " + tag + "\r\nContent-Length: " + std::to_string(SampleForm.size()) + "\r\n\r\n" +
          SampleForm},
         {412, 200}},
        {"POST with another tag",
         {post + "If-None-Match: \"other\"\r\nContent-Length: " + std::to_string(SampleForm.size()) + "\r\n\r\n" +
          SampleForm},
         {200, 200},
         {"etag: " + tag}},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> parts = c.Parts;
        parts.back() += "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const std::vector<WireAnswer> answers = chartd_test::Exchange(Port(), parts);
        std::vector<int> statuses;
        for (const auto& answer : answers) statuses.push_back(answer.Status);
        EXPECT_EQ(statuses, c.Statuses);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_TRUE(answers[i].WellFramed) << "answer " << i;
            // Nothing is answered after a close, and only the last answer may close.
            EXPECT_EQ(answers[i].Closes, i + 1 == answers.size()) << "answer " << i;
        }
        const auto final = std::find_if(answers.begin(), answers.end(), [](auto& a) { return a.Status >= 200; });
        for (const std::string& header : c.Headers) {
            ASSERT_NE(final, answers.end());
            if (header.front() == '!') {
                EXPECT_EQ(final->Header(header.substr(1)), "") << header;
            } else if (const auto colon = header.find(": "); colon == std::string::npos) {
                EXPECT_NE(final->Header(header), "") << header;
            } else {
                EXPECT_EQ(final->Header(header.substr(0, colon)), header.substr(colon + 2)) << header;
            }
        }
    }
}

std::string HttpDate(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[40];
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts));
}

// The sample is kept since SetUp: each of these is answered from the cache, whose bytes were made
// once, and each gets the head it would get freshly made, with the Date of when it is sent and the
// Connection field of its own request.
TEST_F(ChartdWire, AKeptAnswerGetsTheDateAndConnectionOfItsOwnRequest) {
    struct KeptCase {
        const char* Request;
        bool Head;
        std::string Connection;  // the field's value; empty: none
    };
    const KeptCase cases[] = {
        {"GET %s HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
        {"HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
        {"GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
        {"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
    };
    const auto fetch = [&](const KeptCase& c) {
        std::string request = c.Request;
        request.replace(request.find("%s"), 2, Sample);
        if (c.Connection != "close") request += "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const std::string bytes = chartd_test::ExchangeBytes(Port(), {request});
        const auto answers = chartd_test::SplitAnswers(bytes, c.Head);
        EXPECT_FALSE(answers.empty());
        return answers.empty() ? WireAnswer{} : answers.front();
    };
    const WireAnswer full = fetch(cases[0]);
    ASSERT_EQ(full.Status, 200);
    for (int round = 0; round < 2; ++round) {
        for (const KeptCase& c : cases) {
            SCOPED_TRACE(c.Request);
            const std::time_t before = std::time(nullptr);
            const WireAnswer answer = fetch(c);
            const std::time_t after = std::time(nullptr);
            EXPECT_TRUE(answer.WellFramed);
            EXPECT_EQ(answer.Status, 200);
            const std::string date = answer.Header("date");
            EXPECT_TRUE(date == HttpDate(before) || date == HttpDate(after)) << date;
            EXPECT_EQ(answer.Header("connection"), c.Connection);
            EXPECT_EQ(answer.Header("etag"), Tag());
            EXPECT_EQ(answer.Header("content-type"), "image/png");
            EXPECT_EQ(answer.Header("cache-control"), "public, max-age=31536000, immutable");
            EXPECT_EQ(answer.Header("access-control-allow-origin"), "*");
            EXPECT_EQ(answer.Header("content-length"), std::to_string(full.Body.size()));
            EXPECT_EQ(answer.Body, c.Head ? "" : full.Body);
        }
        // Into the next second, where a date made with the kept bytes would show its age.
        const std::time_t now = std::time(nullptr);
        while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace
