/*
 * Checks waits over manual-reset events: which index comes back, that signals stay set, and how
 * timeouts and unusable descriptors are reported. The arrays hold bare descriptors, so the events
 * must outlive them.
 */
#include "platform/wait.h"

#include "platform/manual_reset_event.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

namespace winerr = platform::winerr;

TEST(WaitForAny, LowestSignalledHandleWins) {
    platform::ManualResetEvent a, b, c;
    const int handles[] = {a.fd(), b.fd(), c.fd()};
    EXPECT_EQ(platform::wait_for_any(handles, 0), platform::kWaitTimeout);
    c.Set();
    EXPECT_EQ(platform::wait_for_any(handles, 0), 2);
    b.Set();
    EXPECT_EQ(platform::wait_for_any(handles, 0), 1);
    a.Set();
    EXPECT_EQ(platform::wait_for_any(handles, 0), 0);
    // Waiting leaves every signal in place.
    EXPECT_EQ(platform::wait_for_any(handles, 0), 0);
    a.Reset();
    b.Reset();
    // Only c is still signalled, so the unlimited wait returns at once; if its signal had been
    // lost, the test would hang here rather than fail.
    EXPECT_EQ(platform::wait_for_any(handles, -1), 2);
}

TEST(WaitForAny, ASignalFromAnotherThreadEndsAnUnlimitedWait) {
    platform::ManualResetEvent a, b;
    const int handles[] = {a.fd(), b.fd()};
    // The signal may come before or after the wait begins. Both orders must give index 1, because
    // the event stays set.
    std::thread setter([&] { b.Set(); });
    EXPECT_EQ(platform::wait_for_any(handles, -1), 1);
    setter.join();
}

TEST(WaitForAny, TimeOutAfterTheTimeGiven) {
    platform::ManualResetEvent a;
    const int handles[] = {a.fd()};
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_for_any(handles, 30), platform::kWaitTimeout);
    // Only the lower limit is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(30));
}

TEST(WaitForAny, HandlesThatCannotBeWaitedFor) {
    platform::ManualResetEvent a;
    platform::WinError error = 0;
    const int with_negative[] = {a.fd(), -1};
    EXPECT_EQ(platform::wait_for_any(with_negative, 0, &error), platform::kWaitFailed);
    EXPECT_EQ(error, winerr::InvalidHandle);

    // Closing both ends leaves a number that was valid but is no longer open. Nothing may open a
    // descriptor before the wait, or the number could be in use again.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const int closed[] = {pipe_fds[0]};
    EXPECT_EQ(platform::wait_for_any(closed, 1000, &error), platform::kWaitFailed);
    EXPECT_EQ(error, winerr::InvalidHandle);

    EXPECT_EQ(platform::wait_for_any({}, 0, &error), platform::kWaitFailed);
    EXPECT_EQ(error, winerr::InvalidParameter);
}

} // namespace
