// Each answer format against the plain PNG of the same request, through the whole service answer
// (parsing, encoding, writing, headers), on one thread: the sample request and a 999×999 level H
// code of 1000 bytes, as in RenderBench. Compare the formats' times within one run; BM_ReadBack is
// the part of json and validate that decodes the picture again.
#include "base/MallocPolicy.hpp"
#include "chartd/formats/PngWriter.hpp"
#include "chartd/service/Metrics.hpp"
#include "chartd/service/ReadBack.hpp"
#include "chartd/service/Service.hpp"
#include "tests/chartd/Charts.hpp"
#include "tests/support/Sample.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tilemint::chartd;

// Counted as a server would count them, with no cache.
const ServiceContext& Context() {
    static Metrics counters;
    static const ServiceContext context{counters};
    return context;
}

const std::string Sample(tilemint::test::SampleTarget);

std::string Big() {
    std::string target = "/chart?chs=999x999&cht=qr&chld=H&chl=";
    for (int i = 0; i < 1000; ++i) target.push_back(char('a' + i % 26));
    return target;
}

void AnswerTarget(benchmark::State& state, const std::string& target) {
    const HttpRequest request{.Method = "GET", .Target = target};
    std::size_t bytes = 0;
    for (auto _ : state) {
        HttpAnswer answer = Answer(request, Context());
        if (answer.Status != 200) state.SkipWithError(answer.Body.c_str());
        bytes = answer.Body.size();
        benchmark::DoNotOptimize(answer.Body.data());
    }
    state.counters["body_bytes"] = double(bytes);
    state.SetItemsProcessed(state.iterations());
}

void Register(const char* request, const std::string& target) {
    const std::pair<const char*, const char*> formats[] = {
        {"png", ""},
        {"png_colours", "&chco=1A2B3C&chf=bg,s,FFFFFF00"},
        {"gif", "&chof=gif"},
        {"svg", "&chof=svg"},
        {"json", "&chof=json"},
        {"validate", "&chof=validate"},
        {"not_modified", "&ETAG"},
    };
    for (const auto& [name, extra] : formats) {
        const std::string label = std::string("BM_Answer/") + request + "/" + name;
        if (std::string(extra) == "&ETAG") {
            // What a cache's revalidation costs: the tag is computed, nothing is rendered.
            benchmark::RegisterBenchmark(label.c_str(), [target](benchmark::State& state) {
                std::string tag;
                for (const auto& [key, value] :
                     Answer(HttpRequest{.Method = "GET", .Target = target}, Context()).Headers)
                    if (key == "ETag") tag = value;
                const HttpRequest revalidation{.Method = "GET", .Target = target, .IfNoneMatch = tag};
                for (auto _ : state) benchmark::DoNotOptimize(Answer(revalidation, Context()).Status);
                state.SetItemsProcessed(state.iterations());
            });
            continue;
        }
        benchmark::RegisterBenchmark(
            label.c_str(), [target = target + extra](benchmark::State& state) { AnswerTarget(state, target); });
    }
}

// The read-back alone (zxing-cpp decoding the picture json and validate check), against the PNG
// answer of the same request above: its cost per json or validate request.
void RegisterReadBack(const char* request, const std::string& target) {
    benchmark::RegisterBenchmark((std::string("BM_ReadBack/") + request).c_str(), [target](benchmark::State& state) {
        const Chart chart = chartd_test::ChartOf(target.substr(target.find('?') + 1));
        for (auto _ : state) {
            const auto read = ReadBackPicture(chart.Symbol, chart.Layout, chart.Dark, chart.Light);
            if (!read) state.SkipWithError("the picture does not read back");
            benchmark::DoNotOptimize(read->data());
        }
        state.SetItemsProcessed(state.iterations());
    });
}

}  // namespace

int main(int argc, char** argv) {
    tilemint::base::KeepFreedMemoryForReuse();
    Register("sample", Sample);
    Register("999x999_H_1000_bytes", Big());
    RegisterReadBack("sample", Sample);
    RegisterReadBack("999x999_H_1000_bytes", Big());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
