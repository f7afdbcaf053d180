// The service manager with real service processes: start, status, controls,
// stop, a killed service, deletion while running and concurrent starts.
#include "platform/service_manager.h"

#include "support/child_process.h"
#include "support/temp_folder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

// One helper program plays all the services but NoDispatcher. The service name it runs under
// decides how it behaves, so the names in these tests cannot be changed freely.
const std::string kHelper = std::string(MEROVANE_TEST_HELPER_DIR) + "/scm_test_service";

// Each test has its own service folder with Plain already installed. A test that starts a process
// also stops or kills it and waits for its end, so that none outlives the test when all steps
// pass.
class ServiceManagerRun : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ServiceConfig config;
        config.name = "Plain";
        config.display_name = "Plain service";
        config.binary_path = kHelper;
        ASSERT_EQ(manager.Create(config, nullptr), 0u);
    }
    // Gives 0 when the query fails. No service state has that value, so a WaitUntil on a state
    // keeps waiting instead of ending on an error.
    std::uint32_t State(pid_t* pid = nullptr) {
        platform::ServiceStatus status;
        if (manager.Query("Plain", status, pid) != platform::winerr::Success)
            return 0;
        return status.current_state;
    }

    // Must stay declared before manager, whose initialiser reads its path.
    TempFolder dir;
    platform::ServiceManager manager{dir.path()};
};

TEST_F(ServiceManagerRun, StartControlStop) {
    pid_t pid = 0;
    ASSERT_EQ(manager.Start("Plain", &pid), 0u);
    ASSERT_GT(pid, 0);
    // Start can return before the program has reported that it runs, so the state is polled and
    // not checked once.
    ASSERT_TRUE(WaitUntil([&] { return State() == platform::SERVICE_RUNNING; }));
    pid_t reported = 0;
    // Called only for the process id; the state was checked just above.
    State(&reported);
    EXPECT_EQ(reported, pid);
    EXPECT_EQ(manager.Start("Plain"), platform::winerr::ServiceAlreadyRunning);

    platform::ServiceStatus status;
    EXPECT_EQ(manager.Control("Plain", platform::SERVICE_CONTROL_INTERROGATE, status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_RUNNING);
    // Stop is the only control the program accepts, which is why the pause below is refused as
    // invalid.
    EXPECT_EQ(status.controls_accepted, platform::SERVICE_ACCEPT_STOP);
    EXPECT_EQ(manager.Control("Plain", platform::SERVICE_CONTROL_PAUSE, status),
              platform::winerr::InvalidServiceControl);
    EXPECT_EQ(manager.Control("Plain", platform::SERVICE_CONTROL_STOP, status), 0u);
    // The answer to a stop describes a service that is still ending. SERVICE_STOPPED is expected
    // only after the process has gone.
    EXPECT_EQ(status.current_state, platform::SERVICE_STOP_PENDING);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
    EXPECT_EQ(State(), platform::SERVICE_STOPPED);
    EXPECT_EQ(manager.Control("Plain", platform::SERVICE_CONTROL_STOP, status),
              platform::winerr::ServiceNotActive);
}

TEST_F(ServiceManagerRun, AnotherSpellingStartsControlsAndStopsTheInstalledService) {
    pid_t pid = 0;
    ASSERT_EQ(manager.Start("PLAIN", &pid), 0u);
    // The program runs under the installed spelling, which names its files.
    ASSERT_TRUE(WaitUntil([&] { return State() == platform::SERVICE_RUNNING; }));
    EXPECT_EQ(manager.Start("plain"), platform::winerr::ServiceAlreadyRunning);
    platform::ServiceStatus status;
    // Start, Query and Control each get a different spelling, while State() asks for "Plain", so
    // all of them must reach the same service.
    ASSERT_EQ(manager.Query("pLAIN", status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_RUNNING);
    EXPECT_EQ(manager.Control("plain", platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
    EXPECT_EQ(State(), platform::SERVICE_STOPPED);
}

TEST_F(ServiceManagerRun, KilledServiceReadsAsStoppedAndStartsAgain) {
    pid_t pid = 0;
    ASSERT_EQ(manager.Start("Plain", &pid), 0u);
    ASSERT_TRUE(WaitUntil([&] { return State() == platform::SERVICE_RUNNING; }));
    // SIGKILL leaves the program no chance to report a stop, so the manager has to notice the
    // death by itself instead of trusting the last reported state.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
    EXPECT_EQ(State(), platform::SERVICE_STOPPED);
    platform::ServiceStatus status;
    EXPECT_EQ(manager.Control("Plain", platform::SERVICE_CONTROL_STOP, status),
              platform::winerr::ServiceNotActive);
    // A separate variable, because the new process is the one to wait for at the end; the first
    // one is already gone.
    pid_t again = 0;
    ASSERT_EQ(manager.Start("Plain", &again), 0u);
    ASSERT_TRUE(WaitUntil([&] { return State() == platform::SERVICE_RUNNING; }));
    EXPECT_EQ(manager.Control("Plain", platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(again); }));
}

// A program that has reported its stop holds the service's liveness lock
// until its process ends. A start in that time (a restart after a stop, as an
// update does it) waits for that end and starts a new program.
TEST_F(ServiceManagerRun, AStartRightAfterAStopWaitsForTheEndingProgram) {
    platform::ServiceConfig config;
    config.name = "Lingering"; // ends three seconds after reporting its stop
    config.binary_path = kHelper;
    ASSERT_EQ(manager.Create(config, nullptr), 0u);
    // Like State(), but for this service, and again 0 when the query fails.
    const auto state = [&] {
        platform::ServiceStatus status;
        return manager.Query("Lingering", status) == platform::winerr::Success
                   ? status.current_state
                   : 0u;
    };
    pid_t first = 0;
    ASSERT_EQ(manager.Start("Lingering", &first), 0u);
    ASSERT_TRUE(WaitUntil([&] { return state() == platform::SERVICE_RUNNING; }));
    platform::ServiceStatus status;
    ASSERT_EQ(manager.Control("Lingering", platform::SERVICE_CONTROL_STOP, status), 0u);
    // This waits for the reported state and not for the process, so the Start below falls into the
    // time when the old program is still ending.
    ASSERT_TRUE(WaitUntil([&] { return state() == platform::SERVICE_STOPPED; }));

    pid_t second = 0;
    ASSERT_EQ(manager.Start("Lingering", &second), 0u);
    // A different process id shows that Start did not hand back the program that was ending.
    EXPECT_NE(second, first);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(first); }));
    ASSERT_TRUE(WaitUntil([&] { return state() == platform::SERVICE_RUNNING; }));
    EXPECT_EQ(manager.Control("Lingering", platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(second); }));
}

TEST_F(ServiceManagerRun, StopIsRefusedWhileStartIsPending) {
    platform::ServiceConfig config;
    config.name = "Never"; // the helper never reports running under this name
    config.binary_path = kHelper;
    ASSERT_EQ(manager.Create(config, nullptr), 0u);
    pid_t pid = 0;
    ASSERT_EQ(manager.Start("Never", &pid), 0u);
    // The interrogate control succeeds only once the program can be reached. Without this wait,
    // the stop could fail because nothing answers yet, and not because the start is pending.
    ASSERT_TRUE(WaitUntil([&] {
        platform::ServiceStatus status;
        return manager.Control("Never", platform::SERVICE_CONTROL_INTERROGATE, status) == 0u;
    }));
    platform::ServiceStatus status;
    EXPECT_EQ(manager.Control("Never", platform::SERVICE_CONTROL_STOP, status),
              platform::winerr::ServiceCannotAcceptCtrl);
    ASSERT_EQ(manager.Query("Never", status), 0u);
    // The refused stop must leave the state as it was. Since the service cannot be stopped by a
    // control, the test ends its process with a signal.
    EXPECT_EQ(status.current_state, platform::SERVICE_START_PENDING);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
}

TEST_F(ServiceManagerRun, ProgramThatNeverConnectsTimesOut) {
    platform::ServiceConfig config;
    config.name = "NoDispatcher";
    // Exits at once and never connects to the manager, so Start has to report the timeout, and the
    // service must then read as stopped and not as still starting.
    config.binary_path = "/bin/true";
    ASSERT_EQ(manager.Create(config, nullptr), 0u);
    EXPECT_EQ(manager.Start("NoDispatcher", nullptr, 5000),
              platform::winerr::ServiceRequestTimeout);
    platform::ServiceStatus status;
    ASSERT_EQ(manager.Query("NoDispatcher", status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
}

TEST_F(ServiceManagerRun, DeletingARunningServiceRemovesItOnceStopped) {
    pid_t pid = 0;
    ASSERT_EQ(manager.Start("Plain", &pid), 0u);
    ASSERT_TRUE(WaitUntil([&] { return State() == platform::SERVICE_RUNNING; }));
    // Deleting a running service succeeds but only marks it. Until the process ends, a further
    // delete, create or start is refused, while controls still work, so that the service can be
    // stopped.
    EXPECT_EQ(manager.Delete("Plain"), 0u);
    EXPECT_EQ(manager.Delete("Plain"), platform::winerr::ServiceMarkedForDelete);
    platform::ServiceConfig config;
    config.name = "Plain";
    config.binary_path = kHelper;
    EXPECT_EQ(manager.Create(config, nullptr), platform::winerr::ServiceMarkedForDelete);
    EXPECT_EQ(manager.Start("Plain"), platform::winerr::ServiceMarkedForDelete);
    platform::ServiceStatus status;
    EXPECT_EQ(manager.Control("Plain", platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
    // The removal needs no further call to Delete: once the process has gone, the service is no
    // longer found or listed.
    EXPECT_EQ(manager.Open("Plain"), platform::winerr::ServiceDoesNotExist);
    std::vector<std::string> names;
    ASSERT_EQ(manager.List(names), 0u);
    EXPECT_TRUE(names.empty());
}

TEST_F(ServiceManagerRun, ConcurrentStartsFromTwoThreadsOneGets1056) {
    // Neither expected result is 99, so a result that was never written would fail the checks
    // below.
    platform::WinError results[2] = {99, 99};
    pid_t pids[2] = {0, 0};
    std::thread a([&] { results[0] = manager.Start("Plain", &pids[0]); });
    // A second manager object on the same folder shares no memory with the first, so a lock inside
    // one object would not be enough to let just one start win.
    std::thread b([&] {
        platform::ServiceManager other(dir.path()); // another caller, same files
        results[1] = other.Start("Plain", &pids[1]);
    });
    a.join();
    b.join();
    // Either thread may win. With results {1056, 0} the smaller is 0 and the larger 1056, and the
    // swapped order gives the same.
    EXPECT_EQ(std::min(results[0], results[1]), 0u);
    EXPECT_EQ(std::max(results[0], results[1]), platform::winerr::ServiceAlreadyRunning);
    // Only the successful start is relied on for a process id.
    const pid_t pid = results[0] == 0 ? pids[0] : pids[1];
    ASSERT_TRUE(WaitUntil([&] { return State() == platform::SERVICE_RUNNING; }));
    platform::ServiceStatus status;
    EXPECT_EQ(manager.Control("Plain", platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
}

} // namespace
