#include "database_root.h"

#include "support/log_file.h"
#include "support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using orvs::CDatabaseRoot;

// base/Data is the root. Beside it: a folder whose name differs only in case
// (DATA), a folder whose name starts with the root's (Data2) and one outside
// (Outside). Inside it: sub/, x.dat, a link to sub, a link out, a dangling
// link out and a link loop.
class DatabaseRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(dir.path()).string();
        root = base + "/Data";
        for (const char* folder : {"/Data/sub", "/DATA", "/Data2", "/Outside", "/Store/Sales"})
            fs::create_directories(base + folder);
        std::ofstream(root + "/x.dat") << "x";
        fs::create_directory_symlink(root + "/sub", root + "/inlink");
        fs::create_directory_symlink(base + "/Outside", root + "/outlink");
        fs::create_symlink(base + "/Outside/new.dat", root + "/dangling");
        fs::create_symlink("../Data/up", root + "/up"); // relative, loops on itself
        drives['D'] = base;
    }

    std::string ErrorLogFile() const { return dir.path() + "/err.log"; }

    TempFolder dir;
    std::string base, root;
    platform::DriveTable drives;
};

TEST_F(DatabaseRootTest, ClientPathsInsideAreOpenedCanonicalAndOthersAreRefused) {
    orv::Clogger errorLog(orvstest::LogOptions());
    errorLog.SetFile(ErrorLogFile());
    const CDatabaseRoot check(root, drives, &errorLog);

    struct Case {
        std::string path;
        std::string opened; // empty: refused
    };
    const std::vector<Case> cases = {
        {root + "/x.dat", root + "/x.dat"},
        {root, root},
        {root + "/", root},
        {root + "/new.dat", root + "/new.dat"}, // to be created
        {root + "/sub/../x.dat", root + "/x.dat"},
        {root + "/nosuch/../x.dat", root + "/x.dat"},
        {root + "/./sub//z.dat", root + "/sub/z.dat"},
        {root + "/inlink/y.dat", root + "/sub/y.dat"}, // a link that stays inside
        {root + "/../Outside/x.dat", ""},
        {root + "/sub/../../Outside/x.dat", ""},
        {root + "/nosuch/../../Outside/x.dat", ""},
        {base + "/Data2/x.dat", ""},
        {base + "/DATA/x.dat", ""}, // another folder on a case-sensitive system
        {base + "/x.dat", ""},
        {"x.dat", ""},
        {"Data/x.dat", ""},
        {root + "/outlink/x.dat", ""},  // a link out
        {root + "/dangling", ""},        // creating it would create base/Outside/new.dat
        {root + "/up/x.dat", ""},        // link loop
        {"D:\\Data\\x.dat", root + "/x.dat"},
        {"D:\\Data\\sub\\..\\new.dat", root + "/new.dat"},
        {"D:\\Data\\..\\x.dat", ""},
        {"D:\\Data2\\x.dat", ""},
        {"E:\\Data\\x.dat", ""}, // a drive that maps nowhere
    };
    std::vector<std::string> refused;
    for (const Case& c : cases) {
        EXPECT_EQ(check.ClientPath(c.path.c_str()), c.opened) << c.path;
        EXPECT_EQ(check.IsInside(c.path.c_str()), !c.opened.empty()) << c.path;
        if (c.opened.empty())
            refused.push_back(c.path);
    }
    // An empty path is refused without a log line.
    EXPECT_EQ(check.ClientPath(""), "");
    EXPECT_FALSE(check.IsInside(""));
    EXPECT_EQ(check.ClientPath(nullptr), "");

    errorLog.Log("end of cases");
    ASSERT_TRUE(orvstest::WaitForMessage(ErrorLogFile(), "end of cases"));
    std::vector<std::string> expected;
    for (const std::string& path : refused) {
        // ClientPath and IsInside each log once.
        expected.push_back("Client requested file outside database root: " + path);
        expected.push_back("Client requested file outside database root: " + path);
    }
    expected.push_back("end of cases");
    EXPECT_EQ(orvstest::LogMessages(ErrorLogFile()), expected);
}

TEST_F(DatabaseRootTest, ACaseVariantThatNamesTheRootOnDiskOpensTheRoot) {
    // Only "Store" exists: the Windows-form names match it ignoring case, and
    // what is opened is the folder on disk.
    const CDatabaseRoot check(base + "/Store", {{'S', base}}, nullptr);
    EXPECT_EQ(check.ClientPath("S:\\STORE\\Sales\\A.DAT"), base + "/Store/Sales/A.DAT");
    EXPECT_EQ(check.ClientPath("s:\\store\\sales\\..\\b.dat"), base + "/Store/b.dat");
    EXPECT_EQ(check.ClientPath((base + "/STORE/c.dat").c_str()), base + "/Store/c.dat");
}

TEST_F(DatabaseRootTest, WithoutARootEveryPathIsAllowedInItsLinuxForm) {
    const CDatabaseRoot none;
    EXPECT_FALSE(none.Configured());
    EXPECT_TRUE(none.IsInside("../x.dat"));
    EXPECT_TRUE(none.IsInside(""));
    EXPECT_EQ(none.ClientPath("../x.dat"), "../x.dat");
    EXPECT_EQ(none.ClientPath("sub\\x.dat"), "sub/x.dat");
    const CDatabaseRoot mapped(std::string(), drives, nullptr);
    EXPECT_EQ(mapped.ClientPath("D:\\Data\\x.dat"), root + "/x.dat");
    EXPECT_EQ(mapped.ClientPath("Q:\\x.dat"), "Q:\\x.dat"); // unmapped: as sent
}

TEST_F(DatabaseRootTest, ResolveGivesTheCanonicalRootOrFails) {
    EXPECT_EQ(CDatabaseRoot::Resolve(root, drives), root);
    EXPECT_EQ(CDatabaseRoot::Resolve(root + "/sub/..//", drives), root);
    EXPECT_EQ(CDatabaseRoot::Resolve(root + "/inlink", drives), root + "/sub");
    EXPECT_EQ(CDatabaseRoot::Resolve("D:\\Data", drives), root);
    EXPECT_EQ(CDatabaseRoot::Resolve("d:\\Data\\SUB", drives), root + "/sub");

    const fs::path saved = fs::current_path();
    fs::current_path(base);
    EXPECT_EQ(CDatabaseRoot::Resolve("Data", drives), root);
    fs::current_path(saved);

    for (const std::string& bad : {root + "/missing", std::string("Q:\\Data"), root + "/dangling"}) {
        try {
            CDatabaseRoot::Resolve(bad, drives);
            ADD_FAILURE() << bad << " resolved";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unable to locate database root directory") << bad;
        }
    }
}

TEST(CanonicalPath, FollowsTheSystemsWalk) {
    EXPECT_EQ(CDatabaseRoot::CanonicalPath("/"), "/");
    EXPECT_EQ(CDatabaseRoot::CanonicalPath("/.."), "/");
    EXPECT_EQ(CDatabaseRoot::CanonicalPath("/nosuch-x/a/../b"), "/nosuch-x/b");
    EXPECT_EQ(CDatabaseRoot::CanonicalPath("/nosuch-x/../.."), "/");
    EXPECT_EQ(CDatabaseRoot::CanonicalPath("relative"), std::nullopt);
    EXPECT_EQ(CDatabaseRoot::CanonicalPath(""), std::nullopt);
}

} // namespace
