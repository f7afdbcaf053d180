/*
 * Covers what the service manager does without a running service: installing, finding, listing and
 * deleting entries, checking and matching names, and the errors of starts and controls. Each test
 * works on a manager over its own temp folder, and two look past the manager at the files in it:
 * one reads a stored configuration, the other writes status files as a program would have left
 * them. The last test calls the dispatcher from a process that no manager started and expects it
 * to refuse.
 */
#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"
#include "platform/state_files.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

// Derives each text from the name, so a test can tell whose entry it got back. No program has to
// exist at the path, since Create does not require one; only Start fails on it, as StartErrors
// shows.
platform::ServiceConfig Config(const std::string& name) {
    platform::ServiceConfig config;
    config.name = name;
    config.display_name = "Display of " + name;
    config.binary_path = "/opt/merovane/" + name;
    config.account = "svcuser";
    return config;
}

// The manager is declared after the folder because it is built from the folder's path.
class ServiceManagerTest : public ::testing::Test {
protected:
    TempFolder dir;
    platform::ServiceManager manager{dir.path()};
};

TEST_F(ServiceManagerTest, CreateOpenQueryListDelete) {
    ASSERT_EQ(manager.Connect(), 0u);
    EXPECT_EQ(manager.Open("B"), platform::winerr::ServiceDoesNotExist);
    ASSERT_EQ(manager.Create(Config("B"), "pw-never-stored"), 0u);
    ASSERT_EQ(manager.Create(Config("A"), nullptr), 0u);
    EXPECT_EQ(manager.Create(Config("B"), nullptr), platform::winerr::ServiceExists);
    EXPECT_EQ(manager.Open("B"), 0u);

    platform::ServiceConfig config;
    ASSERT_EQ(manager.QueryConfig("B", config), 0u);
    EXPECT_EQ(config.display_name, "Display of B");
    EXPECT_EQ(config.binary_path, "/opt/merovane/B");
    EXPECT_EQ(config.account, "svcuser");
    EXPECT_EQ(config.service_type, platform::SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.start_type, platform::SERVICE_AUTO_START);
    // Reads the raw file, because QueryConfig could hide a password that had been stored all the
    // same.
    std::string stored;
    ASSERT_EQ(platform::state::ReadWholeFile(
                  platform::ServiceManager::ServiceFile(dir.path(), "B", ".conf"), stored),
              0u);
    EXPECT_EQ(stored.find("pw-never-stored"), std::string::npos);

    platform::ServiceStatus status;
    // The state and the process id start with values that the query must replace: 0 is no service
    // state, and the 1 has to become 0 for a stopped service.
    status.current_state = 0;
    pid_t pid = 1;
    ASSERT_EQ(manager.Query("B", status, &pid), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(manager.Control("B", platform::SERVICE_CONTROL_STOP, status),
              platform::winerr::ServiceNotActive);

    std::vector<std::string> names;
    ASSERT_EQ(manager.List(names), 0u);
    // B was installed before A, so this also checks that the list is sorted.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(manager.Delete("B"), 0u);
    EXPECT_EQ(manager.Delete("B"), platform::winerr::ServiceDoesNotExist);
    EXPECT_EQ(manager.Query("B", status), platform::winerr::ServiceDoesNotExist);
    ASSERT_EQ(manager.List(names), 0u);
    // The vector still held both names from the first call, so List has to replace its content and
    // not append to it.
    EXPECT_EQ(names, (std::vector<std::string>{"A"}));
}

TEST_F(ServiceManagerTest, NamesMustBeOnePlainComponent) {
    // Covers an empty name, the parent folder, names with a slash and one of 200 characters. Names
    // become part of file names, so such a name must be refused before it is used.
    for (const std::string& name :
         std::vector<std::string>{"", "..", "a/b", "../../etc/x", std::string(200, 'n')})
        EXPECT_EQ(manager.Create(Config(name), nullptr), platform::winerr::InvalidName) << name;
    // Looking up an unusable name reports a missing service, not the InvalidName that Create
    // gives.
    EXPECT_EQ(manager.Open("../services/x"), platform::winerr::ServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, NamesCompareIgnoringAsciiCase) {
    ASSERT_EQ(manager.Create(Config("ORVS"), nullptr), 0u);
    // Another spelling is the same service: it cannot be installed beside it.
    EXPECT_EQ(manager.Create(Config("orvs"), nullptr), platform::winerr::ServiceExists);
    EXPECT_EQ(manager.InstalledName("orvs"), "ORVS");
    EXPECT_EQ(manager.InstalledName("oRvS"), "ORVS");
    EXPECT_EQ(manager.InstalledName("orvs2"), "orvs2"); // none installed: as asked
    EXPECT_EQ(manager.Open("orvs"), 0u);
    platform::ServiceConfig config;
    ASSERT_EQ(manager.QueryConfig("Orvs", config), 0u);
    // The configuration carries the spelling used at installation, not the one in the query.
    EXPECT_EQ(config.name, "ORVS");
    EXPECT_EQ(config.binary_path, "/opt/merovane/ORVS");
    platform::ServiceStatus status;
    ASSERT_EQ(manager.Query("orvs", status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
    EXPECT_EQ(manager.Control("orvs", platform::SERVICE_CONTROL_STOP, status),
              platform::winerr::ServiceNotActive);
    std::vector<std::string> names;
    ASSERT_EQ(manager.List(names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"ORVS"}));

    ASSERT_EQ(manager.Delete("orvs"), 0u);
    EXPECT_EQ(manager.Open("ORVS"), platform::winerr::ServiceDoesNotExist);
    // Once removed, the name may be installed in another spelling.
    ASSERT_EQ(manager.Create(Config("Orvs"), nullptr), 0u);
    EXPECT_EQ(manager.InstalledName("ORVS"), "Orvs");
}

TEST_F(ServiceManagerTest, StartErrors) {
    platform::ServiceConfig missing = Config("Missing");
    // Replaces the derived path with one inside the empty temp folder, where there is certainly no
    // program.
    missing.binary_path = dir.path() + "/no-such-program";
    ASSERT_EQ(manager.Create(missing, nullptr), 0u);
    EXPECT_EQ(manager.Start("Missing"), platform::winerr::FileNotFound);
    platform::ServiceStatus status;
    ASSERT_EQ(manager.Query("Missing", status), 0u);
    // A failed start must not leave the service in a pending state.
    EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
    EXPECT_EQ(manager.Start("Nobody"), platform::winerr::ServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, StoppedServiceKeepsTheExitCodesOfItsStopReport) {
    ASSERT_EQ(manager.Create(Config("S"), nullptr), 0u);
    // The test writes this file itself in place of a service program, so no process is needed to
    // produce a stop report.
    const std::string file = platform::ServiceManager::ServiceFile(dir.path(), "S", ".status");
    struct Case {
        std::uint32_t reportedState, win32, specific;
        std::uint32_t expectWin32, expectSpecific;
    };
    // Exit codes count only together with a reported stop. The first row reports stopped with
    // specific code 1 and gets the 1 back; the last has the same codes, but its state is running,
    // so both read as 0.
    const Case cases[] = {
        {platform::SERVICE_STOPPED, platform::winerr::ServiceSpecificError, 1,
         platform::winerr::ServiceSpecificError, 1},
        {platform::SERVICE_STOPPED, 0, 0, 0, 0},
        // A process that died while running never reported its stop.
        {platform::SERVICE_RUNNING, platform::winerr::ServiceSpecificError, 1, 0, 0},
    };
    for (const Case& c : cases) {
        platform::ServiceStatus reported;
        reported.current_state = c.reportedState;
        reported.win32_exit_code = c.win32;
        reported.service_specific_exit_code = c.specific;
        ASSERT_EQ(platform::state::ReplaceFile(
                      file, platform::ServiceManager::FormatStatus(reported, 4242)),
                  0u);
        platform::ServiceStatus status;
        // Starts at 1 so that the 0 must come from the query. The 4242 given to FormatStatus must
        // not come back either, since no process runs for this service.
        pid_t pid = 1;
        ASSERT_EQ(manager.Query("S", status, &pid), 0u);
        EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
        EXPECT_EQ(pid, 0);
        EXPECT_EQ(status.win32_exit_code, c.expectWin32);
        EXPECT_EQ(status.service_specific_exit_code, c.expectSpecific);
    }
}

TEST(ServiceDispatcher, ProgramNotStartedByTheManagerCannotConnect) {
    bool ran = false;
    EXPECT_EQ(platform::ServiceDispatcher::Run("X", [&](int, char**) { ran = true; }),
              platform::winerr::FailedServiceControllerConnect);
    EXPECT_FALSE(ran);
    // Starts at 7 to show that a failed registration sets the handle to 0 and does not leave the
    // old value.
    platform::ServiceStatusHandle handle = 7;
    EXPECT_EQ(platform::ServiceDispatcher::RegisterHandler(
                  "X", [](std::uint32_t) {}, handle),
              platform::winerr::ServiceDoesNotExist);
    EXPECT_EQ(handle, 0u);
    // No registration has succeeded here, so 1 is not a valid handle.
    EXPECT_EQ(platform::ServiceDispatcher::SetStatus(1, platform::ServiceStatus{}),
              platform::winerr::InvalidHandle);
}

} // namespace
