// Counters of one server for GET /metrics, in the Prometheus text format. Cheap enough to update on
// every request: each thread counts in its own cache-line-aligned shard with relaxed atomics, and
// only a scrape adds the shards up. The text also carries the build (tilemint_chartd_build_info) and
// the process's standard figures (ProcessText).
#pragma once

#include "chartd/request/ChartRequest.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tilemint::chartd {

class Metrics {
public:
    // Upper bounds of the render-seconds histogram buckets, in nanoseconds (+Inf follows them): from
    // 1 us to a second, closest where most pictures fall (a small PNG takes 3 to 10 us, a large SVG
    // a few milliseconds).
    static constexpr std::array<std::uint64_t, 24> BucketNanos = {
        1'000,     2'500,      5'000,      10'000,     15'000,      20'000,      25'000,      30'000,
        40'000,    50'000,     75'000,     100'000,    250'000,     500'000,     1'000'000,   2'500'000,
        5'000'000, 10'000'000, 25'000'000, 50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000};
    // The statuses counted by their own number; any other one is counted as "other".
    static constexpr std::array<int, 18> Statuses = {200, 204, 301, 302, 304, 400, 404, 405, 406,
                                                     412, 413, 414, 415, 429, 431, 500, 501, 503};
    // The format labels, as RequestReading gives them: each format's name, then "refused" and "none";
    // any other counts as "none".
    static constexpr std::array<std::string_view, std::size(FormatNames) + 2> Formats = [] {
        std::array<std::string_view, std::size(FormatNames) + 2> labels{};
        std::size_t i = 0;
        for (const std::string_view name : FormatNames) labels[i++] = name;
        labels[i++] = "refused";
        labels[i] = "none";
        return labels;
    }();

    Metrics() = default;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A request has arrived; every call is followed by one RequestFinished on the same thread.
    void RequestStarted() noexcept;
    // A request has been answered with status, for format (a label of Formats; others count as
    // "none"). An answer that was rendered (not taken from the cache) passes how long it took, which
    // goes to the render histogram; others pass a negative time.
    void RequestFinished(int status, std::string_view format, std::chrono::nanoseconds renderTime) noexcept;
    // A lookup in the service's picture cache. The cache series appear in the text once one is counted.
    void CacheLookup(bool hit) noexcept;

    // Everything counted so far, the build and ProcessText, in the Prometheus text exposition format
    // (version 0.0.4).
    std::string Text() const;

    // The standard process figures, as Prometheus's own clients name them: process_start_time_seconds,
    // process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
    // process_open_fds and process_max_fds, from /proc/self and getrusage and getrlimit. A figure that
    // cannot be read is left out.
    static std::string ProcessText();

private:
    static constexpr std::size_t ShardCount = 32;
    static constexpr std::size_t StatusSlots = Statuses.size() + 1;
    static constexpr std::size_t BucketSlots = BucketNanos.size() + 1;
    using Counter = std::atomic<std::uint64_t>;
    struct alignas(64) Shard {
        std::array<std::array<Counter, Formats.size()>, StatusSlots> Requests{};
        std::array<Counter, BucketSlots> Buckets{};  // not cumulative; the text adds them up
        Counter RenderNanos{0};
        Counter Started{0};
        Counter Finished{0};
        Counter CacheHits{0};
        Counter CacheMisses{0};
    };
    Shard& Mine() noexcept;
    std::array<Shard, ShardCount> shards_{};
};

}  // namespace tilemint::chartd
