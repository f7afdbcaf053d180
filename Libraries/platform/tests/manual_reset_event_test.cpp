#include "platform/manual_reset_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace {

TEST(ManualResetEvent, StaysSignalledUntilReset) {
    platform::ManualResetEvent ev;
    ASSERT_TRUE(ev.valid());
    EXPECT_FALSE(ev.IsSet());
    EXPECT_FALSE(ev.Wait(0));
    ev.Set();
    ev.Set();
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_TRUE(ev.Wait(0)); // a wait does not consume the signal
    ev.Reset();
    EXPECT_FALSE(ev.IsSet());
    ev.Reset(); // resetting a clear event is harmless
    EXPECT_FALSE(ev.IsSet());
}

TEST(ManualResetEvent, SetFromAnotherThreadWakesAnUnlimitedWait) {
    platform::ManualResetEvent ev;
    std::thread setter([&] { ev.Set(); });
    EXPECT_TRUE(ev.Wait(-1));
    setter.join();
}

TEST(ManualResetEvent, DescriptorPollsWithOthersAndIsCloseOnExec) {
    platform::ManualResetEvent ev;
    EXPECT_NE(::fcntl(ev.fd(), F_GETFD) & FD_CLOEXEC, 0);
    pollfd p{ev.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ev.Set();
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}

} // namespace
