// What counting and logging add to one request, apart from the network: an Observation around an
// answer that does nothing, with and without an access log (to /dev/null), on 1 and 15 threads at once, next to
// the whole answer to the sample request. bench/chartd/ops-cost.sh runs it.
#include "base/MallocPolicy.hpp"
#include "chartd/formats/PngWriter.hpp"
#include "chartd/service/AccessLog.hpp"
#include "chartd/service/Metrics.hpp"
#include "chartd/service/Observe.hpp"
#include "chartd/service/Service.hpp"
#include "tests/support/Sample.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tilemint::chartd;

const HttpRequest Sample{
    .Method = "GET", .Target = tilemint::test::SampleTarget, .ContentType = {}, .IfNoneMatch = {}, .Body = {}};

HttpAnswer Nothing() {
    HttpAnswer answer;
    answer.Body.assign(546, 'x');
    return answer;
}

HttpAnswer ObserveNothing(Metrics& counters, AccessLog* log) {
    Observation observation(counters, log, Sample.Method, Sample.Target, "png");
    HttpAnswer answer = Nothing();
    observation.Finish(answer.Status, answer.Body.size(), true);  // timed, as a render is
    return answer;
}

Metrics& SharedCounters() {
    static Metrics counters;
    return counters;
}

void BM_ObserveNothing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ObserveNothing(SharedCounters(), nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveNothing)->Threads(1)->Threads(15)->UseRealTime();

void BM_ObserveNothingLogged(benchmark::State& state) {
    static AccessLog log("/dev/null");
    for (auto _ : state) benchmark::DoNotOptimize(ObserveNothing(SharedCounters(), &log));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveNothingLogged)->Threads(1)->Threads(15)->UseRealTime();

void BM_AnswerSample(benchmark::State& state) {
    const ServiceContext context{SharedCounters()};
    for (auto _ : state) benchmark::DoNotOptimize(Answer(Sample, context));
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
