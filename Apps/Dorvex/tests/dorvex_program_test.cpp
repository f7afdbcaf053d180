// The built program's command line: usage and switch errors, the one-shot
// modes (which do their job and end), and a service run started from a shell.
// Each run ends on its own; nothing waits for time to pass.
#include "support/dorvex_copy.h"

#include <filesystem>
#include <fstream>

namespace {

using DorvexProgram = DorvexCopy;

const char kUsageStart[] = "Dorvex: Veltrane Daemon Server version 2.33.0.62179 (Release)\r\n";
const char kBanner[] = "\nDorvex - Veltrane Daemon Server 2.33.0.62179\n\n";

TEST_F(DorvexProgram, UsageAndSwitchErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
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
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Dorvex.db"));
}

TEST_F(DorvexProgram, OneShotModesStartUpAndEndWithoutServing) {
    WriteIni(std::string(kHighPortsIni) + "[Merovane]\r\nBrowserPath=C:\\Requests\r\n");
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
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/services/Dorvex.conf"));
}

TEST_F(DorvexProgram, ServiceRunFromAShellFailsAndIsLogged) {
    WriteIni(kHighPortsIni);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-f"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::string out;
        EXPECT_EQ(Run(args, &out), 1) << out;
        EXPECT_EQ(out, "");
        const auto events = Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().source, "Dorvex");
        EXPECT_EQ(events.back().type, 1);
        EXPECT_EQ(events.back().text,
                  "The service process could not connect to the service controller.");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Dorvex.db")) << "Run never started";
}

} // namespace
