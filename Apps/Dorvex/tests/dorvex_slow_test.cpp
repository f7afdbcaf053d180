// The built program served for real, from a copy in a temporary folder: a
// console run stopped by Ctrl-C (SIGINT), a run whose database cannot be
// opened, and the service life cycle through the service-manager stand-in.
// Waits poll the output or the manager and end as soon as the state shows.
#include "daemon_database.h"
#include "support/dorvex_copy.h"

#include "platform/service_manager.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using DorvexRun = DorvexCopy;

const char kConsoleLine[] =
    "Running Veltrane Daemon Server in Console mode.  Ctrl-C or Ctrl-Break to stop.\n";
const char kBanner[] = "\nDorvex - Veltrane Daemon Server 2.33.0.62179\n\n";
const char kStarted[] = "Veltrane Daemon Server 2.33.0.62179 started.\n";
const char kStopped[] = "Veltrane Daemon Server 2.33.0.62179 stopped.\n";

// The statements SQLite keeps for the creation strings: one per statement,
// without "IF NOT EXISTS".
std::vector<std::string> ExpectedSchema() {
    std::vector<std::string> statements;
    for (const char* sql : {kDaemonTablesSql, kRequestStoreSql}) {
        std::string all = sql;
        for (std::size_t at; (at = all.find(" IF NOT EXISTS")) != std::string::npos;)
            all.erase(at, 14);
        for (std::size_t start = 0, end; (end = all.find(';', start)) != std::string::npos;
             start = end + 1)
            statements.push_back(all.substr(start, end - start));
    }
    return statements;
}

std::vector<std::string> EventTexts(const std::vector<platform::EventRecord>& records) {
    std::vector<std::string> texts;
    for (const auto& record : records)
        texts.push_back(record.text);
    return texts;
}

TEST_F(DorvexRun, ConsoleRunStartsInOrderAndStopsOnCtrlC) {
    WriteIni(std::string(kHighPortsIni) +
             "[Merovane]\r\nMerovanePath=\"..\\QZUtils\\VW61.exe\" VOZE=1 QZLOGIN=~DX "
             "QZPASS=hunter2 KV00\r\n[Web]\r\nCryptKey=0G1\r\n");
    std::ofstream(dir_ / "Dorvex.log") << "left from an earlier run";

    ChildProcess child;
    ASSERT_TRUE(Start(child, {"-d"}));
    // No company has an online id: the hub connection logs that it cannot
    // start.
    const std::string hub = std::string(kHubStartFailure) + "\n";
    ASSERT_TRUE(child.WaitForOutput(kStarted + hub, 30000)) << child.output();
    const std::string warning =
        "[Web] CryptKey is not an even number of up to 32 hexadecimal digits; the key is "
        "derived from it as it stands\n";
    EXPECT_EQ(child.output(), std::string(kConsoleLine) + kBanner + warning + kStarted + hub);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Dorvex.log"));
    EXPECT_EQ(Query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid;"),
              ExpectedSchema());
    // The hub's failure reaches the table after the console.
    ASSERT_TRUE(WaitUntil(
        [&] { return Query("SELECT message FROM dx_log;").size() >= 2; }, 30000));
    EXPECT_EQ(Query("SELECT message, event_type FROM dx_log;"), (std::vector<std::string>{warning.substr(0, warning.size() - 1) + "|2",
                                              std::string(kHubStartFailure) + "|1"}));

    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(30000), 0) << child.output();
    EXPECT_EQ(child.output(), std::string(kConsoleLine) + kBanner + warning + kStarted + hub +
                                  "Stopping Veltrane Daemon Server.\n" + kStopped);
    EXPECT_EQ(EventTexts(Events()),
              (std::vector<std::string>{warning.substr(0, warning.size() - 1),
                                        "Veltrane Daemon Server 2.33.0.62179 started.",
                                        kHubStartFailure,
                                        "Veltrane Daemon Server 2.33.0.62179 stopped."}));
    EXPECT_EQ(child.output().find("hunter2"), std::string::npos);
}

TEST_F(DorvexRun, DatabaseThatCannotBeOpenedIsReportedAndTheDaemonRunsOn) {
    WriteIni(kHighPortsIni);
    std::filesystem::create_directory(dir_ / "Dorvex.db");

    ChildProcess child;
    ASSERT_TRUE(Start(child, {"-d"}));
    ASSERT_TRUE(child.WaitForOutput(kStarted, 30000)) << child.output();
    const std::string open_error = "Failed to open database \"Dorvex.db\" with error 14: ";
    EXPECT_NE(child.output().find(kBanner + open_error), std::string::npos) << child.output();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(30000), 0) << child.output();
    EXPECT_NE(child.output().find(kStopped), std::string::npos);
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().text.rfind(open_error, 0), 0u) << events.front().text;
    EXPECT_EQ(events.front().type, 1);
}

TEST_F(DorvexRun, InstallStartEndUninstallThroughTheServiceManager) {
    WriteIni(kHighPortsIni);
    platform::ServiceManager manager(root_.path());
    platform::ServiceStatus status;

    std::string out;
    ASSERT_EQ(Run({"-i"}, &out), 0) << out;
    EXPECT_EQ(out, "Veltrane Daemon Server installed.\n");
    platform::ServiceConfig config;
    ASSERT_EQ(manager.QueryConfig("Dorvex", config), 0u);
    EXPECT_EQ(config.display_name, "Veltrane Daemon Server");
    EXPECT_EQ(config.binary_path, program_);
    EXPECT_EQ(config.start_type, 2u);
    EXPECT_EQ(Run({"-i"}, &out), 1);

    ASSERT_EQ(Run({"-s"}, &out), 0) << out;
    EXPECT_EQ(out, "Starting up Veltrane Daemon Server.\nVeltrane Daemon Server started.\n");
    ASSERT_EQ(manager.Query("Dorvex", status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_RUNNING);
    EXPECT_EQ(status.controls_accepted, 5u);
    // The service works in the program's folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "Dorvex.db"));
    // Without online ids its hub connection cannot start.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> texts = EventTexts(Events());
            return std::find(texts.begin(), texts.end(), kHubStartFailure) != texts.end();
        },
        30000));

    ASSERT_EQ(Run({"-e"}, &out), 0) << out;
    EXPECT_EQ(out, "Stopping Veltrane Daemon Server.\nVeltrane Daemon Server stopped.\n");
    ASSERT_EQ(manager.Query("Dorvex", status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
    EXPECT_EQ(Run({"-e"}, &out), 1) << "not running";

    ASSERT_EQ(Run({"-u"}, &out), 0) << out;
    EXPECT_EQ(out, "Veltrane Daemon Server removed.\n");
    EXPECT_EQ(manager.Open("Dorvex"), 1060u);
    EXPECT_EQ(Run({"-s"}, &out), 1);

    EXPECT_EQ(EventTexts(Events()),
              (std::vector<std::string>{"Service installed",
                                        "Veltrane Daemon Server 2.33.0.62179 started.",
                                        kHubStartFailure,
                                        "Veltrane Daemon Server 2.33.0.62179 stopped."}));
}

} // namespace
