/*
 * Checks CNTService inside the test process: which action a command line leads to, what goes into
 * the event log and the registry, and what interactive runs, status reports and error texts
 * return. One subclass replaces the actions with a recorder, while another keeps the real
 * RunInteractive and replaces Run and Stop. Both republish base members, so that a test can set
 * the mode flags before a call or read results after it. Tests that inspect the log or registry
 * use a fixture with a temporary state folder and read that folder back through the platform
 * classes.
 */
#include "ntservice.h"

#include "support/temp_sysroot.h"

#include "platform/event_log.h"
#include "platform/registry.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Records which action ProcessCommandLine chose instead of running it.
class CRecorder : public CNTService {
public:
    CRecorder() : CNTService("RecSvc", "Recorder Service") {}

    // Usage has its own flag because showing it is not an action: after -? the action must still
    // read "none".
    void ShowUsage() override { usage = true; }
    void Run(int, char**) override {}
    void Stop() override {}
    BOOL RunAsService() override { return Record("service"); }
    BOOL Install() override { return Record("install"); }
    BOOL Uninstall() override { return Record("uninstall"); }
    BOOL Start() override { return Record("start"); }
    BOOL End() override { return Record("end"); }
    BOOL RunInteractive(int, char**, BOOL f) override {
        faceless = f;
        return Record(f ? "faceless" : "console");
    }

    BOOL Record(const char* what) {
        action = what;
        // ProcessCommandLine gives 1 or 0 when it ends with usage, so 7 shows that the chosen
        // action's own result was passed through.
        return 7;
    }

    using CNTService::m_bFacelessMode;
    using CNTService::m_bInteractive;
    using CNTService::m_bIsNT;
    using CNTService::m_bServiceMode;
    using CNTService::m_pszAccount;
    using CNTService::m_pszPassword;
    using CNTService::m_strUser;

    std::string action = "none";
    bool usage = false;
    BOOL faceless = -1;
};

// The mode flags that a case puts into the recorder. The defaults describe a program that has a
// service manager and may run faceless or as a service.
struct Policy {
    bool nt = true;
    bool faceless_mode = true;
    bool service_mode = true;
};

// The strings are this function's own writable copies, since ProcessCommandLine may overwrite an
// argument. They are gone on return, so a test that looks at them afterwards, as the password test
// does, must keep its own vector.
BOOL RunCommandLine(CRecorder& service, std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    // The pointers are taken after "prog" has been inserted, because the insertion can move the
    // strings and leave earlier pointers dangling.
    for (auto& a : args)
        argv.push_back(a.data());
    // argv ends with a null pointer that argc does not count: for "-i" alone, argc is 2 and argv
    // has 3 entries.
    argv.push_back(nullptr);
    return service.ProcessCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(NTService, ProcessCommandLineChoosesOneAction) {
    const Policy orvs{};
    const Policy no_scm{false, true, true};
    const Policy daemon{true, false, true};
    const Policy one_shot{true, false, false};
    struct Case {
        std::vector<std::string> args;
        Policy policy;
        const char* action;
        BOOL result; // 7: the action's own result
        bool usage;
    };
    // The typed order does not decide: -s with -u gives uninstall both ways round. A run switch
    // beats an install, and -f beats -d. When usage is shown, the result is 1 if it was asked for
    // and 0 after a switch error, such as a missing value or a repeated -d.
    const Case cases[] = {
        {{}, orvs, "service", 7, false},
        {{"-i"}, orvs, "install", 7, false},
        {{"-s"}, orvs, "start", 7, false},
        {{"-e"}, orvs, "end", 7, false},
        {{"-u"}, orvs, "uninstall", 7, false},
        {{"-s", "-u"}, orvs, "uninstall", 7, false}, // later in the table wins
        {{"-u", "-s"}, orvs, "uninstall", 7, false},
        {{"-e", "-i"}, orvs, "end", 7, false},
        {{"-d"}, orvs, "console", 7, false},
        {{"/D"}, orvs, "console", 7, false},
        {{"-f"}, orvs, "faceless", 7, false},
        {{"-f", "-d"}, orvs, "faceless", 7, false},
        {{"-d", "-i"}, orvs, "console", 7, false}, // nothing is installed
        {{"-x"}, orvs, "service", 7, false},       // unknown switch dropped
        {{"-?"}, orvs, "none", 1, true},
        {{"-h", "-i"}, orvs, "none", 1, true},
        {{"-i", "-l"}, orvs, "none", 0, true}, // switch error: usage, and a failure
        {{"-d", "-d"}, orvs, "none", 0, true},
        {{}, no_scm, "faceless", 7, false},
        {{"-i"}, no_scm, "install", 7, false},
        {{"-f"}, daemon, "service", 7, false}, // no faceless switch in the daemon
        {{}, daemon, "service", 7, false},
        {{"-d"}, daemon, "console", 7, false},
        {{"-d", "-i"}, daemon, "console", 7, false},
        {{"-i"}, one_shot, "console", 7, false}, // one-shot run: nothing is installed
        {{}, one_shot, "console", 7, false},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace + "nt=" + std::to_string(c.policy.nt) +
                     " faceless_mode=" + std::to_string(c.policy.faceless_mode) +
                     " service_mode=" + std::to_string(c.policy.service_mode));
        // A new recorder for each case keeps the action and usage flag of the case before from
        // passing for this one's result.
        CRecorder service;
        // The flags must be set before the command line is processed, as they decide what an empty
        // command line means: a service, faceless or console run.
        service.m_bIsNT = c.policy.nt;
        service.m_bFacelessMode = c.policy.faceless_mode;
        service.m_bServiceMode = c.policy.service_mode;
        EXPECT_EQ(RunCommandLine(service, c.args), c.result);
        EXPECT_EQ(service.action, c.action);
        EXPECT_EQ(service.usage, c.usage);
    }
}

TEST(NTService, AccountAndPasswordForInstallAndPasswordHiddenInArguments) {
    CRecorder service;
    // This covers both ways to give a value: as the next argument for -l, and joined to the switch
    // for -p.
    std::vector<std::string> args = {"prog", "-i", "-l", "svcuser", "-psecret"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(service.ProcessCommandLine(5, argv.data()), 7);
    EXPECT_EQ(service.action, "install");
    ASSERT_NE(service.m_pszAccount, nullptr);
    EXPECT_STREQ(service.m_pszAccount, "svcuser");
    ASSERT_NE(service.m_pszPassword, nullptr);
    // The member still reads "secret" although the argument is masked, so the password has to be
    // copied out before the stars are written. Here the six letters become six stars and the
    // argument keeps its length.
    EXPECT_STREQ(service.m_pszPassword, "secret");
    // The argument string itself no longer shows the password.
    EXPECT_EQ(args[4], std::string("-p******"));
}

// Members are built in the order declared and destroyed in reverse, so the state folder exists for
// the whole life of the service object.
class NTServiceState : public ::testing::Test {
protected:
    TempSysroot root;
    CRecorder service;
};

TEST_F(NTServiceState, LogEventPicksTheDefaultIdForTheType) {
    service.m_strUser = "alice";
    struct Case {
        WORD type;
        DWORD id;
        DWORD logged;
    };
    // Converted to DWORD, -1 and -2 both ask for the default id, which depends on the type: type 4
    // gives 0x40000000 for either. Another id, such as 3, is logged as it is.
    const Case cases[] = {
        {1, static_cast<DWORD>(-1), 0xC0000002},
        {2, static_cast<DWORD>(-1), 0x80000001},
        {4, static_cast<DWORD>(-1), 0x40000000},
        {4, static_cast<DWORD>(-2), 0x40000000},
        {1, 3, 3},
    };
    for (const auto& c : cases)
        service.LogEvent("line one\nline two", c.type, c.id);
    std::vector<platform::EventRecord> records;
    ASSERT_EQ(platform::EventLog::Read(root.path(), records), 0u);
    // The sizes must match before the loop, which uses one index for both lists and relies on
    // records being read in the order they were logged.
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].source, "RecSvc");
        EXPECT_EQ(records[i].type, cases[i].type);
        EXPECT_EQ(records[i].id, cases[i].logged);
        EXPECT_EQ(records[i].user, "alice");
        EXPECT_EQ(records[i].text, "line one\nline two");
    }
}

TEST_F(NTServiceState, EventSourceIsAddedOnceAndRemovedKeepingOtherSourcesInOrder) {
    platform::Registry registry(root.path());
    ASSERT_EQ(registry.CreateKey(kEventLogApplicationKey), 0u);
    ASSERT_EQ(registry.SetMultiString(kEventLogApplicationKey, "Sources", {"Alpha", "Beta"}), 0u);

    // The second call must change nothing: a repeated install may not list the source twice.
    service.AddEventSource("/opt/merovane/orvs", 7);
    service.AddEventSource("/opt/merovane/orvs", 7);
    std::vector<std::string> sources;
    ASSERT_EQ(registry.GetMultiString(kEventLogApplicationKey, "Sources", sources), 0u);
    EXPECT_EQ(sources, (std::vector<std::string>{"Alpha", "Beta", "RecSvc"}));
    const std::string key = std::string(kEventLogApplicationKey) + "\\RecSvc";
    std::string file;
    DWORD types = 0;
    EXPECT_EQ(registry.GetString(key, "EventMessageFile", file), 0u);
    EXPECT_EQ(file, "/opt/merovane/orvs");
    EXPECT_EQ(registry.GetDword(key, "TypesSupported", types), 0u);
    EXPECT_EQ(types, 7u);

    // The list now holds the name twice, so removal has to take out both entries, not just the
    // first, and close the gaps without reordering the rest.
    ASSERT_EQ(registry.SetMultiString(kEventLogApplicationKey, "Sources",
                                      {"Alpha", "RecSvc", "Beta", "RecSvc", "Gamma"}),
              0u);
    service.RemoveEventSource();
    ASSERT_EQ(registry.GetMultiString(kEventLogApplicationKey, "Sources", sources), 0u);
    EXPECT_EQ(sources, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_FALSE(registry.KeyExists(key));
}

TEST_F(NTServiceState, FailedStatusReportIsLogged) {
    // Outside a service run there is no status handle: the report fails.
    EXPECT_FALSE(service.ReportStatus(platform::SERVICE_RUNNING, 3000));
    std::vector<platform::EventRecord> records;
    ASSERT_EQ(platform::EventLog::Read(root.path(), records), 0u);
    // The failed report adds one entry of its own, with the default id that LogEvent picks for
    // type 1.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "SetServiceStatus() failed");
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].id, 0xC0000002u);
}

// Runs the real RunInteractive; Run only counts its calls.
class CConsoleRun : public CNTService {
public:
    CConsoleRun() : CNTService("ConSvc", "Console Service") {}
    // Run returns nothing, so it signals failure through the exit code member, which
    // RunInteractive turns into a result of 0.
    void Run(int, char**) override {
        ++runs;
        if (fail)
            m_dwWin32ExitCode = platform::winerr::ServiceSpecificError;
    }
    void Stop() override {}
    using CNTService::m_bServiceMode;
    int runs = 0;
    bool fail = false;
};

TEST(NTService, AFailedRunFailsTheInteractiveRun) {
    for (const bool faceless : {false, true}) {
        CConsoleRun service;
        service.fail = true;
        char arg0[] = "prog";
        char* argv[] = {arg0, nullptr};
        // GoogleTest allows one stdout capture at a time, so each pass has to end its capture
        // before the next begins.
        testing::internal::CaptureStdout();
        EXPECT_EQ(service.RunInteractive(1, argv, faceless ? 1 : 0), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(service.runs, 1);
    }
}

TEST(NTService, ConsoleRunPrintsItsLineOnlyInServiceMode) {
    for (const bool service_mode : {true, false}) {
        CConsoleRun service;
        // Turning service mode off makes this a one-shot run: Run is still called once and the
        // result is still 1, but nothing is printed.
        service.m_bServiceMode = service_mode;
        char arg0[] = "prog";
        char* argv[] = {arg0, nullptr};
        testing::internal::CaptureStdout();
        EXPECT_EQ(service.RunInteractive(1, argv, 0), 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(service.runs, 1);
        EXPECT_EQ(out,
                  service_mode
                      ? "Running Console Service in Console mode.  Ctrl-C or Ctrl-Break to stop.\n"
                      : "");
    }
}

TEST(NTService, LastErrorTextNeedsRoomToSpare) {
    CNTService::SetLastError(1073);
    const std::string text = "The specified service already exists.";
    char buffer[256];
    EXPECT_EQ(std::string(CNTService::LastErrorText(buffer, 255)), text);
    // The text, its two-character line break and 14 bytes to spare.
    std::vector<char> exact(text.size() + 16);
    // The text has 37 characters, so 53 bytes are just enough and the 52 tried below are not.
    EXPECT_EQ(
        std::string(CNTService::LastErrorText(exact.data(), static_cast<DWORD>(exact.size()))),
        text);
    // The x filling ensures that the empty result cannot come from zero bytes that were already in
    // the buffer.
    std::vector<char> small(text.size() + 15, 'x');
    EXPECT_EQ(
        std::string(CNTService::LastErrorText(small.data(), static_cast<DWORD>(small.size()))), "");
}

TEST(NTService, NoStatusIsReportedInInteractiveOrOneShotRuns) {
    CRecorder service;
    // There is no status handle here either, yet the call succeeds: in these modes the report is
    // skipped and counts as done, where a service run would fail and log it.
    service.m_bInteractive = 1;
    EXPECT_TRUE(service.ReportStatus(platform::SERVICE_RUNNING, 3000));
    CRecorder one_shot;
    one_shot.m_bServiceMode = false;
    EXPECT_TRUE(one_shot.ReportStatus(platform::SERVICE_RUNNING, 3000));
}

} // namespace
