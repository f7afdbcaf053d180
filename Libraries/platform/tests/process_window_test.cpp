/*
 * Checks that a message can be posted to a window known only by folder, class name and process id,
 * and that its handler gets it. Create makes the window findable, RunMessageLoop hands messages to
 * the handler, and Destroy ends the loop and makes the window unknown again. Here the test process
 * is both owner and sender.
 */
#include "platform/process_window.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ProcessWindow, PostedMessageReachesTheHandlerOfTheOwningProcess) {
    TempFolder dir;
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_FALSE(platform::ProcessWindow::Find(dir.path(), "WCTextFrame", self));
    EXPECT_EQ(
        platform::ProcessWindow::Post(dir.path(), "WCTextFrame", self, platform::WM_CHAR, 'Q', 1),
        platform::winerr::InvalidWindowHandle);

    platform::ProcessWindow window(dir.path());
    ASSERT_EQ(window.Create("WCTextFrame"), 0u);
    EXPECT_TRUE(platform::ProcessWindow::Find(dir.path(), "WCTextFrame", self));
    // Another process's window of the class, or another class, is not this one.
    EXPECT_FALSE(platform::ProcessWindow::Find(dir.path(), "WCTextFrame", self + 1));
    EXPECT_FALSE(platform::ProcessWindow::Find(dir.path(), "Other", self));

    std::mutex mutex;
    std::vector<std::uint32_t> seen;
    // Post waits for the handler, so the loop needs a thread of its own.
    std::thread loop([&] {
        window.RunMessageLoop([&](std::uint32_t m, std::uint32_t w, std::uint32_t l) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(seen.end(), {m, w, l});
        });
    });
    // The post returns once the handler has run.
    ASSERT_EQ(
        platform::ProcessWindow::Post(dir.path(), "WCTextFrame", self, platform::WM_CHAR, 'Q', 1),
        0u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // WM_CHAR is 0x102 and 'Q' is 0x51.
        EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x102, 0x51, 1}));
    }
    // Must come before the join, because the loop runs until the window is destroyed.
    window.Destroy();
    loop.join();
    EXPECT_FALSE(platform::ProcessWindow::Find(dir.path(), "WCTextFrame", self));
    EXPECT_EQ(
        platform::ProcessWindow::Post(dir.path(), "WCTextFrame", self, platform::WM_CHAR, 'Q', 1),
        platform::winerr::InvalidWindowHandle);
}

TEST(ProcessWindow, UnusableClassNamesAreRefused) {
    TempFolder dir;
    platform::ProcessWindow window(dir.path());
    // Neither a name that climbs out of the folder nor an empty one may be used.
    EXPECT_EQ(window.Create("../x"), platform::winerr::InvalidName);
    EXPECT_EQ(window.Create(""), platform::winerr::InvalidName);
}

} // namespace
