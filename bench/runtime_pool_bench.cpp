// Requests through the runtime-process pool with the fake runtime program, at
// 1, 4 and 16 worker threads, against the floor of a plain pipe round trip to
// one persistent child measured in the same run. items_per_second is requests
// per second; latency_us is the mean time of one request.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_pool.h"
#include "fake_runtime_pool.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr char kRequest[] = R"(<request xmlns="urn:skarvel" token="bench"/>)";

void BM_PipeRoundTrip(benchmark::State& state) {
    bench_support::PipeRoundTrip pipe;
    if (!pipe.Start(kRequest))
        state.SkipWithError("the fake runtime does not answer");
    bench_support::TimeSteps(state, [&] { return pipe.Run(); });
    state.SetItemsProcessed(state.iterations());
    pipe.Stop();
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

void BM_PoolRequest(benchmark::State& state) {
    CDaemonCore core;
    bench_support::TimeSteps(state, [&] {
        std::string response;
        return core.process_daemon_request(kRequest, response, 1, "LOCAL") == 200;
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolRequest)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const std::string folder = bench_support::SetUpFakeRuntimePool(16);
    benchmark::RunSpecifiedBenchmarks();
    bench_support::TearDownFakeRuntimePool(folder);
    benchmark::Shutdown();
    return 0;
}
