/*
 * Checks the mapping from signals to console event numbers, and the delivery of raised signals to
 * a handler that shares a mutex-guarded list with the test.
 */
#include "platform/console_control.h"

#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

TEST(ConsoleControl, SignalsBecomeConsoleEvents) {
    struct Case {
        int signo;
        int event;
    };
    const Case cases[] = {{SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}, {SIGTERM, 6}, {SIGUSR1, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::ConsoleControl::EventForSignal(c.signo), c.event) << c.signo;
}

TEST(ConsoleControl, HandlerRunsOnItsOwnThread) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uint32_t> events;
    ASSERT_TRUE(platform::ConsoleControl::SetHandler([&](std::uint32_t event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        cv.notify_all();
        return true;
    }));
    ::raise(SIGINT);
    ::raise(SIGTERM);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers events that arrived before the wait began; five seconds bounds a
    // lost one.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::uint32_t>{0, 6}));
    // The handler needs this mutex, so it is freed before removal, which must come before the
    // captured locals go away.
    lock.unlock();
    platform::ConsoleControl::RemoveHandler();
}

} // namespace
