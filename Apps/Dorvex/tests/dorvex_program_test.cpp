// The built program's command line: usage and switch errors, the one-shot
// modes (which do their job and end), and a service run started from a shell.
// Each run ends on its own; nothing waits for time to pass.
#include "support/dorvex_copy.h"

#include <filesystem>
#include <fstream>

namespace {

using DorvexProgram = DorvexCopy;

// Usage text ends its lines with CR LF, while the banner below uses bare LF. The tests compare
// bytes, so the two must not be unified.
const char kUsageStart[] = "Dorvex: Veltrane Daemon Server version 2.33.0.62179 (Release)\r\n";
const char kBanner[] = "\nDorvex - Veltrane Daemon Server 2.33.0.62179\n\n";

TEST_F(DorvexProgram, UsageAndSwitchErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    // A switch without its value, or -c with text that is no number, prints the same usage as -?
    // but exits with 1.
    const Case cases[] = {
        {{"-?"}, 0}, {{"-h"}, 0}, {{"-c", "abc"}, 1},     {{"-c"}, 1}, {{"-b"}, 1}, {{"-r"}, 1},
        {{"-m"}, 1}, {{"-l"}, 1}, {{"-b", "x", "-?"}, 0}, // usage wins over the one-shot run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string out;
        EXPECT_EQ(Run(c.args, &out), c.exit_code);
        EXPECT_EQ(out.rfind(kUsageStart, 0), 0u) << out;
        EXPECT_NE(out.find("-m mode\tPriority mode (normal/below-normal)\r\n"), std::string::npos);
        EXPECT_EQ(out.find("Dorvex - "), std::string::npos) << "nothing runs";
    }
    // Checked once after all the cases: none of them may get as far as creating the database.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Dorvex.db"));
}

TEST_F(DorvexProgram, OneShotModesStartUpAndEndWithoutServing) {
    WriteIni(std::string(kHighPortsIni) + "[Merovane]\r\nBrowserPath=C:\\Requests\r\n");
    // Written once, before the loop: the first run has to remove this log, and the later runs must
    // not leave a new one.
    std::ofstream(dir_ / "Dorvex.log") << "old log";
    const std::vector<std::vector<std::string>> cases = {
        {"-r", "MENU1", "-c", "3"},
        {"-b", "update-check", "-m", "below-normal"},
        {"-_"},
        {"-b", "x", "-i"}, // the one-shot post runs; nothing is installed
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::string out;
        EXPECT_EQ(Run(args, &out), 0) << out;
        // No console-mode line, the banner, the configuration with its
        // database, and no serving.
        EXPECT_EQ(out.rfind(kBanner, 0), 0u) << out;
        EXPECT_NE(out.find("Online IDs: Failed to find VOZe folder\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("started."), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "Dorvex.log"));
        EXPECT_TRUE(std::filesystem::exists(dir_ / "Dorvex.db"));
    }
    // The -i in the last case would have left this service file if it had been acted on.
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/services/Dorvex.conf"));
}

// Installs the program first, so that there is an installed program to compare with. Then -_ is
// run from two wrong places: from the installed file itself, and from a .tmp file whose name
// belongs to another program.
TEST_F(DorvexProgram, ReplaceModeRefusesAnythingButADownloadOfTheInstalledProgram) {
    WriteIni(kHighPortsIni);
    std::string out;
    ASSERT_EQ(Run({"-i"}, &out), 0) << out;
    const std::string other = (dir_ / "Other").string();
    std::filesystem::copy_file(program_, other);
    std::filesystem::copy_file(program_, other + ".tmp");
    const std::string refused = "Update Check: Service Replace option used on invalid exe\n";
    // RunProgram takes the program to start as its first argument, which lets the same switch run
    // from either file. A refusal still exits with 0, so only the text tells it from a
    // replacement.
    for (const std::string& program : {program_, other + ".tmp"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(RunProgram({program, "-_"}, &out), 0);
        EXPECT_NE(out.find(refused), std::string::npos) << out;
    }
    // Nothing was stopped, moved or copied.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".backup"), std::string::npos) << name;
        EXPECT_EQ(name.find(".new"), std::string::npos) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(program_));
    // The refusals are counted by their text, so other events do not matter. Event texts carry no
    // line end, hence the added newline; two runs must give exactly two.
    int refusals = 0;
    for (const auto& event : Events())
        refusals += event.text + "\n" == refused ? 1 : 0;
    EXPECT_EQ(refusals, 2);
}

// Without -d the program expects to be started as a service. From a shell that fails with exit
// code 1 and prints nothing, so the event log is the one place where the reason shows.
TEST_F(DorvexProgram, ServiceRunFromAShellFailsAndIsLogged) {
    WriteIni(kHighPortsIni);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-f"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::string out;
        EXPECT_EQ(Run(args, &out), 1) << out;
        EXPECT_EQ(out, "");
        const auto events = Events();
        // Stops the test here if nothing was logged, since back() on an empty list is undefined.
        // The newest event is the one read because events of earlier runs stay in the log.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().source, "Dorvex");
        EXPECT_EQ(events.back().type, 1);
        EXPECT_EQ(events.back().text,
                  "The service process could not connect to the service controller.");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Dorvex.db")) << "Run never started";
}

} // namespace

namespace {

// Runs the hook recorder (dorvex_hook_order) in the copy's place: the order in
// which Run reaches the parts behind the hooks, among its own lines.
class DorvexHookOrder : public DorvexCopy {
protected:
    // The base class has to run first: it prepares the folder that the recorder is copied into and
    // that canonical() needs to exist. The ini path is resolved through links because the
    // recorder's lines are compared with it as exact text.
    void SetUp() override {
        DorvexCopy::SetUp();
        CopyProgram(std::string(MEROVANE_TEST_HELPER_DIR) + "/dorvex_hook_order");
        ini_ = (std::filesystem::canonical(dir_) / "Dorvex.ini").string();
    }
    // The lines of load_configuration and the online ids, common to every run.
    std::string StartUp() const {
        return std::string(kBanner) + "hook check_fatal_mode\nhook init_mail_sender " + ini_ +
               "\nhook load_online_ids ..\\\n";
    }
    // The full order of a serving run. The caller passes the hub line, empty when no hub
    // connection is expected, and the port as the listener should receive it. The missing request
    // folder is reported, yet the scan and the timed work still follow.
    std::string Serving(const std::string& hub_line, const std::string& port) const {
        return "hook start_update_server " + ini_ + "\nhook create_tls_context " + ini_ + "\n" +
               hub_line + "hook start_listener 0.0.0.0 " + port +
               " tls\n"
               "Veltrane Daemon Server 2.33.0.62179 started.\n"
               // The default request folder lies outside the test folder.
               "Could not open change notification handle on ../VOZe1/Browser/ with error 3\n"
               "hook scan_request_folder first=1 wait=300000\n"
               "hook run_timed_work\n"
               "hook stop_all_daemon_processes\n"
               "Veltrane Daemon Server 2.33.0.62179 stopped.\n"
               "hook close_mail_sender\n";
    }

    std::string ini_;
};

const char kConsoleLine[] =
    "Running Veltrane Daemon Server in Console mode.  Ctrl-C or Ctrl-Break to stop.\n";
// The ini files used with this line name a hub but add no HubPort or TLS setting of their own.
const char kHub[] = "hook start_hub_connection hub.test 2293 tls\n";

TEST_F(DorvexHookOrder, ConsoleRunStartsAndStopsInOrder) {
    WriteIni(HighPortsIni("Hub=hub.test\r\n") + "Threads=2\r\n");
    std::string out;
    EXPECT_EQ(Run({"-d"}, &out), 0);
    EXPECT_EQ(out, kConsoleLine + StartUp() + Serving(kHub, std::to_string(TestDaemonPort())));
}

// Hub is still set here, so the empty hub line shows that MerovanePath overrides it. The listener
// and the rest of the serving order stay as they were.
TEST_F(DorvexHookOrder, ForwardModeMakesNoHubConnection) {
    WriteIni(HighPortsIni("Hub=hub.test\r\n") +
             "[Merovane]\r\nMerovanePath=https://upstream.test/raw\r\n");
    std::string out;
    EXPECT_EQ(Run({"-d"}, &out), 0);
    EXPECT_EQ(out, kConsoleLine + StartUp() + Serving("", std::to_string(TestDaemonPort())));
}

// 70000 - 65536 = 4464, which is the port the listener is given. The number is not refused or
// replaced by a default.
TEST_F(DorvexHookOrder, ListenerTakesTheLow16BitsOfThePort) {
    WriteIni("[Server]\r\nPort=70000\r\nHub=hub.test\r\n");
    std::string out;
    EXPECT_EQ(Run({"-d"}, &out), 0);
    EXPECT_EQ(out, kConsoleLine + StartUp() + Serving(kHub, "4464"));
    // The local posts use the port as read, and fail there.
    EXPECT_EQ(Run({"-r", "MENU1"}, &out), 0);
    EXPECT_NE(out.find("hook post_to_daemon http://localhost:70000/raw no-reply"),
              std::string::npos)
        << out;
}

// The update server is started before the TLS context, so its line still appears. After the
// failure there is no hub, listener or stop of daemon processes, but the mail sender is closed and
// the exit code is 0.
TEST_F(DorvexHookOrder, FailedTlsContextStopsWithoutServing) {
    WriteIni(HighPortsIni("Hub=hub.test\r\n"));
    std::string out;
    EXPECT_EQ(RunProgram({program_, "-d"}, &out, {"DORVEX_TEST_TLS_FAILS=1"}), 0);
    EXPECT_EQ(out, kConsoleLine + StartUp() + "hook start_update_server " + ini_ +
                       "\nhook create_tls_context " + ini_ +
                       "\nVeltrane Daemon Server 2.33.0.62179 stopped.\nhook close_mail_sender\n");
}

// The expected output is that of a normal run, including the update server's own line: the
// exception must not end the start-up or add any text.
TEST_F(DorvexHookOrder, UpdateServerThatThrowsIsLeftOut) {
    WriteIni(HighPortsIni("Hub=hub.test\r\n"));
    std::string out;
    EXPECT_EQ(RunProgram({program_, "-d"}, &out, {"DORVEX_TEST_UPDATE_THROWS=1"}), 0);
    EXPECT_EQ(out, kConsoleLine + StartUp() + Serving(kHub, std::to_string(TestDaemonPort())));
}

TEST_F(DorvexHookOrder, OneShotModes) {
    WriteIni(kHighPortsIni);
    struct Case {
        std::vector<std::string> args;
        std::string hook_line;
    };
    // Company 3 becomes ?qzco=3 in the address, while 0 leaves the query out. The command goes
    // into XML, so A&B is sent as A&amp;B. For -b, a missing -c reaches the hook as 0 and a
    // missing -m as (none).
    const Case cases[] = {
        {{"-r", "MENU1", "-c", "3"},
         "hook post_to_daemon http://localhost:" + std::to_string(TestDaemonPort()) +
             "/raw?qzco=3 no-reply "
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n<request xmlns=\"urn:skarvel\" "
         "version=\"1.3\" discard-response=\"Y\"><cmd>MENU1</cmd></request>\r\n\n"},
        {{"-r", "A&B", "-c", "0"},
         "hook post_to_daemon http://localhost:" + std::to_string(TestDaemonPort()) +
             "/raw no-reply "
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n<request xmlns=\"urn:skarvel\" "
         "version=\"1.3\" discard-response=\"Y\"><cmd>A&amp;B</cmd></request>\r\n\n"},
        {{"-b", "update-check", "-c", "3"}, "hook run_single_command 3 update-check (none)\n"},
        {{"-b", "x", "-m", "below-normal"}, "hook run_single_command 0 x below-normal\n"},
        {{"-_"}, "hook replace_service_executable\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string out;
        EXPECT_EQ(Run(c.args, &out), 0);
        // The whole output is compared, so a console line, a serving hook or a second post would
        // fail the case. The mail sender is closed after one-shot work too.
        EXPECT_EQ(out, StartUp() + c.hook_line + "hook close_mail_sender\n");
    }
}

} // namespace
