// The file work of the -_ mode in a folder of the test's own: which running
// file may replace which program, the rotation of the backups, the copy that
// takes the old program's mode, and the failures that leave the old program in
// place. Pauses between attempts are recorded, not waited for.
#include "service_replace.h"

#include "event_log.h"

#include "platform/service_manager.h"
#include "platform/timing.h"

#include "support/daemon_test_env.h"
#include "support/file_digest.h"
#include "support/temp_sysroot.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace fs = std::filesystem;

namespace {

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text is on disk before the next step. A file that already exists keeps its mode, which
// the rotation test relies on when it rewrites the target.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class ServiceReplaceTest : public DaemonTest {
protected:
    // The base class goes first because the paths below are built from its folder. The target gets
    // mode 0750 and the download 0600, so a copy that kept the download's own mode would be
    // noticed.
    void SetUp() override {
        DaemonTest::SetUp();
        target_ = (dir_ / "Dorvex").string();
        source_ = target_ + ".tmp";
        WriteFile(target_, "old program");
        fs::permissions(target_,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        WriteFile(source_, "new program");
        fs::permissions(source_, fs::perms::owner_read | fs::perms::owner_write);
        // The function holds a pointer to this fixture, so TearDown has to take it out again
        // before the fixture is destroyed.
        platform::set_sleep_function([this](std::uint32_t ms) { pauses_.push_back(ms); });
    }
    void TearDown() override {
        platform::set_sleep_function(nullptr);
        DaemonTest::TearDown();
    }

    // The content of every file of the folder beside the target, by name.
    std::map<std::string, std::string> Files() const {
        // The map sorts by name, so a comparison does not depend on the order in which the folder
        // is listed.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            // Matches only at the start of the name, so unrelated files in the folder are left
            // out. A leftover such as Dorvex.new would be listed and would make the comparison
            // fail.
            if (name.rfind("Dorvex", 0) == 0)
                files[name] =
                    entry.is_regular_file() ? ReadFileBytes(entry.path()) : "(not a file)";
        }
        return files;
    }

    std::string target_;
    std::string source_;
    std::vector<std::uint32_t> pauses_;
};

// Compares the whole set of files after each run, so a backup too many counts as much as one
// missing. The download has to remain, since it is copied and not moved.
TEST_F(ServiceReplaceTest, BackupsRotateAndTheNewProgramTakesTheOldOnesMode) {
    struct Case {
        const char* what;
        std::vector<int> backups; // present before
        std::map<std::string, std::string> after;
    };
    // Each backup moves up one number and the old program becomes number 1. With five present, the
    // text of number 5 is dropped. With 1 and 3 present, they become 2 and 4, and nothing is made
    // for the empty places.
    const Case cases[] = {
        {"all five generations",
         {1, 2, 3, 4, 5},
         {{"Dorvex", "new program"},
          {"Dorvex.backup1", "old program"},
          {"Dorvex.backup2", "backup 1"},
          {"Dorvex.backup3", "backup 2"},
          {"Dorvex.backup4", "backup 3"},
          {"Dorvex.backup5", "backup 4"},
          {"Dorvex.tmp", "new program"}}},
        {"gaps are skipped",
         {1, 3},
         {{"Dorvex", "new program"},
          {"Dorvex.backup1", "old program"},
          {"Dorvex.backup2", "backup 1"},
          {"Dorvex.backup4", "backup 3"},
          {"Dorvex.tmp", "new program"}}},
        {"no backups yet",
         {},
         {{"Dorvex", "new program"},
          {"Dorvex.backup1", "old program"},
          {"Dorvex.tmp", "new program"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so the backups of the previous case are cleared first.
        // Removing a name that does not exist is no error.
        for (int n = 1; n <= kBackupGenerations; ++n)
            fs::remove(backup_path(target_, n));
        WriteFile(target_, "old program");
        for (int n : c.backups)
            WriteFile(backup_path(target_, n), "backup " + std::to_string(n));

        EXPECT_TRUE(install_update(source_, target_));
        EXPECT_EQ(Files(), c.after);
        EXPECT_EQ(fs::status(target_).permissions(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // All the runs succeeded at the first attempt, so no pause was asked for.
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Errors());
}

// The copy is written to a temporary name beside the target, so blocking that name lets the backup
// succeed and the copy fail. The old program must then come back from backup 1.
TEST_F(ServiceReplaceTest, FailedCopyPutsTheOldProgramBack) {
    struct Case {
        const char* what;
        std::function<void()> inject;
        int error;
        std::size_t pauses;
    };
    const std::string temporary = target_ + ".new";
    // The lambdas only run inside the loop, after the temporary name has been cleared. The last
    // number is the pauses expected: none when the error ends the attempts at once, otherwise one
    // between each two attempts.
    const Case cases[] = {
        // A missing file is not tried again.
        {"the temporary name leads into a missing folder",
         [&] { fs::create_symlink(dir_ / "missing" / "Dorvex", temporary); }, 2, 0},
        {"the temporary name is a folder", [&] { fs::create_directory(temporary); }, 5,
         kReplaceAttempts - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Events and pauses pile up over the cases, so both are emptied before each one.
        events_.clear();
        pauses_.clear();
        // Removes the link itself, not what it points to, and would also remove an empty folder.
        fs::remove(temporary);
        WriteFile(target_, "old program");
        WriteFile(backup_path(target_, 1), "backup 1");
        c.inject();

        EXPECT_FALSE(install_update(source_, target_));
        EXPECT_EQ(ReadFileBytes(target_), "old program");
        // The rotation is not undone. Backup 1 moved to 2, the program moved to 1 and was then
        // moved back, which leaves number 1 free.
        EXPECT_EQ(ReadFileBytes(backup_path(target_, 2)), "backup 1");
        EXPECT_FALSE(fs::exists(backup_path(target_, 1)));
        EXPECT_EQ(pauses_, std::vector<std::uint32_t>(c.pauses, kReplaceRetryMs));
        EXPECT_EQ(Errors(), std::vector<std::string>{"Update Check: Could not copy to " + target_ +
                                                     " with error " + std::to_string(c.error)});
        EXPECT_TRUE(
            HasEvent(kEventInformation, "Update Check: Restored the previous version from " +
                                            backup_path(target_, 1)));
    }
}

// Only backup 4 is present, so moving it to 5 is the first step of the rotation. When that fails,
// the update stops before the program itself has been moved.
TEST_F(ServiceReplaceTest, BackupThatCannotBeMadeLeavesTheProgramInPlace) {
    WriteFile(backup_path(target_, 4), "backup 4");
    // A folder with something in it cannot be replaced by a file.
    fs::create_directories(fs::path(backup_path(target_, 5)) / "kept");

    EXPECT_FALSE(install_update(source_, target_));
    EXPECT_EQ(ReadFileBytes(target_), "old program");
    EXPECT_EQ(ReadFileBytes(backup_path(target_, 4)), "backup 4");
    EXPECT_EQ(pauses_, std::vector<std::uint32_t>(kReplaceAttempts - 1, kReplaceRetryMs));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Update Check: Could not backup " +
                                                 backup_path(target_, 4) + " with error 5"});
}

// The running file may replace a program only if its name is that program's name plus the suffix,
// and that program is the one installed as the service.
TEST_F(ServiceReplaceTest, OnlyADownloadOfTheInstalledServiceProgramMayReplaceIt) {
    TempSysroot root;
    platform::ServiceManager manager(root.path());
    // Both files exist, so the refusal for Other.tmp comes from it not being the service's program
    // and not from a missing file.
    WriteFile(dir_ / "Other", "another program");
    WriteFile(dir_ / "Other.tmp", "another download");
    fs::create_symlink(target_, dir_ / "Linked");
    const auto target = [&](const fs::path& own) { return update_target(own.string()); };

    // Must come before the service is created: even the right name gives nothing while no service
    // is installed.
    EXPECT_EQ(target(source_), std::nullopt) << "no service installed";

    platform::ServiceConfig config;
    config.name = "Dorvex";
    config.display_name = "Veltrane Daemon Server";
    config.binary_path = target_;
    ASSERT_EQ(manager.Create(config, nullptr), 0u);
    struct Case {
        const char* what;
        fs::path own;
        std::optional<std::string> target;
    };
    // A link beside the download is refused even though it leads to the installed program. The
    // name with the upper-case suffix is never created as a file, so the answer there comes from
    // the path alone.
    const Case cases[] = {
        {"the download beside the installed program", source_, target_},
        {"the suffix in any case", target_ + ".TMP", target_},
        {"a link to the installed program", dir_ / "Linked.tmp", std::nullopt},
        {"the installed program itself", target_, std::nullopt},
        {"a download of another program", dir_ / "Other.tmp", std::nullopt},
        {"a download whose program is missing", dir_ / "Gone.tmp", std::nullopt},
        {"only the suffix", dir_ / ".tmp", std::nullopt},
        {"a download of another name", target_ + ".exe", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(target(c.own), c.target) << c.what;

    // Installed under a link's name, the program is still the file replaced.
    ASSERT_EQ(manager.Delete("Dorvex"), 0u);
    // The service's path is followed through the link, so the answer is the real file and not the
    // link's name.
    config.binary_path = (dir_ / "Linked").string();
    ASSERT_EQ(manager.Create(config, nullptr), 0u);
    EXPECT_EQ(target(source_), target_);
}

} // namespace
