// The service control behind the update server's /orvs/ targets, against the
// service-manager stand-in in a temporary state folder: the reply for each
// state of the service, the target's ends, and each failure with its message.
#include "update_orvs_control.h"

#include "event_log.h"

#include "platform/service_manager.h"
#include "platform/state_files.h"

#include "support/child_process.h"
#include "support/daemon_test_env.h"
#include "support/temp_sysroot.h"

#include <algorithm>
#include <fstream>

namespace {

// The remote end only as text: it is expected back unchanged inside the log lines.
const std::string kRemote = "[::ffff:127.0.0.1]:50000";

// manager_ prepares and inspects the service from the test's side, while control_orvs_service is
// given no folder and finds the same one through MEROVANE_SYSROOT.
class OrvsControlTest : public DaemonTest {
protected:
    // Installs the service as ORVS does, with this program.
    void Install(const std::string& program) {
        platform::ServiceConfig config;
        config.name = "ORVS";
        config.binary_path = program;
        // A fatal assertion in a helper leaves only the helper, so the test itself goes on after a
        // failed install.
        ASSERT_EQ(manager_.Create(config, nullptr), 0u);
    }
    // Makes the installed service read as running in this state: its liveness
    // lock held and its last report in the status file.
    void Pretend(std::uint32_t state) {
        const std::string live =
            platform::ServiceManager::ServiceFile(root_.path(), "ORVS", ".live");
        ASSERT_EQ(live_.TryAcquire(live), 0u);
        platform::ServiceStatus status;
        status.current_state = state;
        ASSERT_EQ(platform::state::ReplaceFile(
                      platform::ServiceManager::ServiceFile(root_.path(), "ORVS", ".status"),
                      platform::ServiceManager::FormatStatus(status, 4242)),
                  0u);
    }
    // Texts in logged order without their types; comparing the whole list also proves that nothing
    // else was logged.
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const RecordedEvent& event : events_)
            messages.push_back(event.message);
        return messages;
    }
    // Text and type must match in the same event; other events around it do not matter.
    bool Logged(const std::string& message, std::uint16_t type) const {
        return std::any_of(events_.begin(), events_.end(), [&](const RecordedEvent& event) {
            return event.message == message && event.type == type;
        });
    }

    // Declared first because manager_ is built from its path, and destroyed last, after live_.
    TempSysroot root_;
    platform::ServiceManager manager_{root_.path()};
    platform::state::FileLock live_;
};

TEST_F(OrvsControlTest, StatusIsOkUnlessTheServiceIsStopped) {
    Install("/opt/merovane/orvs");
    // Installed but never started, with no lock held and no status written, the service counts as
    // stopped.
    EXPECT_EQ(control_orvs_service("/orvs/status", kRemote), 504u);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"[CUpdate] " + kRemote + " ORVS Request",
                                                    "[CUpdate] " + kRemote + " Querying ORVS"}));
    struct Case {
        std::uint32_t state;
        unsigned status;
    };
    // The last row holds the lock and still expects 504, so the reported state decides, not just a
    // live process.
    const Case cases[] = {
        {platform::SERVICE_RUNNING, 200},       {platform::SERVICE_START_PENDING, 200},
        {platform::SERVICE_STOP_PENDING, 200},  {platform::SERVICE_PAUSED, 200},
        {platform::SERVICE_PAUSE_PENDING, 200}, {platform::SERVICE_STOPPED, 504},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ServiceStateName(c.state));
        Pretend(c.state);
        // The extra path segment shows that only the end of the target selects the control.
        EXPECT_EQ(control_orvs_service("/orvs/x/status", kRemote), c.status);
        // The next round's Pretend asserts that it can take this lock.
        live_.Release();
    }
}

TEST_F(OrvsControlTest, TargetsEndingInNoneOfTheControlsAreNotFound) {
    Install("/opt/merovane/orvs");
    // A query after the name, no name, an unknown name and the wrong case.
    for (const char* target : {"/orvs/status?now", "/orvs/", "/orvs/restart", "/orvs/STOP"}) {
        SCOPED_TRACE(target);
        events_.clear();
        EXPECT_EQ(control_orvs_service(target, kRemote), 404u);
        // The service was opened, then nothing was asked of it.
        EXPECT_EQ(Messages(), std::vector<std::string>{"[CUpdate] " + kRemote + " ORVS Request"});
    }
}

TEST_F(OrvsControlTest, FailuresAreLoggedWithTheSystemError) {
    struct Case {
        std::string target;
        bool installed;
        unsigned status;
        std::string error;
    };
    // Rows without the service come first, since nothing removes it once a later row has installed
    // it. Failing to open it gives 503; a control that fails on the opened service gives 504.
    const Case cases[] = {
        {"/orvs/status", false, 503, "Failed to connect to the ORVS service: 1060"},
        {"/orvs/start", false, 503, "Failed to connect to the ORVS service: 1060"},
        // The program is missing.
        {"/orvs/start", true, 504, "Failed to start the ORVS service: 2"},
        // Not running.
        {"/orvs/stop", true, 504, "Failed to stop the ORVS service: 1062"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.error);
        // Open fails only until the first installing row has run, so the stop row reuses that
        // service instead of creating it twice.
        if (c.installed && manager_.Open("ORVS") != 0)
            Install(root_.path() + "/no-such-program");
        events_.clear();
        EXPECT_EQ(control_orvs_service(c.target, kRemote), c.status);
        EXPECT_TRUE(Logged(c.error, kEventError));
    }
}

TEST_F(OrvsControlTest, AServiceManagerThatCannotBeOpenedIsUnavailable) {
    const std::string file = root_.path() + "/not-a-folder";
    // A regular file where a folder is expected makes opening the manager fail.
    std::ofstream(file) << "x";
    ::setenv("MEROVANE_SYSROOT", file.c_str(), 1);
    EXPECT_EQ(control_orvs_service("/orvs/status", kRemote), 503u);
    // The reply is 503 for a missing service too, so the message tells the two apart.
    EXPECT_TRUE(Logged("Failed to connect to the service manager: 5", kEventError));
}

TEST_F(OrvsControlTest, StartAndStopDriveTheInstalledService) {
    Install(std::string(MEROVANE_SHARED_HELPER_DIR) + "/scm_test_service");
    EXPECT_EQ(control_orvs_service("/orvs/x/start", kRemote), 200u);
    pid_t pid = 0;
    // The reply to start is not taken as proof of running; polling waits for that state and leaves
    // the process id in pid for the check after stop.
    ASSERT_TRUE(WaitUntil([&] {
        platform::ServiceStatus status;
        return manager_.Query("ORVS", status, &pid) == 0 &&
               status.current_state == platform::SERVICE_RUNNING;
    }));
    EXPECT_EQ(control_orvs_service("/orvs/status", kRemote), 200u);
    // Starting a running service fails.
    EXPECT_EQ(control_orvs_service("/orvs/start", kRemote), 504u);
    EXPECT_TRUE(Logged("Failed to start the ORVS service: 1056", kEventError));

    EXPECT_EQ(control_orvs_service("/orvs/stop", kRemote), 200u);
    // A service that is still stopping would answer status with 200, so the process must be gone
    // before the next request expects 504.
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
    EXPECT_EQ(control_orvs_service("/orvs/status", kRemote), 504u);
    EXPECT_TRUE(Logged("[CUpdate] " + kRemote + " Starting ORVS", kEventInformation));
    EXPECT_TRUE(Logged("[CUpdate] " + kRemote + " Stopping ORVS", kEventInformation));
}

} // namespace
