// What the benchmarks of the daemon's runtime pool share: a temporary folder
// with the request style sheet of Dorvex's tests that copies the request, the
// fake runtime program of those tests as the runtime command, the pool's
// settings, and a main that sets them up around the benchmarks.
#pragma once

#include "daemon_config.h"
#include "daemon_pool.h"
#include "support/copy_sheet.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

inline constexpr char kBenchRequest[] = R"(<request xmlns="urn:skarvel" token="bench"/>)";

inline double Micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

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
