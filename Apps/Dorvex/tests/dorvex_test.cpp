// The service object in this process: its settings on the shell, the daemon's
// switches, the usage text, the event log it writes to, Stop, and the helpers
// Run uses. Run itself is exercised on the real program (dorvex_program_test,
// dorvex_slow_test).
#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_database.h"
#include "dorvex.h"
#include "event_log.h"
#include "one_shot_post.h"
#include "support/daemon_test_env.h"
#include "support/temp_sysroot.h"

#include "platform/event_log.h"

#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

// Gives the test access to the shell members the daemon sets.
class ExposedDorvex : public CDorvex {
public:
    using CNTService::m_bFacelessMode;
    using CNTService::m_bServiceMode;
    using CNTService::m_dwControlsAccepted;
    using CNTService::m_dwDesiredAccess;
    using CNTService::m_dwErrorControl;
    using CNTService::m_dwServiceType;
    using CNTService::m_dwStartType;
    using CNTService::m_pszDisplayName;
    using CNTService::m_pszServiceName;
};

// g_stop_requested is global to the process, so a flag raised by one test would reach the next;
// the fixture clears it before and after each test.
class DorvexTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        g_stop_requested = false;
    }
    void TearDown() override {
        g_stop_requested = false;
        DaemonTest::TearDown();
    }
    // Runs ProcessCommandLine on the arguments (after the program name).
    BOOL Parse(CDorvex& service, std::vector<std::string> args) {
        args.insert(args.begin(), "Dorvex");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Moving the vector hands over its buffer, so the strings stay at the same addresses and
        // the pointers in argv stay valid, even for short strings that hold their characters
        // inside the object. Moving the strings one by one would break this.
        args_ = std::move(args); // the service keeps pointers into them
        return service.ProcessCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    }

    TempSysroot root_;
    std::vector<std::string> args_;
};

// The constructor publishes the object in g_service and the destructor clears it; the inner block
// lets the pointer be checked after the service is gone. Without switches the object is set to run
// as a service, not on the console.
TEST_F(DorvexTest, ShellSettingsAndTheGlobalPointer) {
    EXPECT_EQ(g_service, nullptr);
    {
        ExposedDorvex service;
        EXPECT_EQ(g_service, &service);
        EXPECT_STREQ(service.m_pszServiceName, "Dorvex");
        EXPECT_STREQ(service.m_pszDisplayName, "Veltrane Daemon Server");
        EXPECT_EQ(service.m_dwServiceType, 16u);
        EXPECT_EQ(service.m_dwStartType, 2u);
        EXPECT_EQ(service.m_dwErrorControl, 1u);
        EXPECT_EQ(service.m_dwDesiredAccess, 0xF01FFu);
        EXPECT_EQ(service.m_dwControlsAccepted, 5u);
        EXPECT_FALSE(service.m_bFacelessMode);
        EXPECT_TRUE(service.m_bServiceMode);
        EXPECT_FALSE(service.console_mode());
        EXPECT_EQ(service.mode(), CDorvex::kServe);
    }
    EXPECT_EQ(g_service, nullptr);
}

// Rows without -b, -r or -_ keep kServe and the service mode; those three choose another mode and
// turn the service mode off. -c and -C both set the company, which stays 0 when not given.
TEST_F(DorvexTest, DaemonSwitchesAreTakenBeforeTheServiceSwitches) {
    // -? ends each command line in the usage, so nothing runs.
    struct Case {
        std::vector<std::string> args;
        int mode;
        bool service_mode;
        const char* text;
        int company;
        const char* priority;
    };
    const Case cases[] = {
        {{"-?"}, CDorvex::kServe, true, nullptr, 0, nullptr},
        {{"-b", "update-check", "-c", "3", "-?"},
         CDorvex::kPostRequest,
         false,
         "update-check",
         3,
         nullptr},
        {{"-r", "MENU1", "-m", "below-normal", "-?"},
         CDorvex::kPostCommand,
         false,
         "MENU1",
         0,
         "below-normal"},
        {{"-_", "-h"}, CDorvex::kReplaceExecutable, false, nullptr, 0, nullptr},
        {{"-C", "12", "-?"}, CDorvex::kServe, true, nullptr, 12, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ExposedDorvex service;
        EXPECT_EQ(Parse(service, c.args), 1); // usage asked for: success
        EXPECT_EQ(service.mode(), c.mode);
        EXPECT_EQ(service.m_bServiceMode, c.service_mode);
        // Two null pointers count as equal here, so a row with nullptr checks that no text was set
        // at all, rather than an empty one.
        EXPECT_STREQ(service.text(), c.text);
        EXPECT_EQ(service.company(), c.company);
        EXPECT_STREQ(service.priority(), c.priority);
    }
}

// Covers a company that is not a number, switches whose value is missing, and -b given twice. The
// result 0 tells these errors from a usage text that was asked for, which gives 1.
TEST_F(DorvexTest, SwitchErrorsShowTheUsageAndFail) {
    const std::vector<std::vector<std::string>> cases = {
        {"-c", "abc"}, {"-c"}, {"-b"}, {"-r"}, {"-m"}, {"-b", "x", "-b", "y"}, {"-l"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        CDorvex service;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Parse(service, args), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Dorvex: Veltrane Daemon Server version 2.33.0.62179 (Release)", 0), 0u)
            << err;
    }
}

TEST_F(DorvexTest, UsageText) {
    EXPECT_EQ(CDorvex::UsageText(),
              "Veltrane Daemon Server version 2.33.0.62179 (Release)\r\n\r\nUsage:\r\n"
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
              "-m mode\tPriority mode (normal/below-normal)\r\n");
}

// The three calls leave three records in the event log but two rows in dx_log, because an
// information event with the default id is not stored there. The default id is replaced according
// to the type: 0xC0000002 for the error, 0x40000000 for the information.
TEST_F(DorvexTest, EventsReachTheEventLogAndTheStoredLog) {
    CDorvex service; // replaces the fixture's sink by the real event log
    open_daemon_database(15);
    ASSERT_NE(g_database, nullptr);
    log_error("disk %s full", "D:");
    log_message(kEventInformation, "%s", "plain");
    // The shell's own reports (here as the dispatcher would log them) take the same way.
    service.LogEvent("SetServiceStatus() failed", kEventError, kEventIdDefault);

    std::vector<platform::EventRecord> records;
    ASSERT_EQ(platform::EventLog::Read(root_.path(), records), 0u);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].source, "Dorvex");
    EXPECT_EQ(records[0].text, "disk D: full");
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].id, 0xC0000002u);
    EXPECT_EQ(records[1].text, "plain");
    EXPECT_EQ(records[1].id, 0x40000000u);
    EXPECT_EQ(records[2].text, "SetServiceStatus() failed");
    EXPECT_EQ(Query("SELECT message FROM dx_log ORDER BY rowid;"),
              (std::vector<std::string>{"disk D: full", "SetServiceStatus() failed"}));
}

TEST_F(DorvexTest, StopSetsTheFlagAndWakesTheLoop) {
    CDorvex service;
    service.Stop(); // before the configuration: no event yet, nothing breaks
    EXPECT_TRUE(g_stop_requested);
    g_stop_requested = false;
    // Loading the configuration, even an empty one, creates g_wake_event. The check after it shows
    // that the event starts unset, so it must be Shutdown that sets it.
    Load("");
    ASSERT_FALSE(g_wake_event->IsSet());
    service.Shutdown();
    EXPECT_TRUE(g_stop_requested);
    EXPECT_TRUE(g_wake_event->IsSet());
}

// The result keeps its last separator, so a file name can be appended directly. Without a slash or
// backslash the cut falls after the drive colon, and a bare program name gives an empty string.
TEST(DorvexStartup, ProgramFolder) {
    EXPECT_EQ(program_folder("/opt/dorvex/Dorvex"), "/opt/dorvex/");
    EXPECT_EQ(program_folder("C:\\Dorvex\\Dorvex.exe"), "C:\\Dorvex\\");
    EXPECT_EQ(program_folder("C:Dorvex.exe"), "C:");
    EXPECT_EQ(program_folder("Dorvex"), "");
}

// The network count is 1 for zero and otherwise the entry limited to 16. The worker count is the
// larger of the network count and MaxSessions, again limited to 16: {4, 9} gives 4 and 9, {2, 40}
// gives 2 and 16. Read as unsigned, -1 becomes 4294967295 and so ends at 16.
TEST(DorvexStartup, ThreadCounts) {
    struct Case {
        std::int32_t threads;
        std::int32_t max_sessions;
        unsigned network;
        unsigned workers;
    };
    const Case cases[] = {
        {1, 1, 1, 1}, // defaults (MaxSessions absent reads 1 here)
        {0, 1, 1, 1}, // Threads=0 gives one network thread
        {40, 1, 16, 16}, {16, 3, 16, 16}, {4, 1, 4, 4}, {4, 9, 4, 9},
        {2, 40, 2, 16},  {-1, 1, 16, 16}, // compared unsigned: a negative entry is large
        {3, -5, 3, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << "/" << c.max_sessions);
        const unsigned network = network_thread_count(c.threads);
        EXPECT_EQ(network, c.network);
        EXPECT_EQ(worker_thread_count(network, c.max_sessions), c.workers);
    }
}

// The path is cut before the numbered company folder, and the separator stays. In the second path
// the plain voze folder remains in the result, since the cut comes at VOZE2. A path without such a
// folder gives nullopt, as does an empty one.
TEST(DorvexStartup, CompanyRootFolder) {
    EXPECT_EQ(company_root_folder("..\\VOZe1\\Browser"), "..\\");
    EXPECT_EQ(company_root_folder("D:\\Data\\voze\\VOZE2\\Browser\\"), "D:\\Data\\voze\\");
    EXPECT_EQ(company_root_folder("C:\\Requests"), std::nullopt);
    EXPECT_EQ(company_root_folder(""), std::nullopt);
}

// The company goes into the URL when it is above zero; 0 and -1 leave the query out. The port is
// written as given, without a range check, as 70000 shows.
TEST(OneShotPost, UrlAndRuntimeCommandDocument) {
    EXPECT_EQ(local_post_url(2293, 0), "http://localhost:2293/raw");
    EXPECT_EQ(local_post_url(2293, 3), "http://localhost:2293/raw?qzco=3");
    EXPECT_EQ(local_post_url(70000, -1), "http://localhost:70000/raw");
    EXPECT_EQ(runtime_command_request("MENU1"),
              "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
              "<request xmlns=\"urn:skarvel\" version=\"1.3\" discard-response=\"Y\">"
              "<cmd>MENU1</cmd></request>\r\n");
    // Markup characters are escaped so that the command cannot break the document, and the
    // command's leading space is dropped.
    const std::string escaped = runtime_command_request(" A&B <C>");
    EXPECT_NE(escaped.find("<cmd>A&amp;B &lt;C&gt;</cmd>"), std::string::npos) << escaped;
}

} // namespace
