// What counting and logging add to one request, apart from the network: Observe around an answer that
// does nothing, with and without an access log (to /dev/null), on 1 and 15 threads at once, next to
// the whole answer to the sample request. bench/chartd/ops-cost.sh runs it.
#include "base/MallocPolicy.hpp"
#include "chartd/formats/PngWriter.hpp"
#include "chartd/service/AccessLog.hpp"
#include "chartd/service/Observe.hpp"
#include "chartd/service/Service.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tilemint::chartd;

const HttpRequest Sample{.Method = "GET",
                         .Target = "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A",
                         .ContentType = {},
                         .IfNoneMatch = {},
                         .Body = {}};

HttpAnswer Nothing(const HttpRequest&) {
    HttpAnswer answer;
    answer.Body.assign(546, 'x');
    return answer;
}

void BM_ObserveNothing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Observe(Sample, Nothing));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveNothing)->Threads(1)->Threads(15)->UseRealTime();

void BM_ObserveNothingLogged(benchmark::State& state) {
    static AccessLog log("/dev/null");
    if (state.thread_index() == 0) SetAccessLog(&log);
    for (auto _ : state) benchmark::DoNotOptimize(Observe(Sample, Nothing));
    if (state.thread_index() == 0) SetAccessLog(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveNothingLogged)->Threads(1)->Threads(15)->UseRealTime();

void BM_AnswerSample(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Answer(Sample));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerSample)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    tilemint::base::KeepFreedMemoryForReuse();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
