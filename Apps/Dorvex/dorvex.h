// CDorvex: the daemon server's service object, on the shared service shell
// CNTService in the daemon's variant (no faceless mode; the one-shot switches
// clear the service mode). One exists per process, built by main; g_service
// points to it while it lives.
//
// Run starts the daemon in a fixed order (program folder, banner, Dorvex.log
// removed, configuration and database, online ids, the one-shot modes, update
// server, TLS, hub, listener, threads), runs the request-folder loop until
// Stop, and shuts down in the reverse order: the loop stops the runtime
// processes, then the update server goes, the worker io_context runs dry, the
// network io_context stops, the threads are joined, the TLS context is freed,
// and the pool, mail sender, database and XML libraries are closed.
#pragma once

#include "daemon_core.h"
#include "online_id_table.h"

#include "ntservice.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline constexpr char kDorvexServiceName[] = "Dorvex";
inline constexpr char kDorvexDisplayName[] = "Veltrane Daemon Server";
inline constexpr char kDorvexVersion[] = "2.33.0.62179";
inline constexpr char kDorvexBuildKind[] = "Release";

class CDorvex : public CNTService {
public:
    // Modes: serve, or one job and end.
    enum Mode { kServe = 0, kPostRequest = 1, kPostCommand = 2, kReplaceExecutable = 3 };

    CDorvex();
    ~CDorvex();

    void ShowUsage() override;
    void Run(int argc, char** argv) override;
    void Stop() override;
    void Shutdown() override;
    // The daemon's switches (-b -r -c -m -_), then the service switches.
    // Non-zero for success; a switch error shows the usage and fails.
    BOOL ProcessCommandLine(int argc, char** argv) override;
    // Reports the event to the event log and stores it by the rules of the
    // stored log (record_event).
    void LogEvent(const char* text, WORD type, DWORD id) override;

    // The usage text of the usage box.
    static std::string UsageText();

    CDaemonCore& core() { return m_core; }
    // The companies' online ids (the web request handler and the hub use them).
    COnlineIdTable& online_ids() { return m_onlineIds; }
    bool forward_mode() const { return m_bForwardMode; }
    int mode() const { return m_nMode; }
    int company() const { return m_nCompany; }
    const char* text() const { return m_pszText; }
    const char* priority() const { return m_pszPriority; }
    bool console_mode() const { return m_bInteractive != 0; }
    boost::asio::io_context& network_io() { return m_networkIo; }
    boost::asio::io_context& worker_io() { return m_workerIo; }

private:
    // Runs the one-shot mode asked for; false when the process is to serve
    // after all (a replacement that could not start the service again).
    bool RunOneShot(const std::string& ini_path);
    // Steps from the update server to the request-folder loop and the
    // shutdown of the threads; ends with the "stopped." line.
    void Serve(const std::string& ini_path);
    // The end of every run: pool, mail sender, database, libraries.
    void CloseDown();

    CDaemonCore m_core;
    COnlineIdTable m_onlineIds;
    bool m_bForwardMode = false;
    boost::asio::io_context m_networkIo;
    boost::asio::io_context m_workerIo;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        m_workerGuard;
    std::shared_ptr<void> m_pUpdateServer;
    std::vector<std::thread> m_threads;
    int m_nMode = kServe;
    const char* m_pszText = nullptr;
    const char* m_pszPriority = nullptr;
    int m_nCompany = 0;
};

// The one service object, null while none exists.
extern CDorvex* g_service;

// The folder part of the program's path, with its trailing separator (the text
// up to the last '/' or '\', or else up to the last ':'); empty when the path
// has none.
std::string program_folder(const std::string& program_path);

// Network threads from [Server] Threads (compared unsigned): 0 and 1 give 1,
// 16 and above give 16.
unsigned network_thread_count(std::int32_t threads_setting);
// Worker threads: the larger of the network threads and [Merovane] MaxSessions
// (compared unsigned), at most 16.
unsigned worker_thread_count(unsigned network_threads, std::int32_t max_sessions_setting);

// The folder of the company folders from [Merovane] BrowserPath: the text
// before the last "voze" (compared ignoring case); nullopt when there is none.
std::optional<std::string> company_root_folder(const std::string& browser_path);
