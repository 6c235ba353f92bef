/*
 * Counts requests, render times and cache lookups in sharded atomic counters and writes them out
 * as Prometheus text. A thread adds to the shard Mine() picks for it, without a lock.
 * RequestStarted belongs before RequestFinished for the same request, because the in-flight gauge
 * is the difference of their sums. Text() adds up the shards and appends ProcessText(), which has
 * one form for Windows and one built on /proc and POSIX calls. A process figure whose source
 * cannot be read is left out, not written as zero.
 */
#include "chartd/service/Metrics.hpp"

#include "chartd/service/Caching.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tilemint::chartd {
namespace {

// The counters are plain sums that publish no other data, so atomic adds are enough and no
// ordering is paid for.
constexpr auto Relaxed = std::memory_order_relaxed;

// The index of value in range, or range.size() when it is absent; callers use that
// one-past-the-end index as a slot or test for it.
template <typename Range, typename Value>
std::size_t SlotOf(const Range& range, const Value& value) {
    return std::size_t(std::find(range.begin(), range.end(), value) - range.begin());
}

// Text beyond 159 characters is cut, its newline included, so a format and its values must stay
// within that. A negative result from snprintf appends nothing.
void Append(std::string& text, const char* format, auto... values) {
    char line[160];
    const int length = std::snprintf(line, sizeof line, format, values...);
    text.append(line, std::size_t(std::clamp(length, 0, int(sizeof line) - 1)));
}

// Nanoseconds as a decimal number of seconds without trailing zeros ("0.000005", "0.25", "1").
std::string Seconds(std::uint64_t nanos) {
    char number[32];
    std::snprintf(number, sizeof number, "%" PRIu64 ".%09" PRIu64, nanos / 1'000'000'000, nanos % 1'000'000'000);
    std::string text = number;
    while (text.back() == '0') text.pop_back();
    // The loop above stops at the point at the latest, so zeros before it survive: 10 s goes from
    // "10.000000000" to "10." and then "10", and 0 ends as "0".
    if (text.back() == '.') text.pop_back();
    return text;
}

#ifndef _WIN32
// The whole of a small file of /proc; nullopt when it cannot be read.
std::optional<std::string> ReadProcFile(const char* path) {
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    // Asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return text;
}

// The fields of /proc/self/stat after the command name (which may hold blanks and parentheses),
// counted from 3 as proc(5) counts them; nullopt when it cannot be read.
std::optional<std::vector<std::string_view>> StatFields(const std::string& stat) {
    // The last parenthesis, since the name may hold some itself: in "7 (a) b) S 1" the fields
    // start after the second ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Three empty places make the index equal the field number, so the first field read lands at
    // 3. The views point into stat, which must outlive them.
    std::vector<std::string_view> fields(3);
    std::string_view rest = std::string_view(stat).substr(close + 1);
    while (!rest.empty()) {
        // std::min turns "not found" into the remaining length, so remove_prefix stays in bounds;
        // a trailing newline then leaves end at 0 and adds no field.
        rest.remove_prefix(std::min(rest.find_first_not_of(" \n"), rest.size()));
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        if (end > 0) fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return fields;
}

std::optional<double> Number(std::string_view text) {
    double value = 0;
    // strtod needs a terminating zero, which a view into a longer text does not have.
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    // The whole text must be a number: "12x" stops at the x and gives nullopt.
    if (copy.empty() || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// When this process started, in seconds since the epoch: the boot time (btime in /proc/stat) and the
// clock ticks from boot to the start (field 22 of /proc/self/stat). Read once, as it does not change.
std::optional<double> StartTime() {
    const auto stat = ReadProcFile("/proc/self/stat");
    const auto system = ReadProcFile("/proc/stat");
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!stat || !system || ticks <= 0) return std::nullopt;
    const auto fields = StatFields(*stat);
    const auto btime = system->find("\nbtime ");
    if (!fields || fields->size() <= 22 || btime == std::string::npos) return std::nullopt;
    // The match is 7 bytes long, line break included. Found at 100, the digits start at 107; with
    // the next line break at 117, the length is 117 - 100 - 7 = 10.
    const auto boot = Number(std::string_view(*system).substr(btime + 7, system->find('\n', btime + 1) - btime - 7));
    const auto started = Number((*fields)[22]);
    if (!boot || !started) return std::nullopt;
    // At 100 ticks a second, a start 250 ticks after a boot at 1000 gives 1002.5.
    return *boot + *started / double(ticks);
}

#endif

void AppendFigure(std::string& text, const char* name, const char* type, const char* help, double value) {
    text.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
    text.append(" ").append(type).append("\n");
    // Fifteen digits print whole numbers below 10^15 exactly and without an exponent, enough for
    // usual byte counts and epoch seconds.
    Append(text, "%s %.15g\n", name, value);
}

}  // namespace

#ifdef _WIN32
// Windows' counterparts of the figures Linux reads from /proc: the process's times from GetProcessTimes,
// its memory from GetProcessMemoryInfo (the working set as resident, the committed private bytes as
// virtual). Windows has no descriptor count or limit: handles are no file descriptors, and sockets have
// no limit but memory.
std::string Metrics::ProcessText() {
    std::string text;
    // Joins the two 32-bit halves before dividing, as 10^7 steps of 100 ns make a second.
    const auto seconds = [](const FILETIME& time) {
        return double((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
    };
    // FILETIME counts 100 ns steps from 1601; the epoch is 11644473600 s later.
    constexpr double EpochFrom1601 = 11644473600.0;
    if (FILETIME created, exited, kernel, user;
        ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user) != 0) {
        AppendFigure(text, "process_start_time_seconds", "gauge",
                     "Start time of the process since the epoch, in seconds.", seconds(created) - EpochFrom1601);
        AppendFigure(text, "process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.",
                     seconds(user) + seconds(kernel));
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    // The size tells the call that this is the extended structure, the one that has PrivateUsage;
    // the cast is needed because the parameter is declared with the basic type.
    memory.cb = sizeof memory;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                               sizeof memory) != 0) {
        AppendFigure(text, "process_virtual_memory_bytes", "gauge", "Virtual memory size, in bytes.",
                     double(memory.PrivateUsage));
        AppendFigure(text, "process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.",
                     double(memory.WorkingSetSize));
    }
    return text;
}
#else
std::string Metrics::ProcessText() {
    std::string text;
    // Initialised once, by the first caller, even when several threads arrive together. A failed
    // read is kept as well, so the figure then stays out for the life of the process.
    static const std::optional<double> started = StartTime();
    if (started)
        AppendFigure(text, "process_start_time_seconds", "gauge",
                     "Start time of the process since the epoch, in seconds.", *started);
    if (rusage usage{}; ::getrusage(RUSAGE_SELF, &usage) == 0) {
        const auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
        AppendFigure(text, "process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.",
                     seconds(usage.ru_utime) + seconds(usage.ru_stime));
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    if (const auto statm = ReadProcFile("/proc/self/statm"); statm && page > 0) {
        unsigned long long size = 0, resident = 0;
        // Both numbers count pages, hence the products below: 2560 pages of 4096 bytes are
        // 10485760 bytes.
        if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) == 2) {
            AppendFigure(text, "process_virtual_memory_bytes", "gauge", "Virtual memory size, in bytes.",
                         double(size) * double(page));
            AppendFigure(text, "process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.",
                         double(resident) * double(page));
        }
    }
    if (DIR* folder = ::opendir("/proc/self/fd"); folder != nullptr) {
        long open = 0;
        // Descriptors are listed by number, so the dot test leaves out just "." and "..".
        while (const dirent* entry = ::readdir(folder))
            if (entry->d_name[0] != '.') ++open;
        ::closedir(folder);
        // Less the descriptor that read the folder.
        AppendFigure(text, "process_open_fds", "gauge", "Open file descriptors.", double(open - 1));
    }
    // No limit means no number to report, so the figure is left out.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        AppendFigure(text, "process_max_fds", "gauge", "Limit on open file descriptors.", double(files.rlim_cur));
    return text;
}
#endif

Metrics::Shard& Metrics::Mine() noexcept {
    static std::atomic<std::size_t> nextThread{0};
    // A thread takes its index at its first call and keeps it. Indices go round, so once there are
    // more than ShardCount threads some share a shard, and the counters must stay atomic.
    thread_local const std::size_t index = nextThread.fetch_add(1, Relaxed) % ShardCount;
    return shards_[index];
}

void Metrics::RequestStarted() noexcept {
    Mine().Started.fetch_add(1, Relaxed);
}

void Metrics::RequestFinished(int status, std::string_view format, std::chrono::nanoseconds renderTime) noexcept {
    Shard& shard = Mine();
    std::size_t formatSlot = SlotOf(Formats, format);
    // An unknown format counts as "none". Formats must therefore contain "none", or the index
    // would lie past the end of the row.
    if (formatSlot == Formats.size()) formatSlot = SlotOf(Formats, "none");
    // A status not in Statuses gets the slot after the last one, which Text() labels "other".
    shard.Requests[SlotOf(Statuses, status)][formatSlot].fetch_add(1, Relaxed);
    // A negative time means the answer was not timed; zero still counts as a measurement.
    if (renderTime.count() >= 0) {
        const auto nanos = std::uint64_t(renderTime.count());
        // Finds the first bound not below the time, which matches the inclusive "le" label: with
        // bounds of 5000 and 10000 ns, 5000 falls in the first bucket and 5001 in the second. A
        // time above the last bound gets the extra slot at the end. BucketNanos must be in
        // ascending order.
        const auto bucket = std::lower_bound(BucketNanos.begin(), BucketNanos.end(), nanos) - BucketNanos.begin();
        shard.Buckets[std::size_t(bucket)].fetch_add(1, Relaxed);
        shard.RenderNanos.fetch_add(nanos, Relaxed);
    }
    shard.Finished.fetch_add(1, Relaxed);
}

void Metrics::CacheLookup(bool hit) noexcept {
    (hit ? Mine().CacheHits : Mine().CacheMisses).fetch_add(1, Relaxed);
}

std::string Metrics::Text() const {
    std::array<std::array<std::uint64_t, Formats.size()>, StatusSlots> requests{};
    std::array<std::uint64_t, BucketSlots> buckets{};
    std::uint64_t renderNanos = 0, started = 0, finished = 0, hits = 0, misses = 0;
    for (const Shard& shard : shards_) {
        // Finished before Started, so that a request under way never makes the gauge negative.
        finished += shard.Finished.load(Relaxed);
        for (std::size_t s = 0; s < StatusSlots; ++s)
            for (std::size_t f = 0; f < Formats.size(); ++f) requests[s][f] += shard.Requests[s][f].load(Relaxed);
        for (std::size_t b = 0; b < BucketSlots; ++b) buckets[b] += shard.Buckets[b].load(Relaxed);
        renderNanos += shard.RenderNanos.load(Relaxed);
        hits += shard.CacheHits.load(Relaxed);
        misses += shard.CacheMisses.load(Relaxed);
    }
    // A loop of its own, after all Finished counts, because a request may start on one thread's
    // shard and finish on another's.
    for (const Shard& shard : shards_) started += shard.Started.load(Relaxed);

    std::string text;
    text.reserve(4096);
    text +=
        "# HELP tilemint_chartd_requests_total Requests answered, by status and output format.\n"
        "# TYPE tilemint_chartd_requests_total counter\n";
    for (std::size_t s = 0; s < StatusSlots; ++s)
        for (std::size_t f = 0; f < Formats.size(); ++f) {
            // Pairs not seen yet are left out, so a series first appears with its first request.
            if (requests[s][f] == 0) continue;
            char status[8] = "other";
            if (s < Statuses.size()) std::snprintf(status, sizeof status, "%d", Statuses[s]);
            Append(text, "tilemint_chartd_requests_total{status=\"%s\",format=\"%.*s\"} %" PRIu64 "\n", status,
                   int(Formats[f].size()), Formats[f].data(), requests[s][f]);
        }
    text +=
        "# HELP tilemint_chartd_render_seconds Time to answer a chart request with a picture, a json description "
        "or a validate report made for it; answers from the cache are not timed (tilemint_chartd_cache_hits_total).\n"
        "# TYPE tilemint_chartd_render_seconds histogram\n";
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < BucketNanos.size(); ++b) {
        // Slots hold separate counts but the format wants running totals: slots of 2, 3 and a last
        // 1 are written as 2, 5 and, for +Inf, 6.
        cumulative += buckets[b];
        Append(text, "tilemint_chartd_render_seconds_bucket{le=\"%s\"} %" PRIu64 "\n", Seconds(BucketNanos[b]).c_str(),
               cumulative);
    }
    cumulative += buckets.back();
    Append(text, "tilemint_chartd_render_seconds_bucket{le=\"+Inf\"} %" PRIu64 "\n", cumulative);
    Append(text, "tilemint_chartd_render_seconds_sum %s\n", Seconds(renderNanos).c_str());
    // The same total as the +Inf bucket, so the two agree even while other threads keep counting.
    Append(text, "tilemint_chartd_render_seconds_count %" PRIu64 "\n", cumulative);
    text +=
        "# HELP tilemint_chartd_requests_in_flight Requests being answered now.\n"
        "# TYPE tilemint_chartd_requests_in_flight gauge\n";
    // Relaxed loads promise no order between counters, so a smaller started gives 0 here instead
    // of wrapping to a huge number.
    Append(text, "tilemint_chartd_requests_in_flight %" PRIu64 "\n", started >= finished ? started - finished : 0);
    // Before the first lookup both cache counters are left out.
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
    const std::string_view version = ServiceVersion();
    text +=
        "# HELP tilemint_chartd_build_info The version of tilemint-chartd serving, as its label.\n"
        "# TYPE tilemint_chartd_build_info gauge\n";
    // The value is a constant 1, as the label carries the information; the length is passed
    // because a string_view need not end in a zero.
    Append(text, "tilemint_chartd_build_info{version=\"%.*s\"} 1\n", int(version.size()), version.data());
    text += ProcessText();
    return text;
}

}  // namespace tilemint::chartd
