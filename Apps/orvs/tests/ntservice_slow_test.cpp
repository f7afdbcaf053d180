// The service shell's whole life cycle against a temporary state folder, with
// the real test service program and svcctl.
#include "support/child_process.h"
#include "support/temp_sysroot.h"

#include "ntservice.h"

#include "platform/event_log.h"
#include "platform/hidden_window.h"
#include "platform/registry.h"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

// The tests compare this exact string with the binary path that an install records, so the program
// has to register the path it was started under.
const std::string kService = std::string(MEROVANE_TEST_HELPER_DIR) + "/shell_test_service";
const std::string kSvcctl = MEROVANE_SVCCTL;
// HiddenWindow::Find looks a window up by this name within the state folder, so the faceless tests
// depend on the test service program using the same class name.
const char* kWindowClass = "TestServiceHiddenWindow";

// The programs run as child processes, and the tests then look at what those left behind through
// the platform classes opened on the same state folder. GoogleTest builds a new fixture for each
// test, so no installed service or event carries over.
class ServiceLifeCycle : public ::testing::Test {
protected:
    // The arguments are taken by value so that the program path can be put in front of them; the
    // result is the program's exit code, and env adds variables for this one run.
    int Service(std::vector<std::string> args, std::string* output = nullptr,
                std::vector<std::string> env = {}) {
        args.insert(args.begin(), kService);
        return RunProgram(args, output, env);
    }
    int Svcctl(std::vector<std::string> args, std::string* output = nullptr) {
        args.insert(args.begin(), kSvcctl);
        return RunProgram(args, output);
    }
    // State and pid of TestSvc as svcctl reports them.
    std::string Query(pid_t* pid = nullptr) {
        std::string out;
        // A failure comes back as text in place of a state. A comparison with "RUNNING" then fails
        // and shows the output, and inside WaitUntil it just counts as not yet there. The caller's
        // pid stays unchanged.
        if (Svcctl({"query", "TestSvc"}, &out) != 0)
            return "error: " + out;
        std::smatch m;
        // A line such as "TestSvc RUNNING pid 4711" yields "RUNNING" and 4711. The pid field has
        // to be there for a stopped service too, or the "STOPPED" checks would get the unreadable
        // text.
        if (!std::regex_search(out, m, std::regex("^TestSvc (\\S+) pid (\\d+)")))
            return "unreadable: " + out;
        if (pid != nullptr)
            *pid = static_cast<pid_t>(std::stol(m[2]));
        // The match refers to characters inside out; the conversion to std::string copies them
        // before out is destroyed.
        return m[1];
    }
    // The status of the read is dropped. Callers compare the result with non-empty lists, so a
    // list that stays empty fails there.
    std::vector<std::string> Sources() {
        platform::Registry registry(root.path());
        std::vector<std::string> sources;
        registry.GetMultiString(kEventLogApplicationKey, "Sources", sources);
        return sources;
    }
    std::vector<platform::EventRecord> Events() {
        std::vector<platform::EventRecord> records;
        platform::EventLog::Read(root.path(), records);
        return records;
    }

    // As a fixture member it outlives the locals of a test body, so child processes and registry
    // objects declared there are destroyed before the folder object.
    TempSysroot root;
};

TEST_F(ServiceLifeCycle, InstallStartStopKillStartAgainUninstall) {
    platform::Registry registry(root.path());
    // Two foreign sources are put in first, so that the install can be seen to append its own name
    // and the uninstall to take out just that one.
    ASSERT_EQ(registry.CreateKey(kEventLogApplicationKey), 0u);
    ASSERT_EQ(registry.SetMultiString(kEventLogApplicationKey, "Sources", {"Alpha", "Beta"}), 0u);

    std::string out;
    ASSERT_EQ(Service({"-i"}, &out), 0) << out;
    EXPECT_EQ(out, "Test Service installed.\n");
    // The refused second install must also leave the source list alone: the check below expects
    // TestSvc in it once.
    EXPECT_EQ(Service({"-i"}, &out), 1);
    EXPECT_EQ(out, "CreateService failed - The specified service already exists.\n");
    EXPECT_EQ(Sources(), (std::vector<std::string>{"Alpha", "Beta", "TestSvc"}));
    auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text, "Service installed");
    EXPECT_EQ(events.back().id, 0x40000000u);
    EXPECT_EQ(Query(), "STOPPED");

    // Start: the program runs detached and reports running.
    ASSERT_EQ(Service({"-s"}, &out), 0) << out;
    // The pattern takes one dot or more before the line break, so the test does not depend on how
    // many progress dots a slow start prints.
    EXPECT_TRUE(std::regex_match(
        out, std::regex("Starting up Test Service\\.\\.*\nTest Service started\\.\n")))
        << out;
    pid_t pid = 0;
    EXPECT_EQ(Query(&pid), "RUNNING");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(ProcessGone(pid));
    // A refused start prints a single dot and the reason, which is why this text can be compared
    // exactly.
    EXPECT_EQ(Service({"-s"}, &out), 1);
    EXPECT_EQ(out, "Starting up Test Service.\nTest Service failed to start: An instance of the "
                   "service is already running.\n");

    // End: the stop control goes through the control socket; the process ends.
    ASSERT_EQ(Service({"-e"}, &out), 0) << out;
    EXPECT_TRUE(std::regex_match(
        out, std::regex("Stopping Test Service\\.\\.*\nTest Service stopped\\.\n")))
        << out;
    // The pid was read while the service ran and is still the old one here, as a later Query()
    // without a pointer does not touch it.
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 30000));
    EXPECT_EQ(Query(), "STOPPED");
    EXPECT_EQ(Service({"-e"}, &out), 1); // not running: no stop control accepted, no message
    EXPECT_EQ(out, "");

    // A killed service reads as stopped and can be started again.
    ASSERT_EQ(Svcctl({"start", "TestSvc"}, &out), 0) << out;
    // Each poll rewrites pid, so once the state is RUNNING it holds the new process and the kill
    // below does not go to the one that ended earlier.
    ASSERT_TRUE(WaitUntil([&] { return Query(&pid) == "RUNNING"; }, 30000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 30000));
    // SIGKILL cannot be caught, so the program had no chance to report a stop itself. The state is
    // read after the process is gone, not while it may still be ending.
    EXPECT_EQ(Query(), "STOPPED");
    ASSERT_EQ(Svcctl({"start", "TestSvc"}, &out), 0) << out;
    ASSERT_TRUE(WaitUntil([&] { return Query(&pid) == "RUNNING"; }, 30000));

    // Uninstall stops the running service, deletes it and its event source.
    ASSERT_EQ(Service({"-u"}, &out), 0) << out;
    EXPECT_TRUE(std::regex_match(
        out,
        std::regex(
            "Stopping Test Service\\.\\.*\nTest Service stopped\\.\nTest Service removed\\.\n")))
        << out;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 30000));
    EXPECT_EQ(Sources(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_FALSE(registry.KeyExists(std::string(kEventLogApplicationKey) + "\\TestSvc"));
    EXPECT_NE(Svcctl({"query", "TestSvc"}, &out), 0);
    // 1060 is the Win32 error for a service that does not exist; the repeated uninstall below
    // prints its text.
    EXPECT_NE(out.find("(1060)"), std::string::npos) << out;

    // Uninstalling again stops at the service that is not there.
    EXPECT_EQ(Service({"-u"}, &out), 1);
    EXPECT_EQ(
        out,
        "OpenService failed - The specified service does not exist as an installed service.\n");
}

TEST_F(ServiceLifeCycle, InstallRecordsTheAccountAndNeverThePassword) {
    std::string out;
    ASSERT_EQ(Service({"-i", "-l", "svcuser", "-p", "s3cr3t-pass"}, &out), 0) << out;
    EXPECT_EQ(out.find("s3cr3t-pass"), std::string::npos);
    platform::ServiceManager manager(root.path());
    platform::ServiceConfig config;
    ASSERT_EQ(manager.QueryConfig("TestSvc", config), 0u);
    EXPECT_EQ(config.account, "svcuser");
    // The path is recorded without the install switches, so the account is found in its own field
    // and not in the command.
    EXPECT_EQ(config.binary_path, kService);
    EXPECT_EQ(Svcctl({"events"}, &out), 0);
    EXPECT_EQ(out.find("s3cr3t-pass"), std::string::npos);
    // Nothing under the state folder holds it.
    EXPECT_NE(RunProgram({"/bin/grep", "-r", "-q", "s3cr3t-pass", root.path()}, nullptr), 0);
    // The same usage text can mean success or failure: a switch error exits with 1, while asking
    // for it with -? exits with 0.
    EXPECT_EQ(Service({"-i", "-l"}, &out), 1); // -l without its value: usage, and a failure
    EXPECT_EQ(out, "Test Service: Usage: -? -h -i -u -s -e -l -p -d -f\n");
    EXPECT_EQ(Service({"-?"}, &out), 0);
}

TEST_F(ServiceLifeCycle, RunFromAShellTheDispatcherFailsAndIsLogged) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // All three command lines end as a plain service run, which fails because no service
    // controller started the process.
    const Case cases[] = {
        {{}, {}},
        {{"-x"}, {}},                         // unknown switch dropped: a service run
        {{"-f"}, {"MEROVANE_TEST_DAEMON=1"}}, // the daemon has no faceless switch
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Service(c.args, &out, c.env), 1) << out;
        const auto events = Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().source, "TestSvc");
        EXPECT_EQ(events.back().type, 1);
        EXPECT_EQ(events.back().id, 0xC0000002u);
        EXPECT_EQ(events.back().text,
                  "The service process could not connect to the service controller.");
    }
    // Nothing is installed in this test, so no install event is mixed in: three cases leave three
    // records.
    EXPECT_EQ(Events().size(), std::size(cases));
}

TEST_F(ServiceLifeCycle, ConsoleRunStopsCleanlyOnCtrlC) {
    ChildProcess child;
    ASSERT_TRUE(child.Start({kService, "-d"}));
    // The signal must wait for this line. Sent earlier, it could arrive before the program handles
    // it and end the process by the signal's default action.
    ASSERT_TRUE(child.WaitForOutput("running\n", 10000)) << child.output();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(10000), 0);
    EXPECT_EQ(child.output(),
              "Running Test Service in Console mode.  Ctrl-C or Ctrl-Break to stop.\n"
              "running\n"
              "Stopping Test Service.\n"
              "stopped\n");
}

// The failure must show in the exit code of a console run, in that of -s, and in the status kept
// for the stopped service.
TEST_F(ServiceLifeCycle, AFailedStartIsAFailureInEveryMode) {
    const std::vector<std::string> fail = {"MEROVANE_TEST_FAIL_START=1"};
    std::string out;
    EXPECT_EQ(Service({"-d"}, &out, fail), 1);
    EXPECT_EQ(out, "Running Test Service in Console mode.  Ctrl-C or Ctrl-Break to stop.\n"
                   "failed\n");

    // As a service: -s sees it stop instead of running, and the stopped
    // service shows the exit codes of its failed run.
    ASSERT_EQ(Service({"-i"}, &out), 0) << out;
    ::setenv("MEROVANE_TEST_FAIL_START", "1", 1);
    // The variable is set in the test's own environment around this one call and removed before
    // the checks, so the later svcctl and -u runs do not inherit it.
    const int started = Service({"-s"}, &out);
    ::unsetenv("MEROVANE_TEST_FAIL_START");
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(std::regex_match(
        out, std::regex("Starting up Test Service\\.\\.*\nTest Service failed to start\\.\n")))
        << out;
    platform::ServiceManager manager(root.path());
    platform::ServiceStatus status;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // STOPPED alone is not enough, as it could be seen before the exit code of the failed
            // run is there. The order matters too: status is looked at after Query has succeeded.
            return manager.Query("TestSvc", status) == 0 &&
                   status.current_state == platform::SERVICE_STOPPED &&
                   status.win32_exit_code != 0;
        },
        5000));
    // This code, 1066, says that the real reason is in the service-specific code, here 1; svcctl
    // prints both.
    EXPECT_EQ(status.win32_exit_code, platform::winerr::ServiceSpecificError);
    EXPECT_EQ(status.service_specific_exit_code, 1u);
    EXPECT_EQ(Svcctl({"query", "TestSvc"}, &out), 0);
    EXPECT_NE(out.find("TestSvc exit code 1066 (service-specific 1)"), std::string::npos) << out;
    EXPECT_EQ(Service({"-u"}, &out), 0) << out;
}

TEST_F(ServiceLifeCycle, ConsoleRunStopsOnSigterm) {
    ChildProcess child;
    ASSERT_TRUE(child.Start({kService, "-d"}));
    ASSERT_TRUE(child.WaitForOutput("running\n", 10000)) << child.output();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(10000), 0);
    EXPECT_NE(child.output().find("Stopping Test Service.\nstopped\n"), std::string::npos)
        << child.output();
}

TEST_F(ServiceLifeCycle, FacelessRunIsStoppedThroughItsWindow) {
    ChildProcess child;
    ASSERT_TRUE(child.Start({kService, "-f"}));
    // The window is the sign that the faceless run is up; without this wait, -s and -e below could
    // look for it too early.
    ASSERT_TRUE(
        WaitUntil([&] { return platform::HiddenWindow::Find(root.path(), kWindowClass); }, 10000));
    const std::vector<std::string> no_scm = {"MEROVANE_TEST_NO_SCM=1"};
    std::string out;
    // No service was installed here. With the service manager switched off, the running window
    // makes -s refuse and gives -e something to stop.
    EXPECT_EQ(Service({"-s"}, &out, no_scm), 1);
    EXPECT_EQ(out, "Test Service already started.\n");
    EXPECT_EQ(Service({"-e"}, &out, no_scm), 0) << out;
    EXPECT_EQ(out, "Stopping Test Service.\nTest Service stopped.\n");
    EXPECT_EQ(child.Wait(10000), 0);
    EXPECT_EQ(child.output(), "running\nstopped\n");
    EXPECT_FALSE(platform::HiddenWindow::Find(root.path(), kWindowClass));
    EXPECT_EQ(Service({"-e"}, &out, no_scm), 1); // no window: nothing to end
}

TEST_F(ServiceLifeCycle, FacelessRunEndsOnSystemShutdown) {
    ChildProcess child;
    ASSERT_TRUE(child.Start({kService, "-f"}));
    ASSERT_TRUE(
        WaitUntil([&] { return platform::HiddenWindow::Find(root.path(), kWindowClass); }, 10000));
    // SIGTERM plays the part of the system shutdown, and the faceless run must still leave through
    // its normal stop, printing "stopped" and taking its window away.
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(10000), 0);
    EXPECT_EQ(child.output(), "running\nstopped\n");
    EXPECT_FALSE(platform::HiddenWindow::Find(root.path(), kWindowClass));
}

TEST_F(ServiceLifeCycle, WithoutAServiceManagerTheProgramRunsFaceless) {
    const std::vector<std::string> no_scm = {"MEROVANE_TEST_NO_SCM=1"};
    platform::Registry registry(root.path());
    std::string out;
    ASSERT_EQ(Service({"-i"}, &out, no_scm), 0) << out;
    EXPECT_EQ(out, "Test Service installed.\n");
    std::string path;
    // Without a service manager the install leaves a registry value holding the program path, and
    // the uninstall below has to remove it.
    EXPECT_EQ(registry.GetString(kRunServicesKey, "TestSvc", path), 0u);
    EXPECT_EQ(path, kService);

    // -s starts the program again, detached and without arguments: faceless.
    ::setenv("MEROVANE_TEST_NO_SCM", "1", 1);
    const int started = Service({"-s"}, &out);
    ::unsetenv("MEROVANE_TEST_NO_SCM");
    ASSERT_EQ(started, 0) << out;
    EXPECT_EQ(out, "Starting up Test Service.\nTest Service started.\n");
    // The start can return before the new process has its window, so the test polls for it.
    ASSERT_TRUE(
        WaitUntil([&] { return platform::HiddenWindow::Find(root.path(), kWindowClass); }, 10000));

    // No ChildProcess object owns the process that -s started, so this uninstall is also what ends
    // it.
    ASSERT_EQ(Service({"-u"}, &out, no_scm), 0) << out;
    EXPECT_EQ(out, "Stopping Test Service.\nTest Service stopped.\nTest Service removed.\n");
    EXPECT_FALSE(platform::HiddenWindow::Find(root.path(), kWindowClass));
    EXPECT_NE(registry.GetString(kRunServicesKey, "TestSvc", path), 0u);
    EXPECT_EQ(Service({"-u"}, &out, no_scm), 1); // the value is gone: failure
}

TEST_F(ServiceLifeCycle, TwoConcurrentStartsOneGets1056) {
    std::string out;
    ASSERT_EQ(Service({"-i"}, &out), 0) << out;
    ChildProcess first, second;
    ASSERT_TRUE(first.Start({kSvcctl, "start", "TestSvc"}));
    ASSERT_TRUE(second.Start({kSvcctl, "start", "TestSvc"}));
    const int a = first.Wait(20000);
    const int b = second.Wait(20000);
    // With exit codes 0 and 1, a sum of 1 means one winner and one loser: two successes would give
    // 0 and two refusals 2. Which one wins is left open.
    EXPECT_EQ(a + b, 1) << first.output() << second.output();
    const std::string& loser = a == 1 ? first.output() : second.output();
    EXPECT_NE(loser.find("(1056)"), std::string::npos) << loser;
    pid_t pid = 0;
    // The service has to be running before the stop is sent, and the pid is needed to see the
    // process end before the delete.
    ASSERT_TRUE(WaitUntil([&] { return Query(&pid) == "RUNNING"; }, 30000));
    ASSERT_EQ(Svcctl({"stop", "TestSvc"}, &out), 0) << out;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 30000));
    EXPECT_EQ(Svcctl({"delete", "TestSvc"}, &out), 0) << out;
    EXPECT_EQ(Svcctl({"list"}, &out), 0);
    EXPECT_EQ(out, "");
}

} // namespace
