#include "dorvex.h"

#include "daemon_config.h"
#include "daemon_database.h"
#include "daemon_hooks.h"
#include "daemon_request.h"
#include "daemon_text.h"
#include "event_log.h"
#include "one_shot_post.h"
#include "switches.h"

#include "platform/message_box.h"
#include "platform/profile.h"
#include "platform/sysinfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <libxml/parser.h>
#include <libxslt/xslt.h>
#include <sqlite3.h>
#include <unistd.h>

CDorvex* g_service = nullptr;

namespace {

constexpr std::uint32_t kTextBuffer = 1024;

// The start routine of every thread of the daemon: runs one io_context until
// it stops or runs out of work. An error out of it ends the process.
void RunIoThread(boost::asio::io_context& io) {
    io.run();
}

} // namespace

std::string program_folder(const std::string& program_path) {
    std::size_t cut = program_path.find_last_of("/\\");
    if (cut == std::string::npos)
        cut = program_path.find_last_of(':');
    return cut == std::string::npos ? std::string() : program_path.substr(0, cut + 1);
}

unsigned network_thread_count(std::int32_t threads_setting) {
    const auto threads = static_cast<std::uint32_t>(threads_setting);
    return threads <= 1 ? 1 : std::min<std::uint32_t>(threads, 16);
}

unsigned worker_thread_count(unsigned network_threads, std::int32_t max_sessions_setting) {
    const auto sessions = static_cast<std::uint32_t>(max_sessions_setting);
    return std::min<std::uint32_t>(std::max<std::uint32_t>(network_threads, sessions), 16);
}

std::optional<std::string> company_root_folder(const std::string& browser_path) {
    const std::size_t at = find_last_voze(browser_path);
    if (at == std::string::npos)
        return std::nullopt;
    return browser_path.substr(0, at);
}

CDorvex::CDorvex() : CNTService(kDorvexServiceName, kDorvexDisplayName), m_core(this) {
    m_dwServiceType = platform::SERVICE_WIN32_OWN_PROCESS;
    m_dwStartType = platform::SERVICE_AUTO_START;
    m_dwErrorControl = platform::SERVICE_ERROR_NORMAL;
    m_dwDesiredAccess = platform::SERVICE_ALL_ACCESS;
    m_dwControlsAccepted = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
    m_bFacelessMode = false;
    m_bServiceMode = true;
    if (const auto user = platform::user_name())
        m_strUser = *user;
    g_service = this;
    // Events reach the event log through the shell's own LogEvent, called
    // non-virtually: LogEvent of this class is what records them.
    set_event_log_sink([this](const char* message, std::uint16_t type, std::uint32_t id) {
        CNTService::LogEvent(message, type, id);
    });
}

CDorvex::~CDorvex() {
    // Without threads (start-up ended before they started) nothing runs the
    // network handlers: stopping the io_context lets the update server close
    // its sockets on this thread.
    if (m_threads.empty())
        m_networkIo.stop();
    m_pUpdateServer.reset();
    m_workerGuard.reset();
    if (!m_threads.empty()) {
        m_networkIo.stop();
        m_workerIo.stop();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    set_event_log_sink(nullptr);
    if (g_service == this)
        g_service = nullptr;
}

std::string CDorvex::UsageText() {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer,
                  "%s version %s (%s)\r\n"
                  "\r\n"
                  "Usage:\r\n"
                  "-?, -h\tThis message\r\n"
                  "-i\tInstall the Dorvex service\r\n"
                  "-u\tUninstall the Dorvex service\r\n"
                  "-s\tStart the Dorvex service\r\n"
                  "-e\tEnd the Dorvex service\r\n"
                  "-l name\tLogin account name (used with -i)\r\n"
                  "-p pass\tLogin account password (used with -i)\r\n"
                  "-d\tDebug (console) mode\r\n"
                  "-b req\tProcess single Skarvel request\r\n"
                  "-r cmd\tRun single Merovane command\r\n"
                  "-c voze\tMerovane company number (used with -b and -r)\r\n"
                  "-m mode\tPriority mode (normal/below-normal)\r\n",
                  kDorvexDisplayName, kDorvexVersion, kDorvexBuildKind);
    return buffer;
}

void CDorvex::ShowUsage() {
    platform::MessageBox(UsageText(), kDorvexServiceName, platform::MbIconInformation);
}

BOOL CDorvex::ProcessCommandLine(int argc, char** argv) {
    enum { kRequest, kCommand, kCompany, kPriority, kReplace, kCount };
    switch_entry table[kCount];
    const char letters[kCount] = {'b', 'r', 'c', 'm', '_'};
    const std::uint8_t kinds[kCount] = {SWITCH_TEXT, SWITCH_TEXT, SWITCH_NUMBER, SWITCH_TEXT,
                                        SWITCH_FLAG};
    for (int i = 0; i < kCount; ++i) {
        table[i].letter = static_cast<std::uint8_t>(letters[i]);
        table[i].kind = kinds[i];
    }
    // The service switches that follow are kept for the shell's own parser.
    if (parse_switches(table, kCount, argc, argv, SWITCH_KEEP_UNKNOWN)) {
        ShowUsage();
        return 0; // a switch error is a failure (exit code 1)
    }
    if (table[kRequest].seen) {
        m_bServiceMode = false;
        m_nMode = kPostRequest;
        if (table[kRequest].error == 0)
            m_pszText = table[kRequest].value;
    }
    if (table[kCommand].seen) {
        m_bServiceMode = false;
        m_nMode = kPostCommand;
        if (table[kCommand].error == 0)
            m_pszText = table[kCommand].value;
    }
    if (table[kCompany].seen && table[kCompany].error == 0)
        m_nCompany = std::atoi(table[kCompany].value);
    if (table[kPriority].seen && table[kPriority].error == 0)
        m_pszPriority = table[kPriority].value;
    if (table[kReplace].seen) {
        m_bServiceMode = false;
        m_nMode = kReplaceExecutable;
    }
    return CNTService::ProcessCommandLine(argc, argv);
}

void CDorvex::LogEvent(const char* text, WORD type, DWORD id) {
    record_event(text, type, id);
}

void CDorvex::Run(int, char**) {
    ReportStatus(platform::SERVICE_START_PENDING, 5000);

    // The program's folder is the current folder: Dorvex.db, Dorvex.log and
    // the relative paths of the settings are found from there.
    std::string folder;
    if (const auto path = platform::program_path())
        folder = program_folder(*path);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
        log_error("Could not change to the program's folder %s", folder.c_str());
    ReportStatus(platform::SERVICE_START_PENDING, 3000);
    const std::string ini = folder + "Dorvex.ini";

    std::printf("\nDorvex - %s %s\n\n", kDorvexDisplayName, kDorvexVersion);
    std::fflush(stdout);
    std::remove("Dorvex.log");

    m_core.load_configuration(ini);
    m_bForwardMode = g_forward_mode;

    // Online ids, from the folder that holds the company folders.
    const std::string browser_path =
        platform::ProfileString("Merovane", "BrowserPath", kDefaultBrowserPath, kTextBuffer, ini);
    if (const auto root = company_root_folder(browser_path)) {
        if (g_daemon_hooks.load_online_ids)
            g_daemon_hooks.load_online_ids(*this, *root);
    } else {
        log_error("Online IDs: Failed to find VOZe folder");
    }

    if (m_nMode == kServe || !RunOneShot(ini))
        Serve(ini);
    CloseDown();
}

bool CDorvex::RunOneShot(const std::string&) {
    const DaemonHooks& hooks = g_daemon_hooks;
    switch (m_nMode) {
    case kPostRequest:
        if (hooks.run_single_command)
            hooks.run_single_command(m_nCompany, m_pszText ? m_pszText : "", m_pszPriority);
        return true;
    case kPostCommand:
        // The result is not looked at: the post logs its own failures.
        if (hooks.post_to_daemon)
            hooks.post_to_daemon(local_post_url(g_port, m_nCompany),
                                 runtime_command_request(m_pszText ? m_pszText : ""), nullptr);
        return true;
    case kReplaceExecutable:
        if (!hooks.replace_service_executable || hooks.replace_service_executable())
            return true;
        // The replaced service could not be started again: serve here.
        m_nMode = kServe;
        return false;
    default:
        return false;
    }
}

void CDorvex::Serve(const std::string& ini) {
    const DaemonHooks& hooks = g_daemon_hooks;
    ReportStatus(platform::SERVICE_START_PENDING, 3000);

    if (hooks.start_update_server) {
        try {
            m_pUpdateServer = hooks.start_update_server(m_networkIo, ini);
        } catch (...) {
            // Logged by the update server; start-up goes on without it.
        }
    }

    const auto port = static_cast<std::uint16_t>(
        static_cast<std::uint32_t>(platform::GetProfileInt("Server", "Port", 2293, ini)) & 0xFFFF);
    const unsigned network_threads =
        network_thread_count(platform::GetProfileInt("Server", "Threads", 1, ini));
    const unsigned worker_threads = worker_thread_count(
        network_threads, platform::GetProfileInt("Merovane", "MaxSessions", 1, ini));
    const std::string hub =
        platform::ProfileString("Server", "Hub", kDefaultHubHost, kTextBuffer, ini);
    // The hub's port, low 16 bits as for Port.
    const std::string hub_port = std::to_string(
        static_cast<std::uint32_t>(platform::GetProfileInt("Server", "HubPort", 2293, ini)) &
        0xFFFF);

    std::shared_ptr<boost::asio::ssl::context> tls;
    if (hooks.create_tls_context) {
        tls = hooks.create_tls_context(ini);
        if (!tls) {
            // The failure is reported; the service stops without serving.
            log_message(kEventInformation, "%s %s stopped.", kDorvexDisplayName, kDorvexVersion);
            return;
        }
    }
    ReportStatus(platform::SERVICE_START_PENDING, 3000);

    if (!m_bForwardMode && hooks.start_hub_connection)
        hooks.start_hub_connection(m_networkIo, tls.get(), *this, hub, hub_port);
    if (hooks.start_listener)
        hooks.start_listener(m_networkIo, tls.get(), *this, "0.0.0.0", port);
    m_workerGuard.emplace(m_workerIo.get_executor());

    log_message(kEventInformation, "%s %s started.", kDorvexDisplayName, kDorvexVersion);
    ReportStatus(platform::SERVICE_RUNNING, 3000);

    for (unsigned i = 0; i < network_threads; ++i)
        m_threads.emplace_back(RunIoThread, std::ref(m_networkIo));
    for (unsigned i = 0; i < worker_threads; ++i)
        m_threads.emplace_back(RunIoThread, std::ref(m_workerIo));

    // Returns after a stop, with every runtime process stopped.
    m_core.watch_request_folder();

    // The update server goes first; the worker io_context ends when its queued
    // jobs are done; the network io_context stops; then every thread is
    // joined, network threads first.
    m_pUpdateServer.reset();
    m_workerGuard.reset();
    m_networkIo.stop();
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();

    log_message(kEventInformation, "%s %s stopped.", kDorvexDisplayName, kDorvexVersion);
    tls.reset();
}

void CDorvex::CloseDown() {
    release_configuration();
    if (g_daemon_hooks.close_mail_sender)
        g_daemon_hooks.close_mail_sender();
    close_daemon_database();
    sqlite3_shutdown();
    release_xml_parser();
    xsltCleanupGlobals();
    xmlCleanupParser();
}

void CDorvex::Stop() {
    ReportStatus(platform::SERVICE_STOP_PENDING, 1000);
    g_stop_requested = true;
    signal_wake_event();
}

void CDorvex::Shutdown() {
    Stop();
}
