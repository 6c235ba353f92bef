// libFuzzer target: raw bytes to the transport of a server on loopback, as a client would send them,
// through the real request parser and answer path (smuggling shapes, chunked bodies and trailers,
// pipelining). The input's first byte says into how many writes the rest is split (0 to 7), the next
// bytes where (each a fraction of the rest, in 256ths). After the last write the client shuts down its
// sending side and reads to the end. Aborts unless every answer is well framed and none follows one
// that closes; the server must close within QuietMilliseconds. Memory is bounded by the runner's
// -malloc_limit_mb and -rss_limit_mb. Built in the fuzz configuration, see tests/fuzz/CMakeLists.txt.
#include "WireClient.hpp"

#include "chartd/http/ChartServer.hpp"
#include "chartd/service/Service.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

tilemint::chartd::ChartServer& Server() {
    static const tilemint::chartd::Service service({.CacheBytes = 1 << 20});
    static tilemint::chartd::ChartServer server(service, {.Port = 0, .Threads = 2});
    return server;
}

[[noreturn]] void Fail(const char* what, std::string_view received) {
    std::fprintf(stderr, "transport fuzz: %s; received:\n%.*s\n", what,
                 int(std::min<std::size_t>(received.size(), 4096)), received.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = [] {
        Server().Start();
        return true;
    }();
    (void)started;
    if (size == 0) return 0;
    const std::size_t splits = std::min<std::size_t>(data[0] % 8, size - 1);
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1 + splits, size - 1 - splits);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < splits; ++i) cuts.push_back(rest.size() * data[1 + i] / 256);
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(rest.size());
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        parts.emplace_back(rest.substr(from, cut - from));
        from = cut;
    }

    const std::string received = chartd_test::ExchangeBytes(Server().Port(), parts, true, false);
    const std::vector<chartd_test::WireAnswer> answers = chartd_test::SplitAnswers(received, true);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!answers[i].WellFramed) Fail("an answer that is not well framed", received);
        if (answers[i].Closes && i + 1 != answers.size()) Fail("an answer after one that closes", received);
    }
    return 0;
}
