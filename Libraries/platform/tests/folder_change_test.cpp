/*
 * Tests a folder watch that signals through a descriptor when names in the folder change. A handle
 * is opened on a folder, waited on through its descriptor, and re-armed after a signal; until then
 * the signal stays set. Re-arming also reports whether the folder is still at its path, and a
 * watch that has lost its folder has to be opened anew. The tests make real changes in a temporary
 * folder and wait with a deadline for an expected signal, or poll without waiting for its absence.
 */
#include "platform/folder_change.h"

#include "platform/wait.h"

#include "support/temp_folder.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace winerr = platform::winerr;

// Public, so that the cases of a table reach the helpers.
struct FolderChange : ::testing::Test {
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    void Write(const std::string& name, const std::string& text = "x") const {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // Waits up to a deadline for the handle's signal.
    static bool Signalled(const platform::FolderChangeNotification& n, int timeout_ms = 5000) {
        const int handles[] = {n.fd()};
        // The wait returns the index of the handle that became ready, so 0 means the only handle
        // in the list and not a failure.
        return platform::wait_for_any(handles, timeout_ms) == 0;
    }
    static bool Quiet(const platform::FolderChangeNotification& n) {
        const int handles[] = {n.fd()};
        // A timeout of 0 only polls, so a quiet handle costs no waiting time.
        return platform::wait_for_any(handles, 0) == platform::kWaitTimeout;
    }

    TempFolder dir_;
};

TEST_F(FolderChange, NameChangesSignalUntilRearmed) {
    Write("existing");
    Write("old");
    ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
    platform::FolderChangeNotification n;
    ASSERT_EQ(n.Open(dir_.path()), 0u);
    EXPECT_NE(::fcntl(n.fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(Quiet(n));

    struct Case {
        const char* what;
        bool signals;
        std::function<void(const FolderChange&)> change;
    };
    // The order of the rows matters, since they pass files on: "new.RQX" is created and then
    // deleted, and "old" becomes "renamed", then "sub/out", then "in". Moving or dropping a row
    // breaks those after it.
    const Case cases[] = {
        {"create", true, [](const FolderChange& t) { t.Write("new.RQX"); }},
        {"delete", true, [](const FolderChange& t) { fs::remove(t.Path("new.RQX")); }},
        {"rename", true,
         [](const FolderChange& t) { fs::rename(t.Path("old"), t.Path("renamed")); }},
        {"move out", true,
         [](const FolderChange& t) { fs::rename(t.Path("renamed"), t.Path("sub/out")); }},
        {"move in", true,
         [](const FolderChange& t) { fs::rename(t.Path("sub/out"), t.Path("in")); }},
        {"write into an existing file", false,
         [](const FolderChange& t) { std::ofstream(t.Path("existing"), std::ios::app) << "more"; }},
        {"change in a subfolder", false, [](const FolderChange& t) { t.Write("sub/inner"); }},
    };
    for (const Case& c : cases) {
        c.change(*this);
        // The system queues a change's event before the call that made it
        // returns, so a quiet handle here means the change was not seen.
        if (c.signals) {
            EXPECT_TRUE(Signalled(n)) << c.what;
            EXPECT_TRUE(Signalled(n, 0)) << c.what << ": the signal stays until re-armed";
        } else {
            EXPECT_TRUE(Quiet(n)) << c.what;
        }
        // Re-arming is also done after the changes that gave no signal, so it must succeed on a
        // quiet handle, and every row starts from a clear one.
        EXPECT_EQ(n.Rearm(), 0u) << c.what;
        EXPECT_TRUE(Quiet(n)) << c.what;
    }
}

TEST_F(FolderChange, RearmTakesInAllChangesSoFarButNotLaterOnes) {
    platform::FolderChangeNotification n;
    ASSERT_EQ(n.Open(dir_.path() + "/"), 0u);
    for (int i = 0; i < 500; ++i) // more than one read of events
        Write("file" + std::to_string(i) + "-with-a-longer-name.RQX");
    ASSERT_TRUE(Signalled(n));
    // One call has to consume every queued event. If some were left, the handle would still be
    // signalled and the next check would fail.
    EXPECT_EQ(n.Rearm(), 0u);
    EXPECT_TRUE(Quiet(n));
    Write("later.RQX");
    EXPECT_TRUE(Signalled(n));
}

TEST_F(FolderChange, ARemovedFolderFailsTheRearm) {
    const std::string folder = Path("requests");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    platform::FolderChangeNotification n;
    ASSERT_EQ(n.Open(folder), 0u);
    fs::remove(folder);
    ASSERT_TRUE(Signalled(n));
    EXPECT_EQ(n.Rearm(), winerr::PathNotFound);
    EXPECT_EQ(n.Rearm(), winerr::PathNotFound); // it stays of no use
    // The folder back again: a new watch works.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // Open is called on the object whose watch has failed, so it has to replace the old watch
    // without an explicit Close.
    ASSERT_EQ(n.Open(folder), 0u);
    Write("requests/a.RQX");
    EXPECT_TRUE(Signalled(n));
    EXPECT_EQ(n.Rearm(), 0u);

    // A folder moved away is gone from its path too.
    platform::FolderChangeNotification m;
    ASSERT_EQ(m.Open(folder), 0u);
    // The folder still exists under its new name, but the watch is judged by the path it was
    // opened with.
    fs::rename(folder, Path("moved"));
    ASSERT_TRUE(Signalled(m));
    EXPECT_EQ(m.Rearm(), winerr::PathNotFound);
}

TEST_F(FolderChange, OpenFailuresAndAClosedHandle) {
    Write("file");
    platform::FolderChangeNotification n;
    EXPECT_EQ(n.Rearm(), winerr::InvalidHandle);
    EXPECT_EQ(n.Open(Path("missing")), winerr::PathNotFound);
    EXPECT_FALSE(n.IsOpen());
    // A path that exists but is no folder gets its own error, Directory, unlike a missing one.
    EXPECT_EQ(n.Open(Path("file")), winerr::Directory);
    EXPECT_EQ(n.Open(dir_.path()), 0u);
    n.Close();
    EXPECT_FALSE(n.IsOpen());
    EXPECT_EQ(n.Rearm(), winerr::InvalidHandle);
}

} // namespace
