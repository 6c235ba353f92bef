// What every answer goes through on its way out: counted in the server's Metrics and written to its
// access log (when it has one), with its duration measured around the answer itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tilemint::chartd {

class AccessLog;
class Metrics;

// One request being answered, from construction (counted as started) to Finish (counted by status
// and label, a rendered answer's time added to the render histogram, its access-log line written),
// timed by the steady clock in nanoseconds. Destroyed
// unfinished, as when the answer throws, it is counted and logged as a 500. method, target and label
// (a label of Metrics::Formats) must outlive it; log may be nullptr.
class Observation {
public:
    Observation(Metrics& counters, AccessLog* log, std::string_view method, std::string_view target,
                std::string_view label) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation();

    // status answered, bytes of body sent; rendered: the answer was made for this request (not taken
    // from the cache), and its time goes to the render histogram. Only the first call counts.
    void Finish(int status, std::size_t bytes, bool rendered = false) noexcept;

private:
    Metrics& counters_;
    AccessLog* log_;
    std::string_view method_;
    std::string_view target_;
    std::string_view label_;
    std::chrono::system_clock::time_point time_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
};

// Counts and logs, as Observation does, an answer the HTTP transport gives itself to a request it does
// not pass on (a head that is malformed or over a limit, a body declared too long, a stop): status and
// the body bytes sent, with the method and target as far as they were read. An empty method or target
// is logged as "-"; the label is RefusalLabel's.
// The label of a request refused before its format is known: "refused" for the chart paths (/chart
// and /chart.EXT, any EXT), "none" for any other path.
std::string_view RefusalLabel(std::string_view path) noexcept;

void ObserveRefusal(Metrics& counters, AccessLog* log, std::string_view method, std::string_view target, int status,
                    std::size_t bytes) noexcept;

}  // namespace tilemint::chartd
