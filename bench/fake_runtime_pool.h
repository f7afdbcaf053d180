// Set-up shared by the benchmarks that drive the fake runtime program of
// Dorvex's tests through the runtime-process pool: a temporary folder (also
// the state folder of the processes' windows) with a style sheet that copies
// the request document, and a pool of company 1 with all its processes
// started.
#pragma once

#include "daemon_config.h"
#include "daemon_pool.h"
#include "daemon_request.h"

#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace bench_support {

// Runs step once per iteration and times it; the counter latency_us is the
// mean time of one step in microseconds. A step that returns false ends the
// run with an error.
template <typename Step> void TimeSteps(benchmark::State& state, Step step) {
    double total = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (!step()) {
            state.SkipWithError("step failed");
            break;
        }
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
                     .count();
    }
    state.counters["latency_us"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}

inline constexpr char kCopySheet[] = R"(<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="/"><xsl:copy-of select="*"/></xsl:template>
</xsl:stylesheet>)";

// Starts `processes` fake runtime processes of company 1; returns the folder.
inline std::string SetUpFakeRuntimePool(int processes) {
    char pattern[] = "/tmp/rpb.XXXXXX";
    const std::string folder = ::mkdtemp(pattern) ? pattern : "/tmp";
    ::setenv("MEROVANE_SYSROOT", folder.c_str(), 1);
    g_xsl_script_path = folder + "/request.xsl";
    std::ofstream(g_xsl_script_path) << kCopySheet;
    g_runtime_command = std::string(MEROVANE_FAKE_RUNTIME) + " VOZE=1 M0";
    g_default_company = 1;
    g_min_sessions = processes;
    g_idle_sessions = 0;
    g_max_sessions = processes;
    g_idle_timeout = 30;
    g_max_age = 60;
    g_timeout = 60;
    g_daemon_slots.assign(static_cast<std::size_t>(processes), nullptr);
    g_wake_event = std::make_unique<platform::ManualResetEvent>();
    maintain_daemon_pool();
    return folder;
}

inline void TearDownFakeRuntimePool(const std::string& folder) {
    stop_all_daemon_processes();
    release_configuration();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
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
    bool Run() {
        char buffer[kChunkSize];
        std::size_t n = 0;
        if (platform::write_pipe(input_, chunk_.data(), chunk_.size(), n) != 0)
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

} // namespace bench_support
