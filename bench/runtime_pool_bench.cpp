// Requests through the runtime-process pool with the fake runtime program, at
// 1, 4 and 16 worker threads, against the floor of a plain pipe round trip to
// one persistent child measured in the same run. items_per_second is requests
// per second; latency_us is the mean time of one request.
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_pool.h"
#include "daemon_request.h"

#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr char kSheet[] = R"(<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="/"><xsl:copy-of select="*"/></xsl:template>
</xsl:stylesheet>)";

constexpr char kRequest[] = R"(<request xmlns="urn:skarvel" token="bench"/>)";

std::string g_folder;

double Micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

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
    const std::string chunk = std::string(kRequest) + "\n" + kEndMarker;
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

void SetUpPool() {
    char pattern[] = "/tmp/rpb.XXXXXX";
    g_folder = ::mkdtemp(pattern) ? pattern : "/tmp";
    ::setenv("MEROVANE_SYSROOT", g_folder.c_str(), 1);
    g_xsl_script_path = g_folder + "/request.xsl";
    std::ofstream(g_xsl_script_path) << kSheet;
    g_runtime_command = std::string(MEROVANE_FAKE_RUNTIME) + " VOZE=1 M0";
    g_default_company = 1;
    g_min_sessions = 16;
    g_idle_sessions = 0;
    g_max_sessions = 16;
    g_idle_timeout = 30;
    g_max_age = 60;
    g_timeout = 60;
    g_daemon_slots.assign(16, nullptr);
    g_wake_event = std::make_unique<platform::ManualResetEvent>();
    maintain_daemon_pool(); // sixteen processes ready
}

void TearDownPool() {
    stop_all_daemon_processes();
    release_configuration();
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SetUpPool();
    benchmark::RunSpecifiedBenchmarks();
    TearDownPool();
    benchmark::Shutdown();
    return 0;
}
