/*
 * Counts requests, render times and cache lookups in per-thread shards, and adds the shards up
 * into Prometheus text when asked. A request touches its thread's shard twice, at its start and at
 * its finish, and the in-flight gauge is the difference between the two sums. No lock is taken, so
 * a scrape made while requests run is not a snapshot of one instant.
 */
#include "chartd/service/Metrics.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace tilemint::chartd {
namespace {

// Relaxed order is enough because each counter stands alone: no other data is published through
// it.
constexpr auto Relaxed = std::memory_order_relaxed;

// The index of the value, or the size of the range when it is absent. For Statuses that size is
// the extra last slot, printed as "other".
template <typename Range, typename Value>
std::size_t SlotOf(const Range& range, const Value& value) {
    return std::size_t(std::find(range.begin(), range.end(), value) - range.begin());
}

// Formats one piece into a fixed buffer and appends it. A piece of 160 characters or more is cut
// to 159, and a failed format, which returns a negative length, appends nothing.
void Append(std::string& text, const char* format, auto... values) {
    char line[160];
    const int length = std::snprintf(line, sizeof line, format, values...);
    text.append(line, std::size_t(std::clamp(length, 0, int(sizeof line) - 1)));
}

// Microseconds as a decimal number of seconds without trailing zeros ("0.00005", "0.25").
std::string Seconds(std::uint64_t micros) {
    char number[32];
    // The fraction is padded to six digits, or 50 microseconds would read as 0.50 instead of
    // 0.000050.
    std::snprintf(number, sizeof number, "%" PRIu64 ".%06" PRIu64, micros / 1000000, micros % 1000000);
    std::string text = number;
    while (text.back() == '0') text.pop_back();
    // A whole number of seconds has lost all its decimals by now: 1000000 gives "1.000000", then
    // "1.", then "1". The point also kept the zeros before it from being stripped.
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

Metrics::Shard& Metrics::Mine() noexcept {
    static std::atomic<std::size_t> nextThread{0};
    // A thread takes its number on its first call and keeps it. From the 33rd thread on, shards
    // are shared, which costs contention but loses no count, as the additions are atomic.
    thread_local const std::size_t index = nextThread.fetch_add(1, Relaxed) % ShardCount;
    return shards_[index];
}

void Metrics::RequestStarted() noexcept {
    Mine().Started.fetch_add(1, Relaxed);
}

void Metrics::RequestFinished(int status, std::string_view format, std::chrono::microseconds renderTime) noexcept {
    Shard& shard = Mine();
    std::size_t formatSlot = SlotOf(Formats, format);
    // Formats has no spare slot as Statuses does, so an unknown label must be mapped to "none"
    // before it is used as an index.
    if (formatSlot == Formats.size()) formatSlot = SlotOf(Formats, "none");
    shard.Requests[SlotOf(Statuses, status)][formatSlot].fetch_add(1, Relaxed);
    if (renderTime.count() >= 0) {
        const auto micros = std::uint64_t(renderTime.count());
        // Finds the first bound not below the time, since "le" includes its bound: 50 goes to slot
        // 0, 51 to slot 1, and 250001 to slot 12, the one for +Inf.
        const auto bucket = std::lower_bound(BucketMicros.begin(), BucketMicros.end(), micros) - BucketMicros.begin();
        shard.Buckets[std::size_t(bucket)].fetch_add(1, Relaxed);
        shard.RenderMicros.fetch_add(micros, Relaxed);
    }
    shard.Finished.fetch_add(1, Relaxed);
}

void Metrics::CacheLookup(bool hit) noexcept {
    (hit ? Mine().CacheHits : Mine().CacheMisses).fetch_add(1, Relaxed);
}

std::string Metrics::Text() const {
    std::array<std::array<std::uint64_t, Formats.size()>, StatusSlots> requests{};
    std::array<std::uint64_t, BucketSlots> buckets{};
    std::uint64_t renderMicros = 0, started = 0, finished = 0, hits = 0, misses = 0;
    for (const Shard& shard : shards_) {
        // Finished before Started, so that a request under way never makes the gauge negative.
        finished += shard.Finished.load(Relaxed);
        for (std::size_t s = 0; s < StatusSlots; ++s)
            for (std::size_t f = 0; f < Formats.size(); ++f) requests[s][f] += shard.Requests[s][f].load(Relaxed);
        for (std::size_t b = 0; b < BucketSlots; ++b) buckets[b] += shard.Buckets[b].load(Relaxed);
        renderMicros += shard.RenderMicros.load(Relaxed);
        hits += shard.CacheHits.load(Relaxed);
        misses += shard.CacheMisses.load(Relaxed);
    }
    // A second pass over all shards, begun only once every Finished has been read.
    for (const Shard& shard : shards_) started += shard.Started.load(Relaxed);

    std::string text;
    text.reserve(4096);
    text +=
        "# HELP tilemint_chartd_requests_total Requests answered, by status and output format.\n"
        "# TYPE tilemint_chartd_requests_total counter\n";
    for (std::size_t s = 0; s < StatusSlots; ++s)
        for (std::size_t f = 0; f < Formats.size(); ++f) {
            // A status and format pair that has not occurred yet is left out, which keeps the text
            // short.
            if (requests[s][f] == 0) continue;
            char status[8] = "other";
            if (s < Statuses.size()) std::snprintf(status, sizeof status, "%d", Statuses[s]);
            Append(text, "tilemint_chartd_requests_total{status=\"%s\",format=\"%.*s\"} %" PRIu64 "\n", status,
                   int(Formats[f].size()), Formats[f].data(), requests[s][f]);
        }
    text +=
        "# HELP tilemint_chartd_render_seconds Time to answer a chart request with a picture.\n"
        "# TYPE tilemint_chartd_render_seconds histogram\n";
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < BucketMicros.size(); ++b) {
        cumulative += buckets[b];
        Append(text, "tilemint_chartd_render_seconds_bucket{le=\"%s\"} %" PRIu64 "\n", Seconds(BucketMicros[b]).c_str(),
               cumulative);
    }
    // The last slot holds the times above every bound. With it the total covers all renders, so it
    // serves as both the +Inf bucket and the count, which must agree.
    cumulative += buckets.back();
    Append(text, "tilemint_chartd_render_seconds_bucket{le=\"+Inf\"} %" PRIu64 "\n", cumulative);
    Append(text, "tilemint_chartd_render_seconds_sum %.6f\n", double(renderMicros) / 1e6);
    Append(text, "tilemint_chartd_render_seconds_count %" PRIu64 "\n", cumulative);
    text +=
        "# HELP tilemint_chartd_requests_in_flight Requests being answered now.\n"
        "# TYPE tilemint_chartd_requests_in_flight gauge\n";
    // Relaxed loads promise no order between counters, so finished may still come out larger. The
    // unsigned difference would then wrap to a huge number; 0 is shown instead.
    Append(text, "tilemint_chartd_requests_in_flight %" PRIu64 "\n", started >= finished ? started - finished : 0);
    if (hits + misses > 0) {
        text +=
            "# HELP tilemint_chartd_cache_hits_total Pictures answered from the cache.\n"
            "# TYPE tilemint_chartd_cache_hits_total counter\n";
        Append(text, "tilemint_chartd_cache_hits_total %" PRIu64 "\n", hits);
        text +=
            "# HELP tilemint_chartd_cache_misses_total Pictures rendered because the cache did not hold them.\n"
            "# TYPE tilemint_chartd_cache_misses_total counter\n";
        Append(text, "tilemint_chartd_cache_misses_total %" PRIu64 "\n", misses);
    }
    return text;
}

}  // namespace tilemint::chartd
