#include "platform/manual_reset_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <vector>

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

// Sets and Resets racing on several threads never leave the event taken for
// set while its descriptor is drained (a Set then would do nothing): after
// them a Set always signals it and a Reset always clears it.
TEST(ManualResetEvent, RacingSetsAndResetsLeaveItConsistent) {
    for (int round = 0; round < 200; ++round) {
        platform::ManualResetEvent ev;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&ev, t] {
                for (int i = 0; i < 200; ++i) {
                    if ((i + t) % 3 == 0)
                        ev.Reset();
                    else
                        ev.Set();
                }
            });
        for (auto& thread : threads)
            thread.join();
        ev.Set();
        ASSERT_TRUE(ev.IsSet()) << "round " << round;
        ev.Reset();
        ASSERT_FALSE(ev.IsSet()) << "round " << round;
        ev.Set();
        ASSERT_TRUE(ev.IsSet()) << "round " << round;
    }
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
