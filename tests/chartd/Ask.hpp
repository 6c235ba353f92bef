// The service as a server runs it, for tests: its answer to one request, and a series read back from
// the counters it was counted in.
#pragma once

#include "chartd/service/Metrics.hpp"
#include "chartd/service/Service.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace chartd_test {

// The answer to request, counted in counters (by default, counters no test reads) and kept in cache.
inline tilemint::chartd::HttpAnswer Ask(const tilemint::chartd::HttpRequest& request,
                                        tilemint::chartd::AnswerCache* cache = nullptr,
                                        tilemint::chartd::Metrics* counters = nullptr) {
    static tilemint::chartd::Metrics unread;
    return tilemint::chartd::Answer(request, {counters != nullptr ? *counters : unread, nullptr, cache});
}

// The value of one series of the metrics text, named with its labels as the text writes them
// ("tilemint_chartd_requests_total{status=\"200\",format=\"png\"}"); 0 when the text has no such line.
inline std::uint64_t Count(const std::string& metricsText, std::string_view series) {
    const std::string start = "\n" + std::string(series) + " ";
    const std::string text = "\n" + metricsText;
    const auto at = text.find(start);
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + start.size()));
}
inline std::uint64_t Count(const tilemint::chartd::Metrics& counters, std::string_view series) {
    return Count(counters.Text(), series);
}

}  // namespace chartd_test
