// What the benchmarks of the daemon's runtime pool share: a temporary folder
// with the request style sheet of Dorvex's tests that copies the request, the
// fake runtime program of those tests as the runtime command, the pool's
// settings, a main that sets them up around the benchmarks, the timing of one
// step per iteration, and the floor of a request: one round trip over the
// pipes of a fake runtime process.
#pragma once

#include "daemon_config.h"
#include "daemon_pool.h"
#include "daemon_request.h"
#include "support/copy_sheet.h"

#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

inline constexpr char kBenchRequest[] = R"(<request xmlns="urn:skarvel" token="bench"/>)";

inline double Micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Runs step once per iteration and times it; the counter latency_us is the
// mean time of one step in microseconds. A step that returns false ends the
// run with an error.
template <typename Step> void time_steps(benchmark::State& state, Step step) {
    double total = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (!step()) {
            state.SkipWithError("step failed");
            break;
        }
        total += Micros(std::chrono::steady_clock::now() - began);
    }
    state.counters["latency_us"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}

// One fake runtime process driven directly over its pipes: the floor of a
// request through the pool.
class PipeRoundTrip {
public:
    // Starts the process and makes one round trip (its start-up is not part
    // of a measured one); false when either fails.
    bool Start(const std::string& request) {
        chunk_ = request + "\n" + kEndMarker;
        platform::PipeEnds in, out;
        platform::create_pipe(in);
        platform::create_pipe(out);
        platform::ProcessStart start;
        start.arguments = {MEROVANE_FAKE_RUNTIME, "VOZE=1"};
        start.stdin_fd = in.read;
        start.stdout_fd = out.write;
        const bool started = platform::start_process(start, pid_) == 0;
        platform::close_fd(in.read);
        platform::close_fd(out.write);
        input_ = in.write;
        output_ = out.read;
        return started && Run();
    }
    // Writes the request and reads the reply up to the end marker.
    bool Run() { return RoundTrip(chunk_); }
    // Writes a chunk of its own (ending in the end marker) and reads the reply
    // up to the end marker.
    bool RoundTrip(const std::string& chunk) {
        char buffer[kChunkSize];
        std::size_t n = 0;
        if (platform::write_pipe(input_, chunk.data(), chunk.size(), n) != 0)
            return false;
        std::string reply;
        while (reply.size() < kEndMarkerLength ||
               reply.compare(reply.size() - kEndMarkerLength, kEndMarkerLength, kEndMarker) != 0) {
            if (platform::read_pipe(output_, buffer, sizeof buffer, n) != 0)
                return false;
            reply.append(buffer, n);
        }
        return true;
    }
    // Ends the process (its input ends) and waits for it.
    void Stop() {
        platform::close_fd(input_);
        platform::close_fd(output_);
        if (pid_ != 0)
            platform::wait_for_process(pid_, 5000);
    }

private:
    std::string chunk_;
    int input_ = -1;
    int output_ = -1;
    std::uint32_t pid_ = 0;
};

struct RuntimeBenchPool {
    int min_sessions;
    int idle_sessions;
    int max_sessions;
    std::uint32_t idle_timeout; // seconds
};

// Makes the temporary folder (returned) and the style sheet, points the
// settings at the fake runtime for company 1 and starts the pool's processes.
inline std::string set_up_runtime_pool(const RuntimeBenchPool& pool) {
    char pattern[] = "/tmp/rtb.XXXXXX";
    const std::string folder = ::mkdtemp(pattern) ? pattern : "/tmp";
    ::setenv("MEROVANE_SYSROOT", folder.c_str(), 1);
    g_xsl_script_path = folder + "/request.xsl";
    std::ofstream(g_xsl_script_path) << kCopySheet;
    // Dated back like a deployed style sheet: one written within the last
    // seconds is compiled again for every request until it has settled.
    std::filesystem::last_write_time(
        g_xsl_script_path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    g_runtime_command = std::string(MEROVANE_FAKE_RUNTIME) + " VOZE=1 M0";
    g_default_company = 1;
    g_min_sessions = pool.min_sessions;
    g_idle_sessions = pool.idle_sessions;
    g_max_sessions = pool.max_sessions;
    g_idle_timeout = pool.idle_timeout;
    g_max_age = 600;
    g_timeout = 60;
    g_daemon_slots.assign(static_cast<std::size_t>(pool.max_sessions), nullptr);
    g_wake_event = std::make_unique<platform::ManualResetEvent>();
    maintain_daemon_pool();
    return folder;
}

inline void tear_down_runtime_pool(const std::string& folder) {
    stop_all_daemon_processes();
    release_configuration();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The benchmarks' main: set-up, the benchmarks asked for, tear-down.
inline int run_benchmarks(int argc, char** argv, const std::function<void()>& set_up,
                          const std::function<void()>& tear_down) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    set_up();
    benchmark::RunSpecifiedBenchmarks();
    tear_down();
    benchmark::Shutdown();
    return 0;
}
