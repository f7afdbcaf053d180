// Set-up shared by the benchmarks that drive the fake runtime program of
// Dorvex's tests through the runtime-process pool: a temporary folder (also
// the state folder of the processes' windows) with a style sheet that copies
// the request document, and a pool of company 1 with all its processes
// started.
#pragma once

#include "daemon_config.h"
#include "daemon_pool.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace bench_support {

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

} // namespace bench_support
