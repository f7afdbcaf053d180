/*
 * Lays out a small folder tree with mixed-case names and checks how Windows-style paths are turned
 * into paths inside it: backslashes become slashes, a drive letter gives way to its folder, and
 * names are matched against the disk without regard to case. The fixture builds the tree for each
 * test and unsets both drive variables before and after it, so that only the drives a test sets
 * itself count.
 */
#include "platform/native_path.h"

#include "support/temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

class NativePath : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path();
        ::mkdir((root + "/Data").c_str(), 0700);
        ::mkdir((root + "/Data/Sub.Old").c_str(), 0700);
        touch(root + "/Data/Sub.Old/Report.TXT");
        // These two names need a case-sensitive file system. With both on disk, "Both" matches
        // neither exactly and byte order decides: 'B' (0x42) comes before 'b' (0x62), so BOTH is
        // taken.
        touch(root + "/Data/both");
        touch(root + "/Data/BOTH");
        ::unsetenv("MEROVANE_DRIVE_Q");
        ::unsetenv("MEROVANE_DRIVE_R");
    }
    void TearDown() override {
        ::unsetenv("MEROVANE_DRIVE_Q");
        ::unsetenv("MEROVANE_DRIVE_R");
    }
    TempFolder dir;
    std::string root;
};

TEST_F(NativePath, Forms) {
    // Y ends in a slash and X does not, yet neither may lose or double the separator: "Y:both" and
    // "Y:\both" both give root/Data/both.
    const platform::DriveTable drives = {
        {'X', root}, {'Y', root + "/Data/"}, {'Z', "/"}, {'E', ""}};
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        // Separators only.
        {"a\\b\\c", "a/b/c"},
        {"/plain/linux/path", "/plain/linux/path"},
        {"", ""},
        // Drive letters through the table, either case, with and without a separator.
        {"X:\\Data\\both", root + "/Data/both"},
        {"x:\\Data\\both", root + "/Data/both"},
        {"X:", root},
        {"X:\\", root + "/"},
        {"Y:both", root + "/Data/both"},
        {"Y:\\both", root + "/Data/both"},
        {"Z:\\tmp", "/tmp"},
        // Case matched against the disk, as far as it matches.
        {"X:\\DATA\\sub.old\\report.txt", root + "/Data/Sub.Old/Report.TXT"},
        {root + "/data/SUB.OLD/new.txt", root + "/Data/Sub.Old/new.txt"},
        {root + "/data/nothing/REPORT.TXT", root + "/Data/nothing/REPORT.TXT"},
        // The exact name wins over one that differs in case; otherwise byte order.
        {root + "/DATA/both", root + "/Data/both"},
        {root + "/DATA/BOTH", root + "/Data/BOTH"},
        {root + "/DATA/Both", root + "/Data/BOTH"},
        // Dots stay as written.
        {"X:\\Data\\..\\data", root + "/Data/../Data"},
        // Drives that map nowhere.
        {"E:\\file", std::nullopt},
        {"Q:\\file", std::nullopt},
        // Not a drive letter.
        {"1:\\file", "1:/file"},
        {"http://host/page", "http://host/page"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::native_path(c.in, &drives), c.out) << c.in;
}

TEST_F(NativePath, DrivesFromTheEnvironmentWhenTheTableHasNone) {
    ::setenv("MEROVANE_DRIVE_Q", (root + "/Data").c_str(), 1);
    ::setenv("MEROVANE_DRIVE_R", "", 1);
    EXPECT_EQ(platform::native_path("q:\\both"), root + "/Data/both");
    // A variable that is set but empty counts as no drive at all.
    EXPECT_EQ(platform::native_path("R:\\both"), std::nullopt);
    // The caller's table comes first.
    const platform::DriveTable drives = {{'Q', root}};
    // With the variable instead of the table this would be root/Data/Data.
    EXPECT_EQ(platform::native_path("Q:\\Data", &drives), root + "/Data");
    EXPECT_EQ(platform::drive_folder('q', &drives), root);
    EXPECT_EQ(platform::drive_folder('q'), root + "/Data");
    EXPECT_EQ(platform::drive_folder('?'), std::nullopt);
}

TEST_F(NativePath, RelativePathsMatchBelowTheCurrentFolder) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(root.c_str()), 0);
    const auto result = platform::native_path("data\\SUB.OLD\\report.txt");
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(result, "Data/Sub.Old/Report.TXT");
}

} // namespace
