#include "platform/spin_wait_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Threads take the lock many times; now and then a holder keeps it well past
// the spinning time, so the others go to sleep and must be woken (and with
// eight threads, waiters beyond the two that spin sleep at once). Nobody is
// ever inside with another, no increment is lost, and every thread finishes
// (a waiter left asleep would keep its thread from finishing before the
// deadline).
TEST(SpinWaitLock, OneHolderAtATimeAndSleepersAreWoken) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    platform::SpinWaitLock lock;
    long counter = 0; // guarded by lock only
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    std::mutex done_mutex;
    std::condition_variable done_cv;
    int done = 0;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                lock.lock();
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                ++counter;
                if (i % 2000 == t)
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(4 * platform::SpinWaitLock::kSpinMicros));
                inside.fetch_sub(1);
                lock.unlock();
            }
            std::lock_guard<std::mutex> hold(done_mutex);
            ++done;
            done_cv.notify_one();
        });
    }
    bool finished = false;
    {
        std::unique_lock<std::mutex> hold(done_mutex);
        finished =
            done_cv.wait_for(hold, std::chrono::seconds(60), [&] { return done == kThreads; });
    }
    if (!finished) {
        for (auto& thread : threads)
            thread.detach();
        FAIL() << "a thread waiting for the lock was never woken";
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

} // namespace
