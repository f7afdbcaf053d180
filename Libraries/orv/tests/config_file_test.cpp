/*
 * Checks the search for orv.ini, which tries the file named by ORV_CONFIG, then the program
 * folder, the system folder and the current folder. The fixture steers these places through the
 * environment, a program path hook and the working directory. A successful search shows in three
 * ways: the returned path length, ConfigPath and ORV_CONFIG, which is rewritten to the full path.
 * Because a search changes the variable that the next one reads first, a test that searches again
 * sets or unsets it in between.
 */
#include "orv/name/config_file.h"

#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using orvtest::WriteWholeFile;

// A program folder, a system folder, a current folder and an elsewhere folder,
// all empty at the start; the test drops orv.ini where it wants it.
class ConfigLookup : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"prog", "win", "cwd", "elsewhere"})
            fs::create_directory(Dir(folder));
        unsetenv("ORV_CONFIG");
        setenv("MEROVANE_WINDIR", Dir("win").c_str(), 1);
        fs::current_path(Dir("cwd"));
        // The program file itself is never created; only the folder part of its path matters to
        // the search.
        const std::string program = Dir("prog") + "/orvs";
        orv::SetProgramPathHook([program] { return std::optional<std::string>(program); });
    }
    void TearDown() override { orv::SetProgramPathHook(nullptr); }

    std::string Dir(const std::string& name) const { return temp_.file(name); }
    std::string Ini(const std::string& folder) const { return Dir(folder) + "/orv.ini"; }
    void Place(const std::string& folder) { WriteWholeFile(Ini(folder), "[server]\n"); }

    // An unset variable gives a null pointer, which must not reach std::string; the marker also
    // tells unset from set but empty.
    static std::string Env() {
        const char* v = std::getenv("ORV_CONFIG");
        return v ? v : "<unset>";
    }

    orvtest::EnvGuard env_{"ORV_CONFIG", "MEROVANE_WINDIR"};
    orvtest::TempDir temp_;
};

TEST_F(ConfigLookup, FirstPlaceHoldingTheFileWins) {
    struct Case {
        const char* what;
        std::vector<std::string> placed; // folders holding orv.ini
        const char* env;                 // ORV_CONFIG: a folder's orv.ini, or null
        const char* winner;
    };
    // From the second case on, the expected winner is the first listed folder. In the third,
    // ORV_CONFIG names cwd/orv.ini, which was not placed, so the search moves on to prog.
    const Case cases[] = {
        {"environment before the program folder",
         {"elsewhere", "prog", "win", "cwd"},
         "elsewhere",
         "elsewhere"},
        {"program folder before the system folder", {"prog", "win", "cwd"}, nullptr, "prog"},
        {"missing environment file passed over", {"prog", "win"}, "cwd", "prog"},
        {"system folder before the current folder", {"win", "cwd"}, nullptr, "win"},
        {"current folder last", {"cwd"}, nullptr, "cwd"},
    };
    for (const auto& c : cases) {
        for (const char* folder : {"prog", "win", "cwd", "elsewhere"})
            fs::remove(Ini(folder));
        for (const auto& folder : c.placed)
            Place(folder);
        // The previous case left its winner in ORV_CONFIG; without the unset, the search would
        // start from that path.
        if (c.env)
            setenv("ORV_CONFIG", Ini(c.env).c_str(), 1);
        else
            unsetenv("ORV_CONFIG");

        const std::string expected = Ini(c.winner);
        EXPECT_EQ(orv::FindConfigFile(), expected.size()) << c.what;
        EXPECT_EQ(orv::ConfigPath(), expected) << c.what;
        EXPECT_EQ(Env(), expected) << c.what;
    }
}

TEST_F(ConfigLookup, NothingFoundLeavesTheVariableAsItWas) {
    const std::string missing = Dir("elsewhere") + "/missing.ini";
    setenv("ORV_CONFIG", missing.c_str(), 1);
    EXPECT_EQ(orv::FindConfigFile(), 0u);
    EXPECT_EQ(orv::ConfigPath(), "");
    EXPECT_EQ(Env(), missing);

    unsetenv("ORV_CONFIG");
    EXPECT_EQ(orv::FindConfigFile(), 0u);
    EXPECT_EQ(Env(), "<unset>");
}

TEST_F(ConfigLookup, RelativeEnvironmentValueBecomesAFullPath) {
    Place("elsewhere");
    // Resolved against the current folder, cwd/../elsewhere/./orv.ini folds to elsewhere/orv.ini.
    setenv("ORV_CONFIG", "../elsewhere/./orv.ini", 1);
    EXPECT_EQ(orv::FindConfigFile(), Ini("elsewhere").size());
    EXPECT_EQ(Env(), Ini("elsewhere"));
}

TEST_F(ConfigLookup, SystemFolderWithTrailingSeparatorGetsNoSecondOne) {
    Place("win");
    // A doubled separator would still open the same file, so only comparing the path text reveals
    // it.
    setenv("MEROVANE_WINDIR", (Dir("win") + "/").c_str(), 1);
    orv::FindConfigFile();
    EXPECT_EQ(orv::ConfigPath(), Ini("win"));
}

TEST_F(ConfigLookup, AFolderNamedLikeTheFileCounts) {
    // The search asks whether the name exists, not whether it is a regular file.
    fs::create_directory(Ini("win"));
    orv::FindConfigFile();
    EXPECT_EQ(orv::ConfigPath(), Ini("win"));
}

TEST_F(ConfigLookup, OverlongPlacesAreSkipped) {
    // A program folder whose orv.ini would need more than 260 characters.
    const std::string deep = Dir("prog") + "/" + std::string(250, 'p');
    fs::create_directory(deep);
    // The file really exists there, so only the length of its path can keep it from winning.
    WriteWholeFile(deep + "/orv.ini", "");
    orv::SetProgramPathHook([deep] { return std::optional<std::string>(deep + "/orvs"); });
    Place("cwd");
    // An environment value longer than 260 characters is not used either.
    setenv("ORV_CONFIG", (deep + "/orv.ini").c_str(), 1);
    orv::FindConfigFile();
    EXPECT_EQ(orv::ConfigPath(), Ini("cwd"));
}

} // namespace
