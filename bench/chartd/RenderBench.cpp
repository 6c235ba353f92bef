// The rendering alone (QR code plus PNG), on one core: the ceiling for what the service can answer
// per server thread. Same two requests as run-wrk.sh.
#include "chartd/Query.hpp"
#include "chartd/Render.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tilemint::chartd;

void renderQuery(benchmark::State& state, const std::string& query) {
    const ChartRequest request = parseChartQuery(query);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = renderChart(request);
        bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["png_bytes"] = double(bytes);
    state.SetItemsProcessed(state.iterations());
}

std::string bigText() {
    std::string text;
    for (int i = 0; i < 1000; ++i) text.push_back(char('a' + i % 26));
    return text;
}

void BM_RenderSample(benchmark::State& state) {
    renderQuery(state, "chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A");
}
BENCHMARK(BM_RenderSample);

void BM_Render999H1000Bytes(benchmark::State& state) {
    renderQuery(state, "chs=999x999&cht=qr&chld=H&chl=" + bigText());
}
BENCHMARK(BM_Render999H1000Bytes);

void BM_ParseSample(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parseChartQuery("chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"));
}
BENCHMARK(BM_ParseSample);

} // namespace

// As in tilemint-chartd, which sets the same allocator policy before serving.
int main(int argc, char** argv) {
    keepFreedMemoryForReuse();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
