#include "platform/hidden_window.h"

#include "support/temp_folder.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(HiddenWindow, CloseMessageDestroysTheWindowAndEndsItsLoop) {
    TempFolder dir;
    std::int64_t result = -1;
    // Sending before any window exists must fail with InvalidWindowHandle and not wait for one to
    // appear.
    EXPECT_EQ(platform::HiddenWindow::Send(dir.path(), "Cls", platform::WM_CLOSE, 0, result),
              platform::winerr::InvalidWindowHandle);
    platform::HiddenWindow window(dir.path());
    ASSERT_EQ(window.Create("Cls"), 0u);
    platform::HiddenWindow second(dir.path());
    // A class name can be held by only one live window in a folder, so the second object is
    // refused while the first remains findable.
    EXPECT_EQ(second.Create("Cls"), platform::winerr::AlreadyExists);
    EXPECT_TRUE(platform::HiddenWindow::Find(dir.path(), "Cls"));

    // The counter is atomic because the loop thread raises it while this thread reads it before
    // the join.
    std::atomic<int> destroyed{0};
    int quit = 0;
    std::thread loop([&] { quit = window.RunMessageLoop([&] { ++destroyed; }); });
    // An unknown message and a logoff's end-session leave the window alone.
    EXPECT_EQ(platform::HiddenWindow::Send(dir.path(), "Cls", 0x0400, 0, result), 0u);
    EXPECT_EQ(platform::HiddenWindow::Send(dir.path(), "Cls", platform::WM_ENDSESSION,
                                           platform::ENDSESSION_LOGOFF, result),
              0u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(platform::HiddenWindow::Send(dir.path(), "Cls", platform::WM_CLOSE, 0, result), 0u);
    EXPECT_EQ(result, 0);
    loop.join();
    // The plain int is written by the loop thread, so it may be read only after the join.
    EXPECT_EQ(quit, 1);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(platform::HiddenWindow::Find(dir.path(), "Cls"));
}

TEST(HiddenWindow, ShutdownAndDestroyEndTheLoop) {
    TempFolder dir;
    // Both ways of ending the loop must look the same from outside: a query-end-session message,
    // and a direct Destroy from another thread. The class name is reused, so the second round also
    // needs the first to have released it.
    for (const bool by_message : {true, false}) {
        platform::HiddenWindow window(dir.path());
        ASSERT_EQ(window.Create("Shut"), 0u);
        std::atomic<int> destroyed{0};
        std::thread loop([&] { window.RunMessageLoop([&] { ++destroyed; }); });
        if (by_message) {
            std::int64_t result = 0;
            EXPECT_EQ(platform::HiddenWindow::Send(dir.path(), "Shut", platform::WM_QUERYENDSESSION,
                                                   0, result),
                      0u);
        } else {
            window.Destroy();
        }
        loop.join();
        EXPECT_EQ(destroyed, 1);
        EXPECT_FALSE(platform::HiddenWindow::Find(dir.path(), "Shut"));
    }
}

TEST(HiddenWindow, StaleSocketOfADeadWindowIsReplaced) {
    TempFolder dir;
    {
        platform::HiddenWindow window(dir.path());
        ASSERT_EQ(window.Create("Stale"), 0u);
        // Leave the socket file behind, as a killed process does.
        ASSERT_EQ(::link(platform::HiddenWindow::SocketPath(dir.path(), "Stale").c_str(),
                         (dir.path() + "/keep").c_str()),
                  0);
    }
    // The hard link kept the socket file alive when the window went away. Renaming it back leaves
    // a socket that nobody listens on.
    ASSERT_EQ(::rename((dir.path() + "/keep").c_str(),
                       platform::HiddenWindow::SocketPath(dir.path(), "Stale").c_str()),
              0);
    // The file alone is not enough to count as a window, and Create must take the name over
    // despite it.
    EXPECT_FALSE(platform::HiddenWindow::Find(dir.path(), "Stale"));
    platform::HiddenWindow window(dir.path());
    EXPECT_EQ(window.Create("Stale"), 0u);
    // A name with a path separator could lead outside the folder, so it is refused as InvalidName.
    EXPECT_EQ(window.Create("../x"), platform::winerr::InvalidName);
}

} // namespace
