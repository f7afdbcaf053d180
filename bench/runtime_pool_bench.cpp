// Requests through the runtime-process pool with the fake runtime program, at
// 1, 4 and 16 worker threads, against the floor of a plain pipe round trip to
// one persistent child measured in the same run. items_per_second is requests
// per second; latency_us is the mean time of one request.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_pool.h"
#include "runtime_bench_env.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string g_folder;

void BM_PipeRoundTrip(benchmark::State& state) {
    PipeRoundTrip pipe;
    if (!pipe.Start(kBenchRequest))
        state.SkipWithError("the fake runtime does not answer");
    time_steps(state, [&] { return pipe.Run(); });
    state.SetItemsProcessed(state.iterations());
    pipe.Stop();
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

void BM_PoolRequest(benchmark::State& state) {
    CDaemonCore core;
    time_steps(state, [&] {
        std::string response;
        return core.process_daemon_request(kBenchRequest, response, 1, "LOCAL") == 200;
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolRequest)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Sixteen processes ready.
    return run_benchmarks(
        argc, argv,
        [] {
            g_folder = set_up_runtime_pool({16, 0, 16, 30});
        },
        [] { tear_down_runtime_pool(g_folder); });
}
