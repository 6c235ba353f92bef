// The rendering alone (QR code plus PNG), the ceiling for what the service can answer: on one thread,
// and on as many threads at once as the server runs (--server_threads=N, default 4), since threads
// sharing a machine do not each reach one thread's rate. Same two requests as run-wrk.sh.
//
// Each request is also taken apart: the code alone (BM_Encode*) and the PNG alone (BM_WritePng*).
//
// The mask choice is measured against the encode it follows, on the same input, at 21, 53 and 149
// modules: BM_EncodeMask0/N is libqrencode with mask 0 (input, split, encode, free), BM_MaskChoice/N
// ApplyBestMask on a copy of that symbol and BM_LibqrencodeMaskSearch/N libqrencode's own eight-mask search (the whole encode with mask -1).
// bench/chartd/mask-ratio.sh prints their ratios.
#include "base/MallocPolicy.hpp"
#include "chartd/formats/PngWriter.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/symbol/Charset.hpp"
#include "chartd/symbol/MaskChoice.hpp"
#include "tests/chartd/Charts.hpp"
#include "tests/support/Sample.hpp"

#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
int Split_splitStringToQRinput(const char* string, QRinput* input, QRencodeMode hint, int casesensitive);
QRcode* QRcode_encodeMask(QRinput* input, int mask);
}

namespace {

using namespace tilemint::chartd;

std::string BigText() {
    std::string text;
    for (int i = 0; i < 1000; ++i) text.push_back(char('a' + i % 26));
    return text;
}

const std::string SampleQuery(tilemint::test::SampleQuery);
const std::string BigQuery = "chs=999x999&cht=qr&chld=H&chl=" + BigText();

enum class Part { Render, Encode, WritePng };

// The PNG answer of a request, drawn and written as the service does.
std::vector<unsigned char> RenderChart(const ChartRequest& request) {
    return WritePng(*DrawChart(request).Value);
}

std::vector<unsigned char> Run(Part part, const ChartRequest& request, const Chart& chart) {
    switch (part) {
        case Part::Render:
            return RenderChart(request);
        case Part::Encode:
            return EncodeSymbol(chart.Bytes, request.Level, request.Charset, request.Eci).Value->Dark;
        case Part::WritePng:
            return WritePng(chart);
    }
    return {};
}

void Measure(benchmark::State& state, const std::string& query, Part part) {
    const ChartRequest request = chartd_test::RequestOf(query);
    const Chart chart = chartd_test::ChartOf(request);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = Run(part, request, chart);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    if (part != Part::Encode)
        state.counters["png_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

// Level L texts that take 21, 53 and 149 modules: the sample, and 200 and 2000 bytes of letters.
std::string MaskText(int modules) {
    if (modules == 21) return "Sample Data\r\n";
    std::string text(modules == 53 ? 200 : 2000, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    return text;
}

QRcode* EncodeL(const std::string& text, int mask) {
    QRinput* input = QRinput_new2(0, QR_ECLEVEL_L);
    if (input == nullptr || Split_splitStringToQRinput(text.c_str(), input, QR_MODE_8, 1) < 0)
        throw std::runtime_error("libqrencode cannot split the text");
    QRcode* code = QRcode_encodeMask(input, mask);
    QRinput_free(input);
    if (code == nullptr) throw std::runtime_error("libqrencode cannot encode the text");
    return code;
}

enum class MaskPart { Encode, Choice, LibqrencodeSearch, Lanes };

void MeasureMask(benchmark::State& state, MaskPart part) {
    const int modules = int(state.range(0));
    const std::string text = MaskText(modules);
    QRcode* code = EncodeL(text, 0);
    if (code->width != modules) throw std::logic_error("the text takes " + std::to_string(code->width) + " modules");
    const std::vector<unsigned char> masked0(code->data, code->data + modules * modules);
    QRcode_free(code);
    std::vector<unsigned char> work(masked0.size());
    for (auto _ : state) {
        switch (part) {
            case MaskPart::Encode:
            case MaskPart::LibqrencodeSearch:
                QRcode_free(EncodeL(text, part == MaskPart::Encode ? 0 : -1));
                break;
            case MaskPart::Choice:
                std::memcpy(work.data(), masked0.data(), work.size());
                benchmark::DoNotOptimize(ApplyBestMask(work.data(), modules, FormatLevel::L));
                break;
            case MaskPart::Lanes:
                std::memcpy(work.data(), masked0.data(), work.size());
                benchmark::DoNotOptimize(ApplyBestMaskScoringLanes(work.data(), modules, FormatLevel::L,
                                                                   int(state.range(1)), state.range(2) != 0));
                break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_EncodeMask0(benchmark::State& state) {
    MeasureMask(state, MaskPart::Encode);
}
void BM_MaskChoice(benchmark::State& state) {
    MeasureMask(state, MaskPart::Choice);
}
void BM_LibqrencodeMaskSearch(benchmark::State& state) {
    MeasureMask(state, MaskPart::LibqrencodeSearch);
}
// A narrow symbol's masks scored 2, 4 and 8 at a time (SSE2, AVX2 and AVX-512 vectors; the third
// argument 1 for AVX-512 counting with VPOPCNTDQ), where the CPU runs them.
void BM_MaskChoiceLanes(benchmark::State& state) {
    std::vector<unsigned char> probe(21 * 21, 0);
    if (ApplyBestMaskScoringLanes(probe.data(), 21, FormatLevel::L, int(state.range(1)), state.range(2) != 0) < 0) {
        state.SkipWithError("the CPU has no vectors that wide");
        return;
    }
    MeasureMask(state, MaskPart::Lanes);
}
BENCHMARK(BM_EncodeMask0)->Arg(21)->Arg(53)->Arg(149);
BENCHMARK(BM_MaskChoiceLanes)->ArgsProduct({{21, 53}, {2, 4, 8}, {0}})->Args({21, 8, 1})->Args({53, 8, 1});
BENCHMARK(BM_MaskChoice)->Arg(21)->Arg(53)->Arg(149);
BENCHMARK(BM_LibqrencodeMaskSearch)->Arg(21)->Arg(53)->Arg(149);

// The whole render (QR code and PNG) by text length and picture side, for the choice of where a render
// runs: its modules are reported beside its time.
void BM_RenderWork(benchmark::State& state) {
    const std::string side = std::to_string(state.range(1));
    const ChartRequest request =
        chartd_test::RequestOf("chs=" + side + "x" + side + "&cht=qr&chld=L|0&chl=" +
                               MaskText(state.range(0) == 13 ? 21 : 0).substr(0, state.range(0)));
    const OrRefusal<Chart> chart = DrawChart(request);
    if (!chart.Value) {
        state.SkipWithError("the code does not fit");
        return;
    }
    state.counters["modules"] = chart.Value->Symbol.Modules;
    for (auto _ : state) benchmark::DoNotOptimize(RenderChart(request));
}
BENCHMARK(BM_RenderWork)->ArgsProduct({{13, 100, 300, 1000, 2000}, {100, 300, 600, 1000}});

void BM_ParseSample(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ReadChartParameters(SampleQuery));
}
BENCHMARK(BM_ParseSample);

}  // namespace

// As in tilemint-chartd, which sets the same allocator policy before serving.
int main(int argc, char** argv) {
    tilemint::base::KeepFreedMemoryForReuse();
    int serverThreads = 4;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--server_threads=", 17) == 0)
            serverThreads = std::max(1, std::atoi(argv[i] + 17));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    const struct {
        const char* Name;
        Part What;
    } parts[] = {{"Render", Part::Render}, {"Encode", Part::Encode}, {"WritePng", Part::WritePng}};
    const struct {
        const char* Name;
        const std::string* Query;
    } requests[] = {{"Sample", &SampleQuery}, {"999H1000Bytes", &BigQuery}};
    for (const auto& part : parts)
        for (const auto& request : requests) {
            const std::string name = std::string("BM_") + part.Name + request.Name;
            auto* bench = benchmark::RegisterBenchmark(name.c_str(), Measure, *request.Query, part.What);
            bench->Threads(1);
            if (part.What == Part::Render) bench->Threads(serverThreads);
            bench->UseRealTime();
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
