#include "orvs.h"

#include "listener.h"
#include "server_state.h"
#include "sessionmgr.h"

#include "orv/library/orv_library.h"
#include "orv/name/config_file.h"
#include "platform/message_box.h"
#include "platform/sysinfo.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdio>
#include <exception>

namespace orvs {

namespace {

COrvs* g_orvs = nullptr;

constexpr const char* kUsageTitle = "Veltrane Database Manager Server";
constexpr const char* kUsageFormat =
    "%s version %s (%s)\r\n\r\nUsage:\r\n-?, -h\tThis message\r\n-i\tInstall the ORVS "
    "service\r\n-u\tUninstall the ORVS service\r\n-s\tStart the ORVS service\r\n-e\tEnd the "
    "ORVS service\r\n-l\tLogin account name (used with -i)\r\n-p\tLogin account password (used "
    "with -i)\r\n-d\tDebug (console) mode\r\n-f\tFaceless (Win9x) mode";

// How long the end of a run waits for the logs to be written (a log file
// that another writer holds is tried for about five seconds).
constexpr std::chrono::milliseconds kLogFlushLimit{10000};

// The exit codes of a run that could not serve: a service-specific error 1.
constexpr DWORD kFailedRunSpecificCode = 1;

// The text of an error for the logs. A Boost system error's text ends with
// its category, number and source location in brackets; the logs keep the
// step and the system's message ("bind: Address already in use").
std::string ErrorText(const std::exception& e) {
    std::string text = e.what();
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) {
        const std::string tail = std::string(" [") + system->code().category().name() + ":";
        const std::size_t cut = text.rfind(tail);
        if (cut != std::string::npos && !text.empty() && text.back() == ']')
            text.resize(cut);
    }
    return text;
}

} // namespace

COrvs::COrvs() : CNTService("ORVS", kOrvsDisplayName) {
    m_dwControlsAccepted = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
    m_pszWindowClass = "ORVServerHiddenWindow";
    if (const auto user = platform::user_name())
        m_strUser = *user;
    root_ = std::make_shared<const CDatabaseRoot>();
    g_orvs = this;
}

COrvs::~COrvs() {
    if (g_orvs == this)
        g_orvs = nullptr;
}

COrvs* COrvs::Instance() {
    return g_orvs;
}

void COrvs::ShowUsage() {
    char text[512];
    std::snprintf(text, sizeof text, kUsageFormat, kOrvsDisplayName, kOrvsVersion, kOrvsBuild);
    platform::MessageBox(text, kUsageTitle, platform::MbIconInformation);
}

void COrvs::ReadConfiguration() {
    std::string path = orv::ConfigPath();
    if (path.empty())
        path = orv::kConfigFileName;
    ServerSettings settings = ReadServerConfiguration(path, MainLog(), ErrorLog());
    port_ = settings.port;
    root_ = std::make_shared<const CDatabaseRoot>(std::move(settings.databaseRoot),
                                                  std::move(settings.drives), &ErrorLog());
}

bool COrvs::IsInsideDatabaseRoot(const char* path) {
    const COrvs* self = g_orvs;
    return self == nullptr || self->root_->IsInside(path);
}

std::string COrvs::ClientPath(const char* path) {
    const COrvs* self = g_orvs;
    if (self == nullptr)
        return path != nullptr ? std::string(path) : std::string();
    return self->root_->ClientPath(path);
}

void COrvs::Run(int, char**) {
    m_dwWin32ExitCode = 0;
    m_dwServiceSpecificExitCode = 0;
    listeningPort_ = 0;
    ReportStatus(platform::SERVICE_START_PENDING, 5000);

    std::unique_ptr<Csessionmgr> manager;
    bool started = false;
    try {
        orv::OrvInit();
        started = true;
        ReportStatus(platform::SERVICE_START_PENDING, 3000);

        ReadConfiguration();
        // Sessions check and open client paths through the root read above.
        const std::shared_ptr<const CDatabaseRoot> root = root_;
        SetPathResolver([root](const char* path) { return root->ClientPath(path); });
        SetDatabaseRootFolder(root->Folder());
        ReportStatus(platform::SERVICE_START_PENDING, 3000);

        manager = std::make_unique<Csessionmgr>(context_);
        ReportStatus(platform::SERVICE_START_PENDING, 3000);

        auto listener = std::make_unique<Clistenertcp>(context_, port_);
        Clistenertcp* tcp = listener.get();
        manager->AddListener(std::move(listener));
        tcp->StartAccept();
        MainLog().Log("Listening on port %d", static_cast<int>(port_));
        ReportStatus(platform::SERVICE_RUNNING, 3000);
        listeningPort_ = tcp->LocalPort();

        if (m_bConsoleOpened) {
            std::printf("%s version %s (%s) ready.\n", kOrvsDisplayName, kOrvsVersion, kOrvsBuild);
            std::fflush(stdout);
        }
        MainLog().Log("Ready; waiting for client requests");

        {
            // Only Stop ends the run, even at a moment without pending work.
            auto work = boost::asio::make_work_guard(context_);
            context_.run();
        }

        MainLog().Log("Shutting down %s", kOrvsDisplayName);
        manager.reset();
        MainLog().Log("Shutdown complete");
    } catch (const std::exception& e) {
        const std::string text = ErrorText(e);
        std::fprintf(stderr, "Exception caught in COrvs::Run: %s\n", text.c_str());
        std::fflush(stderr);
        ErrorLog().Log("Exception caught in COrvs::Run: %s", text.c_str());
        manager.reset();
        m_dwWin32ExitCode = platform::winerr::ServiceSpecificError;
        m_dwServiceSpecificExitCode = kFailedRunSpecificCode;
    }
    listeningPort_ = 0;
    SetPathResolver(nullptr);
    SetDatabaseRootFolder(nullptr);
    if (started)
        orv::OrvExit();
    // The process usually ends next; the logs' last lines must reach their files.
    MainLog().Flush(kLogFlushLimit);
    ErrorLog().Flush(kLogFlushLimit);
    // Ready for another run in this process.
    context_.restart();
}

void COrvs::Stop() {
    ReportStatus(platform::SERVICE_STOP_PENDING, 1000);
    context_.stop();
}

void COrvs::Shutdown() {
    Stop();
}

} // namespace orvs
