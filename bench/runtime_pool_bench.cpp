// Requests through the runtime-process pool with the fake runtime program, at
// 1, 4 and 16 worker threads, against the floor of a plain pipe round trip to
// one persistent child measured in the same run. items_per_second is requests
// per second; latency_us is the mean time of one request.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_pool.h"
#include "daemon_request.h"
#include "runtime_bench_env.h"

#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string g_folder;

void BM_PipeRoundTrip(benchmark::State& state) {
    platform::PipeEnds in, out;
    platform::create_pipe(in);
    platform::create_pipe(out);
    platform::ProcessStart start;
    start.arguments = {MEROVANE_FAKE_RUNTIME, "VOZE=1"};
    start.stdin_fd = in.read;
    start.stdout_fd = out.write;
    std::uint32_t pid = 0;
    if (platform::start_process(start, pid) != 0) {
        state.SkipWithError("cannot start the fake runtime");
        return;
    }
    platform::close_fd(in.read);
    platform::close_fd(out.write);
    const std::string chunk = std::string(kBenchRequest) + "\n" + kEndMarker;
    auto round_trip = [&] {
        char buffer[kChunkSize];
        std::size_t n = 0;
        if (platform::write_pipe(in.write, chunk.data(), chunk.size(), n) != 0)
            return false;
        std::string reply;
        while (reply.size() < kEndMarkerLength ||
               reply.compare(reply.size() - kEndMarkerLength, kEndMarkerLength, kEndMarker) != 0) {
            if (platform::read_pipe(out.read, buffer, sizeof buffer, n) != 0)
                return false;
            reply.append(buffer, n);
        }
        return true;
    };
    // The child's start-up is not part of a round trip.
    if (!round_trip())
        state.SkipWithError("the fake runtime does not answer");
    double total = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (!round_trip()) {
            state.SkipWithError("the fake runtime ended");
            break;
        }
        total += Micros(std::chrono::steady_clock::now() - began);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["latency_us"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    platform::close_fd(in.write);
    platform::close_fd(out.read);
    platform::wait_for_process(pid, 5000);
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

void BM_PoolRequest(benchmark::State& state) {
    CDaemonCore core;
    double total = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        std::string response;
        if (core.process_daemon_request(kBenchRequest, response, 1, "LOCAL") != 200) {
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
    // Sixteen processes ready.
    return run_benchmarks(
        argc, argv,
        [] {
            g_folder = set_up_runtime_pool({16, 0, 16, 30});
        },
        [] { tear_down_runtime_pool(g_folder); });
}
