// Counters of one server for GET /metrics, in the Prometheus text format. Cheap enough to update on
// every request: each thread counts in its own cache-line-aligned shard with relaxed atomics, and
// only a scrape adds the shards up.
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
    // Upper bounds of the render-seconds histogram buckets, in microseconds (+Inf follows them).
    static constexpr std::array<std::uint64_t, 12> BucketMicros = {50,   100,   250,   500,   1000,   2500,
                                                                   5000, 10000, 25000, 50000, 100000, 250000};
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
    // "none"). Rendered chart answers pass how long the answer took; others pass a negative time.
    void RequestFinished(int status, std::string_view format, std::chrono::microseconds renderTime) noexcept;
    // A lookup in the service's picture cache. The cache series appear in the text once one is counted.
    void CacheLookup(bool hit) noexcept;

    // Everything counted so far, in the Prometheus text exposition format (version 0.0.4).
    std::string Text() const;

private:
    static constexpr std::size_t ShardCount = 32;
    static constexpr std::size_t StatusSlots = Statuses.size() + 1;
    static constexpr std::size_t BucketSlots = BucketMicros.size() + 1;
    using Counter = std::atomic<std::uint64_t>;
    struct alignas(64) Shard {
        std::array<std::array<Counter, Formats.size()>, StatusSlots> Requests{};
        std::array<Counter, BucketSlots> Buckets{};  // not cumulative; the text adds them up
        Counter RenderMicros{0};
        Counter Started{0};
        Counter Finished{0};
        Counter CacheHits{0};
        Counter CacheMisses{0};
    };
    Shard& Mine() noexcept;
    std::array<Shard, ShardCount> shards_{};
};

}  // namespace tilemint::chartd
