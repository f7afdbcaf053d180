// Requests through the runtime-process pool with the fake runtime program, at
// 1, 4 and 16 worker threads, against floors measured in the same run:
//   PipeRoundTrip      a plain pipe round trip of the request to one persistent
//                      child
//   RequestTransform   the request's own work in the daemon: parsing it,
//                      applying the kept request style sheet, serialising
//                      (at 1, 4 and 16 threads: one request at a time per
//                      instance of the XML libraries, so it bounds how far the
//                      pool can scale)
//   Floor              both, one after the other, with the bytes the pool sends
//   PoolRequest        the whole request through the pool
// Floor and PoolRequest run at 1, 4 and 16 threads, each Floor thread with a
// child of its own (what the machine gives that many parallel round trips).
// items_per_second is requests per second; latency_us is the mean time of one
// request. PoolRequest's of_floor is its rate over Floor's at the same number
// of threads, and of_one_worker its rate over its own at one worker thread
// (how it scales).
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_pool.h"
#include "daemon_request.h"
#include "runtime_bench_env.h"

#include "platform/process.h"

#include <libxslt/xsltutils.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

std::string g_folder;
std::map<int, double> g_floor_rate; // requests per second of Floor by threads
double g_one_worker_rate = 0; // requests per second of PoolRequest at one thread

// The request text the pool sends for kBenchRequest: parsed, transformed by
// the kept style sheet and serialised, as the daemon does it (the
// transformation in an instance of the XML libraries, under its work lock).
// Empty on a failure.
std::string Transform() {
    constexpr std::size_t size = sizeof kBenchRequest - 1;
    xmlDocPtr request = parse_untrusted_xml(kBenchRequest, size);
    std::string text;
    if (!request || transform_request(kBenchRequest, size, request, text) != RequestTransform::Done)
        return "";
    return text;
}

void BM_PipeRoundTrip(benchmark::State& state) {
    PipeRoundTrip pipe;
    if (!pipe.Start(kBenchRequest))
        state.SkipWithError("the fake runtime does not answer");
    time_steps(state, [&] { return pipe.Run(); });
    state.SetItemsProcessed(state.iterations());
    pipe.Stop();
}
BENCHMARK(BM_PipeRoundTrip)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_RequestTransform(benchmark::State& state) {
    if (Transform().empty()) {
        state.SkipWithError("the request style sheet does not work");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Transform());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestTransform)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_Floor(benchmark::State& state) {
    PipeRoundTrip peer;
    auto chunk = [&] { return std::string("<!--SOURCE=LOCAL-->\r\n") + Transform() + kEndMarker; };
    if (!peer.Start(kBenchRequest) || !peer.RoundTrip(chunk())) {
        state.SkipWithError("the floor does not work");
        peer.Stop();
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> began; // once every thread has started its child
    for (auto _ : state) {
        if (!began)
            began = Clock::now();
        if (!peer.RoundTrip(chunk())) {
            state.SkipWithError("the fake runtime ended");
            break;
        }
    }
    // Every thread runs as many round trips; the first one's time stands for all.
    const double seconds = began ? std::chrono::duration<double>(Clock::now() - *began).count() : 0;
    if (state.thread_index() == 0 && seconds > 0)
        g_floor_rate[state.threads()] =
            static_cast<double>(state.iterations()) * state.threads() / seconds;
    peer.Stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_PoolRequest(benchmark::State& state) {
    CDaemonCore core;
    double total = 0;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> began;
    for (auto _ : state) {
        if (!began)
            began = Clock::now();
        const auto one = std::chrono::steady_clock::now();
        std::string response;
        if (core.process_daemon_request(kBenchRequest, response, 1, "LOCAL") != 200) {
            state.SkipWithError("request failed");
            break;
        }
        total += Micros(std::chrono::steady_clock::now() - one);
    }
    const double seconds = began ? std::chrono::duration<double>(Clock::now() - *began).count() : 0;
    // This thread's rate; the counters below are summed over the threads.
    const double rate = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
    if (state.threads() == 1)
        g_one_worker_rate = rate;
    state.SetItemsProcessed(state.iterations());
    state.counters["latency_us"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    if (const auto floor = g_floor_rate.find(state.threads()); floor != g_floor_rate.end())
        state.counters["of_floor"] = rate / floor->second;
    if (g_one_worker_rate > 0)
        state.counters["of_one_worker"] = rate / g_one_worker_rate;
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
