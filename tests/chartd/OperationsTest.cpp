// Health, metrics and the access log: the format labels, the Prometheus text, the log line, and the
// service answering /healthz, /readyz and /metrics over HTTP.
#include "chartd/http/ChartServer.hpp"
#include "chartd/service/AccessLog.hpp"
#include "chartd/service/Metrics.hpp"
#include "chartd/service/Observe.hpp"
#include "chartd/service/Service.hpp"

#include "Ask.hpp"
#include "Support.hpp"
#include "tests/support/Sample.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tilemint::chartd;
using namespace std::chrono_literals;

// Runs the counters, the access log and the service endpoints at three levels: direct calls on
// Metrics, AccessLog and Observation, calls to Answer with requests built in memory, and requests
// sent over sockets to running servers. Counters are checked through the Prometheus text they
// render, looked up by Series or chartd_test::Count, so the text format is under test along with
// the numbers. Log files are read back from a ScratchFile declared before the AccessLog that
// writes to it, so the file is removed after the log has closed. In the same way counters and log
// are declared before any server that uses them, because the service keeps only pointers to them.
const std::string SampleTarget(tilemint::test::SampleTarget);

// The value of one series in a Prometheus text, e.g. `name{status="200",format="png"}`; -1 when absent.
double Series(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    // The space after the series is part of the match, so a name does not match a longer one that
    // begins with it. For "tilemint_chartd_render_seconds_count 4" the part after that space is
    // "4", giving 4.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    // Counts and summed times are not negative, so -1 tells a missing series from one that is
    // present at 0.
    return -1;
}

// A new empty file under /tmp, named after Stem, removed again when the object goes.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& stem) : path_("/tmp/tilemint-" + stem + "-XXXXXX") {
        // mkstemp writes the chosen letters over the six X's in path_ itself, so path_ must be a
        // writable string that already holds the template. The descriptor is closed at once
        // because the tests open the file by its path.
        const int fd = ::mkstemp(path_.data());
        // Throwing from the constructor means the destructor does not run, so nothing is removed
        // under a name that was never created.
        if (fd < 0) throw std::runtime_error("cannot make " + path_);
        ::close(fd);
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    // A copy would hold the same path, and whichever object went first would remove the file under
    // the other.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Every answer is counted once, by its status and the format its request was read as; a request
// refused before a format is known counts as "refused", and anything but a chart as "none".
TEST(ChartdCounting, EachAnswerCountsOnceUnderTheFormatItWasReadAs) {
    // One request and the two labels its answer must be counted under; the format label is not
    // always the format named in the target.
    struct Case {
        const char* method;
        std::string target;
        const char* body;
        int status;
        const char* format;
    };
    const std::string form = "application/x-www-form-urlencoded";
    // Escapes are decoded in names and values alike before the format is read: "ch%6Ff=%6A%73on"
    // is chof=json. The 20x20 case is refused only after reading, because even the smallest symbol
    // has 21 modules a side, so it keeps the label png and not "refused".
    const Case cases[] = {
        {"GET", SampleTarget, "", 200, "png"},
        {"HEAD", SampleTarget, "", 200, "png"},
        {"GET", "/chart.gif?chs=99x99&cht=qr&chl=a", "", 200, "gif"},
        {"GET", "/chart?chs=99x99&cht=qr&chl=a&chof=sv%67", "", 200, "svg"},
        {"GET", "/chart?ch%6Ff=%6A%73on&chs=99x99&cht=qr&chl=a", "", 200, "json"},
        {"GET", "/chart?chof=validate&chs=bad", "", 200, "validate"},
        {"POST", "/chart.svg", "chs=99x99&cht=qr&chl=a", 200, "svg"},
        {"GET", "/chart.png?chof=gif&chs=99x99&cht=qr&chl=a", "", 400, "refused"},
        {"GET", "/chart.png?chof=gif", "", 400, "refused"},
        {"GET", "/chart?chs=300x300&cht=qr", "", 400, "refused"},
        {"GET", "/chart?chof=bmp&chs=99x99&cht=qr&chl=a", "", 400, "refused"},
        {"GET", "/chart?chs=20x20&cht=qr&chl=" + std::string(100, 'a'), "", 400, "png"},  // read, not drawable
        {"POST", "/chart", "chl=%zz", 400, "refused"},
        {"PUT", "/chart.svg", "", 405, "refused"},
        {"GET", "/chart.bmp", "", 404, "refused"},
        {"GET", "/chart?chl=" + std::string(33 * 1024, 'a'), "", 414, "refused"},
        {"GET", "/charts", "", 404, "none"},
        {"GET", "/healthz", "", 200, "none"},
        {"GET", "/readyz", "", 200, "none"},
        {"DELETE", "/metrics", "", 405, "none"},
    };
    for (const Case& c : cases) {
        // The trace is cut to 80 characters because one target is more than 33 KB long.
        SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 80));
        // Fresh counters for each case are what let the total below be compared with exactly 1.
        Metrics counters;
        const HttpRequest request{.Method = c.method, .Target = c.target, .ContentType = form, .Body = c.body};
        EXPECT_EQ(Answer(request, {counters}).Status, c.status);
        const std::string text = counters.Text();
        const std::string series =
            "tilemint_chartd_requests_total{status=\"" + std::to_string(c.status) + "\",format=\"" + c.format + "\"}";
        EXPECT_EQ(chartd_test::Count(text, series), 1u) << text;
        std::uint64_t total = 0;
        // Adds up the requests_total series of every label pair. The leading newline ties the
        // match to the start of a line, and the value is what follows "} ": a line ending in
        // format="png"} 1 adds 1. An answer counted a second time under other labels would pass
        // the check above but make this sum 2.
        for (std::size_t at = text.find("\ntilemint_chartd_requests_total{"); at != std::string::npos;
             at = text.find("\ntilemint_chartd_requests_total{", at + 1))
            total += std::stoull(text.substr(text.find("} ", at) + 2));
        EXPECT_EQ(total, 1u) << "counted once only:\n" << text;
        // HEAD and chof=validate count as drawn too: both must leave one render time when they
        // answer 200.
        const bool drawn = c.status == 200 && std::string_view(c.format) != "none";  // no cache: each is drawn
        EXPECT_EQ(chartd_test::Count(text, "tilemint_chartd_render_seconds_count"), drawn ? 1u : 0u);
    }
}

// Eight starts and seven finishes leave one request in flight. Four finishes carry a render time,
// so the histogram must count 4 and sum 750ns + 40us + 300us + 2s = 2.00034075 seconds.
TEST(Metrics, CountsRequestsByStatusAndFormatAndRenderTimesCumulatively) {
    Metrics metrics;
    metrics.RequestStarted();
    metrics.RequestFinished(200, "png", 750ns);  // under the first bucket, not rounded away
    metrics.RequestStarted();
    metrics.RequestFinished(200, "png", 40us);
    metrics.RequestStarted();
    metrics.RequestFinished(200, "png", 300us);
    metrics.RequestStarted();
    // Longer than the bucket of one second, so it may appear only under +Inf.
    metrics.RequestFinished(200, "svg", 2s);
    metrics.RequestStarted();
    // A negative time means that nothing was rendered: the request is counted, but the histogram
    // must stay as it was.
    metrics.RequestFinished(400, "png", -1us);
    metrics.RequestStarted();
    metrics.RequestFinished(200, "none", -1us);
    metrics.RequestStarted();
    // Labels outside the known set are folded into "other" and "none", so odd input cannot add new
    // series.
    metrics.RequestFinished(418, "made-up", -1us);
    metrics.RequestStarted();  // still being answered

    const std::string text = metrics.Text();
    // Each bucket includes its bound and everything below it. The 40us render is already in
    // le="0.00004", making 2 there with the 750ns one; the 300us render is missing at 0.00025 and
    // first appears at 0.0005, making 3.
    const std::pair<const char*, double> expected[] = {
        {R"(tilemint_chartd_requests_total{status="200",format="png"})", 3},
        {R"(tilemint_chartd_requests_total{status="200",format="svg"})", 1},
        {R"(tilemint_chartd_requests_total{status="400",format="png"})", 1},
        {R"(tilemint_chartd_requests_total{status="200",format="none"})", 1},
        {R"(tilemint_chartd_requests_total{status="other",format="none"})", 1},  // 418, an unknown label
        {R"(tilemint_chartd_requests_total{status="200",format="gif"})", -1},    // no zero series
        {R"(tilemint_chartd_render_seconds_bucket{le="0.000005"})", 1},
        {R"(tilemint_chartd_render_seconds_bucket{le="0.00004"})", 2},
        {R"(tilemint_chartd_render_seconds_bucket{le="0.00025"})", 2},
        {R"(tilemint_chartd_render_seconds_bucket{le="0.0005"})", 3},
        {R"(tilemint_chartd_render_seconds_bucket{le="1"})", 3},
        {R"(tilemint_chartd_render_seconds_bucket{le="+Inf"})", 4},
        {"tilemint_chartd_render_seconds_count", 4},
        {"tilemint_chartd_render_seconds_sum", 2.000340750},
        {"tilemint_chartd_requests_in_flight", 1},
        {"tilemint_chartd_cache_hits_total", -1},  // no cache consulted, no cache series
    };
    for (const auto& [series, value] : expected) EXPECT_DOUBLE_EQ(Series(text, series), value) << series;
    EXPECT_NE(text.find("# TYPE tilemint_chartd_render_seconds histogram\n"), std::string::npos);
    // The Prometheus text format wants a line feed after the last line as well.
    EXPECT_EQ(text.back(), '\n');

    // The first lookup makes the cache series appear; before it they were absent, as the -1 above
    // shows.
    metrics.CacheLookup(true);
    metrics.CacheLookup(false);
    metrics.CacheLookup(true);
    EXPECT_EQ(Series(metrics.Text(), "tilemint_chartd_cache_hits_total"), 2);
    EXPECT_EQ(Series(metrics.Text(), "tilemint_chartd_cache_misses_total"), 1);
}

TEST(Metrics, LosesNoCountAcrossManyThreads) {
    Metrics metrics;
    constexpr int Threads = 40, PerThread = 5000;  // more threads than shards, so some share one
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&] {
            // Every start is paired with a finish in the same thread, so the gauge has to come
            // back to 0 however the threads interleave.
            for (int i = 0; i < PerThread; ++i) {
                metrics.RequestStarted();
                metrics.RequestFinished(200, "png", 100us);
            }
        });
    // Text is read only after all threads have joined, so the totals are final: 40 × 5000 =
    // 200000. An update lost between threads sharing a shard would leave them short.
    for (auto& worker : workers) worker.join();
    const std::string text = metrics.Text();
    EXPECT_EQ(Series(text, R"(tilemint_chartd_requests_total{status="200",format="png"})"), Threads * PerThread);
    EXPECT_EQ(Series(text, "tilemint_chartd_render_seconds_count"), Threads * PerThread);
    EXPECT_EQ(Series(text, "tilemint_chartd_requests_in_flight"), 0);
}

TEST(AccessLog, OneLineOfSevenFieldsWithoutTheQuery) {
    // A fixed time lets the whole line be compared, down to the microseconds.
    const auto time = std::chrono::system_clock::time_point(1766377185123456us);  // 2025-12-22T04:19:45.123456Z
    struct Case {
        std::string method;
        std::string target;
        std::string line;
    };
    const std::string longPath = "/" + std::string(400, 'a');
    // The path ends at the question mark, so whatever chl carries stays out of the log. Spaces,
    // control characters and bytes from 0x7F up become %XX, which keeps a CR LF in a path from
    // starting a line of its own. An empty method or path is written as "-" to keep the number of
    // fields. A method is cut after 16 characters and a path after 256, each cut marked by "...".
    const Case cases[] = {
        {"GET", "/chart?chs=300x300&cht=qr&chl=otpauth%3A%2F%2Fsecret",
         "2025-12-22T04:19:45.123456Z GET /chart 200 546 311 png\n"},
        {"GET", "/chart", "2025-12-22T04:19:45.123456Z GET /chart 200 546 311 png\n"},
        {"GET", "/a b\r\n\x7F\xC3\xA9?chl=x",
         "2025-12-22T04:19:45.123456Z GET /a%20b%0D%0A%7F%C3%A9 200 546 311 png\n"},
        {"", "", "2025-12-22T04:19:45.123456Z - - 200 546 311 png\n"},
        {std::string(20, 'M'), longPath,
         "2025-12-22T04:19:45.123456Z " + std::string(16, 'M') + "... " + longPath.substr(0, 256) +
             "... 200 546 311 png\n"},
    };
    for (const Case& c : cases) {
        // The 311us given here is written as a bare 311, in microseconds.
        const AccessRecord record{time, c.method, c.target, 200, 546, 311us, "png"};
        EXPECT_EQ(AccessLogLine(record), c.line) << c.target;
    }
}

TEST(AccessLog, WritesWholeLinesFromManyThreadsToAFile) {
    const ScratchFile scratch("access");
    const std::string& path = scratch.Path();
    {
        // The inner block destroys the log before the file is read, so nothing can still be
        // waiting in a buffer when the lines are counted.
        AccessLog log(path);
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
            writers.emplace_back([&] {
                for (int i = 0; i < 500; ++i)
                    log.Write({std::chrono::system_clock::now(), "GET", "/chart?chl=x", 200, 546, 311us, "png"});
            });
        for (auto& writer : writers) writer.join();
    }
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    int lines = 0;
    // Longer than any whole line written here, so fgets returns one line at a time. Lines mixed
    // together by two threads would lack the expected ending or change the count.
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        ++lines;
        EXPECT_NE(std::string_view(line).find(" GET /chart 200 546 311 png\n"), std::string_view::npos) << line;
    }
    std::fclose(file);
    EXPECT_EQ(lines, 8 * 500);
    // A log that cannot be opened is reported when it is constructed, not at the first write.
    EXPECT_THROW(AccessLog("/nonexistent-dir/log"), std::runtime_error);
}

TEST(Observe, CountsAndLogsAnUnfinishedAnswerAs500) {
    Metrics counters;
    const ScratchFile scratch("observe");
    {
        AccessLog log(scratch.Path());
        // Constructing the observation starts the request, so the gauge is 1 inside the block. It
        // is declared after the log and so destroyed first, which lets its destructor still write
        // the line.
        const Observation observation(counters, &log, "GET", "/chart.svg?chl=x", "svg");
        EXPECT_EQ(chartd_test::Count(counters, "tilemint_chartd_requests_in_flight"), 1u);
    }  // as when the answer throws
    EXPECT_EQ(chartd_test::Count(counters, R"(tilemint_chartd_requests_total{status="500",format="svg"})"), 1u);
    EXPECT_EQ(chartd_test::Count(counters, "tilemint_chartd_requests_in_flight"), 0u);
    std::ifstream file(scratch.Path());
    std::string line;
    std::getline(file, line);
    // The size is 0 because no answer was set. The time taken follows it and varies, so the match
    // stops there.
    EXPECT_NE(line.find(" GET /chart.svg 500 0 "), std::string::npos) << line;
}

// Holds one server shared by the whole suite, and starts further ones through Serve for tests that
// need counters of their own.
class ChartdOperations : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Port 0 lets the system pick a free port, so test runs side by side do not collide;
        // Port() tells which it was.
        server_ = std::make_unique<ChartServer>(ServerOptions{.Port = 0, .Threads = 2});
        server_->Start();
    }
    // A server of the test's own, its service counting in counters and logging to log.
    struct Served {
        // Must stay declared before Server: members are destroyed in reverse order, and the server
        // holds a reference to this service until it is gone.
        std::unique_ptr<Service> Answers;
        std::unique_ptr<ChartServer> Server{};
        ChartServer* operator->() const noexcept { return Server.get(); }
    };
    static Served Serve(Metrics& counters, AccessLog* log) {
        Served served{std::make_unique<Service>(ServiceOptions{.Counters = &counters, .Log = log})};
        // The service lives on the heap, so the reference given to the server stays valid when
        // Served is moved out to the caller.
        served.Server = std::make_unique<ChartServer>(*served.Answers, ServerOptions{.Port = 0, .Threads = 2});
        served->Start();
        return served;
    }
    // Ends the shared server after the last test of the suite instead of leaving it to static
    // destruction.
    static void TearDownTestSuite() { server_.reset(); }
    static std::uint16_t Port() { return server_->Port(); }
    static std::unique_ptr<ChartServer> server_;
};
std::unique_ptr<ChartServer> ChartdOperations::server_;

TEST_F(ChartdOperations, HealthAndMetricsAnswerUncachedAndRefuseOtherMethods) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* contentType;
    };
    // A query after the path makes no difference, but a trailing slash makes it another path,
    // answered with 404.
    const Case cases[] = {
        {"GET", "/healthz", 200, "text/plain; charset=utf-8"},
        {"GET", "/healthz?probe=1", 200, "text/plain; charset=utf-8"},
        {"GET", "/readyz", 200, "text/plain; charset=utf-8"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
        {"POST", "/healthz", 405, "text/plain; charset=utf-8"},
        {"PUT", "/readyz", 405, "text/plain; charset=utf-8"},
        {"DELETE", "/metrics", 405, "text/plain; charset=utf-8"},
        {"GET", "/healthz/", 404, "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const auto response = chartd_test::Fetch(Port(), c.target, c.method);
        ASSERT_TRUE(response) << c.target;
        EXPECT_EQ(response->Status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(response->Header("content-type"), c.contentType) << c.target;
        // A stored health or metrics answer would be out of date, hence no-store; a 405 has to
        // name the allowed methods in Allow.
        if (c.status == 200) {
            EXPECT_EQ(response->Header("cache-control"), "no-store") << c.target;
        } else if (c.status == 405) {
            EXPECT_EQ(response->Header("allow"), "GET, HEAD") << c.target;
        }
    }
    EXPECT_EQ(chartd_test::Fetch(Port(), "/healthz")->Body, "ok");
}

TEST_F(ChartdOperations, MetricsCountTheRequestsAnsweredByThisServerOnly) {
    Metrics counters;
    const auto server = Serve(counters, nullptr);
    const std::uint16_t port = server->Port();
    // The first request misses the cache and renders; the HEAD for the same target then finds the
    // picture. Swapping the two would move the render to the HEAD.
    ASSERT_EQ(chartd_test::Fetch(port, SampleTarget)->Status, 200);
    ASSERT_EQ(chartd_test::Fetch(port, SampleTarget, "HEAD")->Status, 200);
    ASSERT_EQ(chartd_test::Fetch(Port(), SampleTarget)->Status, 200);  // another server's, not counted here
    ASSERT_EQ(chartd_test::Fetch(port, "/chart?chs=300x300&cht=qr")->Status, 400);
    ASSERT_EQ(chartd_test::Fetch(port, "/chart/x.svg")->Status, 404);
    ASSERT_EQ(chartd_test::Fetch(port, "/chart.png?chof=gif&chs=99x99&cht=qr&chl=a")->Status, 400);
    // The text is made while this request is still being answered, so the scrape shows up in the
    // gauge but not yet in requests_total.
    const std::string text = chartd_test::Fetch(port, "/metrics")->Body;

    const std::pair<const char*, std::uint64_t> expected[] = {
        {R"(tilemint_chartd_requests_total{status="200",format="png"})", 2},
        {R"(tilemint_chartd_requests_total{status="400",format="refused"})", 2},
        {R"(tilemint_chartd_requests_total{status="400",format="gif"})", 0},
        {R"(tilemint_chartd_requests_total{status="404",format="none"})", 1},
        {"tilemint_chartd_render_seconds_count", 1},  // the GET: the HEAD after it is a hit, not a render
        {"tilemint_chartd_cache_hits_total", 1},
        {"tilemint_chartd_cache_misses_total", 1},
        {"tilemint_chartd_requests_in_flight", 1},  // the scrape itself
    };
    for (const auto& [series, value] : expected) EXPECT_EQ(chartd_test::Count(text, series), value) << series;
}

// The answers the HTTP layer gives itself, before the service sees a request, are counted and logged too.
TEST_F(ChartdOperations, TheTransportsOwnRefusalsAreCountedAndLogged) {
    struct Case {
        const char* name;
        std::string request;
        const char* logged;  // method, path and status as the access log line has them
        const char* series;
    };
    const std::string svg = "GET /chart.svg?chl=a HTTP/1.1\r\nHost: t\r\n";
    std::string fields;
    // The loop runs from 0 to 100 inclusive and makes 101 fields, besides the Host field already
    // in svg.
    for (int i = 0; i <= 100; ++i) fields += "X-Field-" + std::to_string(i) + ": v\r\n";
    // Where the request line could be read, the log has its method and path and the format counts
    // as "refused"; where it could not, the log has "- -" and the format is "none". The declared
    // 20000 bytes are never sent, so that refusal must come from the header alone.
    const Case cases[] = {
        {"two Host fields", svg + "Host: u\r\n\r\n", " GET /chart.svg 400 ", R"({status="400",format="refused"})"},
        {"gzip transfer coding", "POST /chart HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
         " POST /chart 501 ", R"({status="501",format="refused"})"},
        {"body declared too long",
         "POST /chart.gif HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 20000\r\n\r\n",
         " POST /chart.gif 413 ", R"({status="413",format="refused"})"},
        {"101 fields", svg + fields + "\r\n", " GET /chart.svg 431 ", R"({status="431",format="refused"})"},
        {"request line over the head limit",
         "GET /chart?chl=" + std::string(60 * 1024, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", " - - 414 ",
         R"({status="414",format="none"})"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", " - - 400 ", R"({status="400",format="none"})"},
    };
    const ScratchFile scratch("refusals");
    const std::string& path = scratch.Path();
    AccessLog log(path);
    Metrics counters;
    const auto server = Serve(counters, &log);
    const std::uint16_t port = server->Port();
    for (const Case& c : cases) {
        // A connection for each case, since a refusal may close the one it was sent on. Waiting
        // for each answer before the next request keeps the log lines in the order of the cases.
        chartd_test::HttpConnection connection(port);
        ASSERT_TRUE(connection.SendRaw(c.request)) << c.name;
        ASSERT_TRUE(connection.ReadResponse()) << c.name;
    }
    const std::string after = chartd_test::Fetch(port, "/metrics")->Body;

    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // The log is still open here, so each line has to be in the file by the time its answer has
    // been read.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);  // and the scrape
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(lines[i].find(cases[i].logged), std::string::npos) << lines[i];
    }
    // 400 and 414/none each twice over: "two Host fields" and "not HTTP" differ by path.
    const std::pair<const char*, std::uint64_t> expected[] = {
        {R"({status="400",format="refused"})", 1}, {R"({status="501",format="refused"})", 1},
        {R"({status="413",format="refused"})", 1}, {R"({status="431",format="refused"})", 1},
        {R"({status="414",format="none"})", 1},    {R"({status="400",format="none"})", 1},
    };
    for (const auto& [labels, value] : expected)
        EXPECT_EQ(chartd_test::Count(after, std::string("tilemint_chartd_requests_total") + labels), value) << labels;
    EXPECT_EQ(Series(after, "tilemint_chartd_requests_in_flight"), 1);  // the scrape itself
}

}  // namespace
