// Requests through the runtime-process pool with the fake runtime program, at
// 1, 4 and 16 worker threads, against the floor of a plain pipe round trip to
// one persistent child measured in the same run. items_per_second is requests
// per second; latency_us is the mean time of one request.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_pool.h"
#include "fake_runtime_pool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

constexpr char kRequest[] = R"(<request xmlns="urn:skarvel" token="bench"/>)";

double Micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void BM_PipeRoundTrip(benchmark::State& state) {
    bench_support::PipeRoundTrip pipe;
    if (!pipe.Start(kRequest))
        state.SkipWithError("the fake runtime does not answer");
    double total = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (!pipe.Run()) {
            state.SkipWithError("the fake runtime ended");
            break;
        }
        total += Micros(std::chrono::steady_clock::now() - began);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["latency_us"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    pipe.Stop();
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

void BM_PoolRequest(benchmark::State& state) {
    CDaemonCore core;
    double total = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        std::string response;
        if (core.process_daemon_request(kRequest, response, 1, "LOCAL") != 200) {
            state.SkipWithError("request failed");
            break;
        }
        total += Micros(std::chrono::steady_clock::now() - began);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["latency_us"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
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
