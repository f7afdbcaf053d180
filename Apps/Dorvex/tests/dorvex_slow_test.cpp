// The built program served for real, from a copy in a temporary folder: a
// console run stopped by Ctrl-C (SIGINT), a run whose database cannot be
// opened, and the service life cycle through the service-manager stand-in.
// Waits poll the output or the manager and end as soon as the state shows.
#include "daemon_database.h"
#include "support/dorvex_copy.h"
#include "support/runtime_test_env.h"

#include "platform/service_manager.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using DorvexRun = DorvexCopy;

const char kConsoleLine[] =
    "Running Veltrane Daemon Server in Console mode.  Ctrl-C or Ctrl-Break to stop.\n";
const char kBanner[] = "\nDorvex - Veltrane Daemon Server 2.33.0.62179\n\n";
const char kStarted[] = "Veltrane Daemon Server 2.33.0.62179 started.\n";
const char kStopped[] = "Veltrane Daemon Server 2.33.0.62179 stopped.\n";
const char kNoUpdates[] = "Updates are disabled in the configuration file";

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

// The hub connection of a daemon without online ids fails once at start, on a
// network thread, in no fixed order with the lines of the loop's first pass:
// these take out its one line (which must be there, once, after the start).
std::string WithoutHubFailure(std::string output) {
    const std::string line = std::string(kHubStartFailure) + "\n";
    const std::size_t at = output.find(line);
    EXPECT_NE(at, std::string::npos) << output;
    EXPECT_GT(at, output.find(kStarted)) << output;
    if (at != std::string::npos)
        output.erase(at, line.size());
    EXPECT_EQ(output.find(kHubStartFailure), std::string::npos) << output;
    return output;
}

// Without the one entry; nullopt when it is not there exactly once.
std::optional<std::vector<std::string>> WithoutOne(std::vector<std::string> texts,
                                                   const std::string& entry) {
    if (std::count(texts.begin(), texts.end(), entry) != 1)
        return std::nullopt;
    texts.erase(std::find(texts.begin(), texts.end(), entry));
    return texts;
}

TEST_F(DorvexRun, ConsoleRunStartsInOrderAndStopsOnCtrlC) {
    WriteIni(std::string(kHighPortsIni) +
             "[Merovane]\r\nMerovanePath=\"..\\QZUtils\\VW61.exe\" VOZE=1 QZLOGIN=~DX "
             "QZPASS=hunter2 KV00\r\n[Web]\r\nCryptKey=0G1\r\n");
    std::ofstream(dir_ / "Dorvex.log") << "left from an earlier run";

    ChildProcess child;
    ASSERT_TRUE(Start(child, {"-d"}));
    // The loop's first pass: the default request folder and runtime program
    // lie outside the test folder; the pool tries to start MinSessions (2).
    const std::vector<std::string> first_pass = {
        "Could not open change notification handle on ../VOZe1/Browser/ with error 3",
        "Could not start Skarvel process with error 2",
        "Could not start Skarvel process with error 2"};
    std::string first_pass_lines;
    for (const std::string& line : first_pass)
        first_pass_lines += line + "\n";
    const std::string warning =
        "[Web] CryptKey is not an even number of up to 32 hexadecimal digits; the key is "
        "derived from it as it stands\n";
    std::vector<std::string> stored = {warning.substr(0, warning.size() - 1) + "|2|2147483649"};
    for (const std::string& line : first_pass)
        stored.push_back(line + "|1|3221225474");
    // Each line is stored after it is printed.
    ASSERT_TRUE(child.WaitForOutput(kStarted, 30000)) << child.output();
    ASSERT_TRUE(WaitUntil([&] {
        return WithoutOne(Query("SELECT message, event_type, event_id FROM dx_log;"),
                          std::string(kHubStartFailure) + "|1|3221225474") == stored;
    })) << testing::PrintToString(Query("SELECT message, event_type, event_id FROM dx_log;"));
    ASSERT_TRUE(child.WaitForOutput(first_pass.back() + "\n", 30000)) << child.output();
    EXPECT_EQ(WithoutHubFailure(child.output()),
              std::string(kConsoleLine) + kBanner + warning + kNoUpdates + "\n" + kStarted +
                  first_pass_lines);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Dorvex.log"));
    EXPECT_EQ(Query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid;"),
              ExpectedSchema());

    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(30000), 0) << child.output();
    EXPECT_EQ(WithoutHubFailure(child.output()),
              std::string(kConsoleLine) + kBanner + warning + kNoUpdates + "\n" + kStarted +
                  first_pass_lines + "Stopping Veltrane Daemon Server.\n" + kStopped);
    std::vector<std::string> events = {warning.substr(0, warning.size() - 1), kNoUpdates,
                                       "Veltrane Daemon Server 2.33.0.62179 started."};
    events.insert(events.end(), first_pass.begin(), first_pass.end());
    events.push_back("Veltrane Daemon Server 2.33.0.62179 stopped.");
    EXPECT_EQ(WithoutOne(EventTexts(Events()), kHubStartFailure), events);
    EXPECT_EQ(child.output().find("hunter2"), std::string::npos);
}

TEST_F(DorvexRun, ConsoleRunAnswersADroppedRequestFileWithoutWaitingForTheTimeout) {
    // The request folder, the style sheet and the runtime program are named
    // the Windows way; the runtime is the fake one, behind drive T:.
    std::filesystem::create_directory(dir_ / "Requests");
    std::ofstream(dir_ / "copy.xsl") << kCopySheet;
    WriteIni(std::string(kHighPortsIni) +
             "[Merovane]\r\nBrowserPath=Requests\r\nXslScriptPath=.\\copy.xsl\r\n"
             "MerovanePath=\"T:\\fake_runtime\" VOZE=1 QZPASS=secret M0\r\n"
             "IdleTimeout=300\r\n");
    ChildProcess child;
    ASSERT_TRUE(Start(child, {"-d"}, {"MEROVANE_DRIVE_T=" MEROVANE_TEST_HELPER_DIR}));
    ASSERT_TRUE(child.WaitForOutput(kStarted, 30000)) << child.output();

    // Only the folder's change notification can bring the answer before the
    // wait of 300 seconds ends.
    const auto request = dir_ / "Requests" / "drop.RQX";
    std::ofstream(request) << R"(<request xmlns="urn:skarvel" token="dropped"/>)";
    const auto reply = dir_ / "Requests" / "drop.RPX";
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reply); }, 20000)) << child.output();
    EXPECT_FALSE(std::filesystem::exists(request));
    std::ifstream in(reply);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text.rfind(R"(<echo company="1" source="LOCAL" token="dropped")", 0), 0u) << text;

    // A stop ends the 300-second wait at once.
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(20000), 0) << child.output();
    EXPECT_NE(child.output().find(kStopped), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("Could not"), std::string::npos) << child.output();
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

// Whether out is `first`, a dot for every wait while the service was pending
// (none or more), then `last`.
bool SaidWithWaitDots(const std::string& out, const std::string& first, const std::string& last) {
    if (out.size() < first.size() + last.size() || out.compare(0, first.size(), first) != 0 ||
        out.compare(out.size() - last.size(), last.size(), last) != 0)
        return false;
    const std::string dots = out.substr(first.size(), out.size() - first.size() - last.size());
    return dots.find_first_not_of('.') == std::string::npos;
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
    EXPECT_TRUE(SaidWithWaitDots(out, "Starting up Veltrane Daemon Server.",
                                 "\nVeltrane Daemon Server started.\n"))
        << out;
    ASSERT_EQ(manager.Query("Dorvex", status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_RUNNING);
    EXPECT_EQ(status.controls_accepted, 5u);
    // The service works in the program's folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "Dorvex.db"));
    // Without online ids its hub connection cannot start.
    ASSERT_TRUE(WaitUntil(
        [&] { return WithoutOne(EventTexts(Events()), kHubStartFailure).has_value(); }));

    ASSERT_EQ(Run({"-e"}, &out), 0) << out;
    EXPECT_TRUE(SaidWithWaitDots(out, "Stopping Veltrane Daemon Server.",
                                 "\nVeltrane Daemon Server stopped.\n"))
        << out;
    ASSERT_EQ(manager.Query("Dorvex", status), 0u);
    EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
    EXPECT_EQ(Run({"-e"}, &out), 1) << "not running";

    ASSERT_EQ(Run({"-u"}, &out), 0) << out;
    EXPECT_EQ(out, "Veltrane Daemon Server removed.\n");
    EXPECT_EQ(manager.Open("Dorvex"), 1060u);
    EXPECT_EQ(Run({"-s"}, &out), 1);

    // The loop's first pass: the default request folder lies outside the test
    // folder, and without MerovanePath no runtime starts (MinSessions 2).
    EXPECT_EQ(WithoutOne(EventTexts(Events()), kHubStartFailure),
              (std::vector<std::string>{
                  "Service installed", kNoUpdates, "Veltrane Daemon Server 2.33.0.62179 started.",
                  "Could not open change notification handle on ../VOZe1/Browser/ with error 3",
                  "Could not start Skarvel process with error 87",
                  "Could not start Skarvel process with error 87",
                  "Veltrane Daemon Server 2.33.0.62179 stopped."}));
}

} // namespace
