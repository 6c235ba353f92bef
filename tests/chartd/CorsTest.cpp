// Cross-origin reading of the chart answers over HTTP: which answers carry CORS headers, the
// preflight, and a server started without them.
#include "chartd/http/ChartServer.hpp"
#include "chartd/service/Service.hpp"

#include "Support.hpp"
#include "tests/support/Sample.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tilemint::chartd;
using chartd_test::HttpConnection;

// A std::string, so that the tables below can join it to literals with +.
const std::string Sample(tilemint::test::SampleQuery);

struct Case {
    const char* method;
    std::string target;
    std::string body;  // sent as a form when not empty
    int status;
    bool crossOrigin;  // Access-Control-Allow-Origin: * expected
    bool preflight;    // the preflight's Allow-Methods, Allow-Headers and Max-Age expected
};

// Sends one case on a connection of its own and checks the answer. A failed ASSERT leaves only
// this function, so the caller's loop goes on to the remaining cases.
void Check(std::uint16_t port, const Case& c) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 40));
    HttpConnection connection(port);
    // An Origin goes with every case, so where the CORS headers are absent it is not for want of
    // one.
    std::string head =
        std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: t\r\nOrigin: http://127.0.0.2:1\r\n";
    if (c.preflight) head += "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n";
    if (!c.body.empty())
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(c.body.size()) +
                "\r\n";
    ASSERT_TRUE(connection.SendRaw(head + "\r\n" + c.body));
    // The answer to HEAD may announce a Content-Length without sending a body, so the reader has
    // to be told which method was used.
    const auto response = connection.ReadResponse(std::string_view(c.method) == "HEAD");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status) << response->Body;
    EXPECT_EQ(response->Header("access-control-allow-origin"), c.crossOrigin ? "*" : "");
    EXPECT_EQ(response->Header("access-control-allow-methods"), c.preflight ? "GET, HEAD, POST" : "");
    EXPECT_EQ(response->Header("access-control-allow-headers"), c.preflight ? "Content-Type" : "");
    EXPECT_EQ(response->Header("access-control-max-age"), c.preflight ? "86400" : "");
    // The allowed origin is * whoever asks, so the answer does not vary with the Origin header.
    EXPECT_EQ(response->Header("vary"), "");
    // HTTP allows neither a body nor a Content-Length with status 204.
    if (c.status == 204) {
        EXPECT_EQ(response->Header("content-length"), "");
        EXPECT_EQ(response->Body, "");
    }
}

TEST(ChartdCors, ChartAnswersAreReadableFromAnyOriginAndOperationsAreNot) {
    ChartServer server(ServerOptions{.Port = 0, .Threads = 2});
    server.Start();
    // Paths under /chart carry the header with every status, 400 and 405 included. The operational
    // paths and unknown ones never do, and OPTIONS on them gets the same 405 or 404 as any
    // unsuitable request.
    const Case cases[] = {
        {"GET", "/chart?" + Sample, "", 200, true, false},
        {"HEAD", "/chart.png?" + Sample, "", 200, true, false},
        {"GET", "/chart.gif?" + Sample, "", 200, true, false},
        {"GET", "/chart.svg?" + Sample, "", 200, true, false},
        {"GET", "/chart?chof=json&" + Sample, "", 200, true, false},
        {"GET", "/chart?chof=validate&" + Sample, "", 200, true, false},
        {"POST", "/chart.svg", Sample, 200, true, false},
        {"GET", "/chart?chs=300x300&cht=qr", "", 400, true, false},  // the reason is readable too
        {"DELETE", "/chart", "", 405, true, false},
        {"OPTIONS", "/chart", "", 204, true, true},
        {"OPTIONS", "/chart.png?" + Sample, "", 204, true, true},
        {"OPTIONS", "/chart.svg", "", 204, true, true},
        {"GET", "/metrics", "", 200, false, false},
        {"GET", "/healthz", "", 200, false, false},
        {"GET", "/readyz", "", 200, false, false},
        {"OPTIONS", "/metrics", "", 405, false, false},
        {"OPTIONS", "/healthz", "", 405, false, false},
        {"GET", "/nowhere", "", 404, false, false},
        {"OPTIONS", "/nowhere", "", 404, false, false},
    };
    // Port() gives the port the system chose for port 0, so it is asked for only after Start.
    for (const Case& c : cases) Check(server.Port(), c);
}

TEST(ChartdCors, TurnedOffThereAreNoCorsHeadersAndNoPreflight) {
    // Declared before the server that is built on it, and so destroyed after it.
    const Service noCors({.AllowCrossOrigin = false});
    ChartServer server(noCors, {.Port = 0, .Threads = 2});
    server.Start();
    // The charts are still answered with 200; only the header is gone, and OPTIONS on /chart falls
    // from 204 to 405.
    const Case cases[] = {
        {"GET", "/chart?" + Sample, "", 200, false, false},
        {"POST", "/chart.svg", Sample, 200, false, false},
        {"OPTIONS", "/chart", "", 405, false, false},
        {"GET", "/metrics", "", 200, false, false},
    };
    for (const Case& c : cases) Check(server.Port(), c);
}

}  // namespace
