// A minimal service on CNTService for the life-cycle tests. Its name comes
// from MEROVANE_TEST_SERVICE (default "TestSvc"); MEROVANE_TEST_NO_SCM=1 makes
// it behave as on a system without a service manager,
// MEROVANE_TEST_DAEMON=1 gives it the daemon's policy (no faceless mode), and
// MEROVANE_TEST_FAIL_START=1 makes its run fail at start-up.
#include "ntservice.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

// Runs a service that does nothing but wait, and reports its life on stdout as "running",
// "stopped" or "failed", flushed at once so that a reader on a pipe sees the word when it happens.
// main turns environment variables into constructor flags, where just a first character of '1'
// counts as set, and leaves the rest to ProcessCommandLine. Run then blocks on cv_ until Stop,
// called from another thread, sets stop_ under mutex_.
bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

class CTestService : public CNTService {
public:
    CTestService(const char* name, bool no_scm, bool daemon) : CNTService(name, "Test Service") {
        m_dwControlsAccepted = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
        m_pszWindowClass = "TestServiceHiddenWindow";
        if (no_scm)
            m_bIsNT = 0;
        if (daemon)
            m_bFacelessMode = false;
        // An account without a passwd entry gives null here and leaves m_strUser as it was.
        if (const passwd* pw = ::getpwuid(::geteuid()))
            m_strUser = pw->pw_name;
    }

    void ShowUsage() override {
        std::fprintf(stderr, "Test Service: Usage: -? -h -i -u -s -e -l -p -d -f\n");
    }

    void Run(int, char**) override {
        ReportStatus(platform::SERVICE_START_PENDING, 3000);
        if (EnvSet("MEROVANE_TEST_FAIL_START")) {
            std::printf("failed\n");
            std::fflush(stdout);
            // This exit code says that the real reason stands in the service-specific code, so the
            // two are set together.
            m_dwWin32ExitCode = platform::winerr::ServiceSpecificError;
            m_dwServiceSpecificExitCode = 1;
            return;
        }
        ReportStatus(platform::SERVICE_RUNNING, 3000);
        std::printf("running\n");
        std::fflush(stdout);
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate lets a Stop that came before this wait end it at once, and it ignores
        // spurious wake-ups.
        cv_.wait(lock, [this] { return stop_; });
        std::printf("stopped\n");
        std::fflush(stdout);
    }

    void Stop() override {
        ReportStatus(platform::SERVICE_STOP_PENDING, 1000);
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }

    void Shutdown() override { Stop(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
};

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const char* name = std::getenv("MEROVANE_TEST_SERVICE");
    CTestService service(name != nullptr ? name : "TestSvc", EnvSet("MEROVANE_TEST_NO_SCM"),
                         EnvSet("MEROVANE_TEST_DAEMON"));
    return service.ProcessCommandLine(argc, argv) ? 0 : 1;
}
