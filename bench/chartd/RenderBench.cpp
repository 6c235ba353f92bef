// The rendering alone (QR code plus PNG), the ceiling for what the service can answer: on one thread,
// and on as many threads at once as the server runs (--server_threads=N, default 4), since threads
// sharing a machine do not each reach one thread's rate. Same two requests as run-wrk.sh.
#include "chartd/Query.hpp"
#include "chartd/Render.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using namespace tilemint::chartd;

void RenderQuery(benchmark::State& state, const std::string& query) {
    const ChartRequest request = ParseChartQuery(query);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = RenderChart(request);
        bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["png_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

std::string BigText() {
    std::string text;
    for (int i = 0; i < 1000; ++i) text.push_back(char('a' + i % 26));
    return text;
}

void BM_RenderSample(benchmark::State& state) {
    RenderQuery(state, "chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A");
}

void BM_Render999H1000Bytes(benchmark::State& state) {
    RenderQuery(state, "chs=999x999&cht=qr&chld=H&chl=" + BigText());
}

void BM_ParseSample(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ParseChartQuery("chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"));
}
BENCHMARK(BM_ParseSample);

}  // namespace

// As in tilemint-chartd, which sets the same allocator policy before serving.
int main(int argc, char** argv) {
    KeepFreedMemoryForReuse();
    int serverThreads = 4;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--server_threads=", 17) == 0)
            serverThreads = std::max(1, std::atoi(argv[i] + 17));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    for (auto* fn : {&BM_RenderSample, &BM_Render999H1000Bytes}) {
        const char* name = fn == &BM_RenderSample ? "BM_RenderSample" : "BM_Render999H1000Bytes";
        benchmark::RegisterBenchmark(name, fn)->Threads(1)->Threads(serverThreads)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
