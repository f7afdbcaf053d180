#include "platform/spin_wait_lock.h"

#include <chrono>

namespace platform {

namespace {

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

bool SpinWaitLock::SpinToTake() {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::microseconds(kSpinMicros);
    for (unsigned spin = 1;; ++spin) {
        pause_briefly();
        if (state_.load(std::memory_order_relaxed) == kFree && TryTake())
            return true;
        if (spin % 64 == 0 && Clock::now() >= until)
            return false;
    }
}

void SpinWaitLock::lock() {
    if (TryTake())
        return;
    const bool spins = spinners_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners;
    const bool taken = spins && SpinToTake();
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    if (taken)
        return;
    // Sleep until the lock is free. Whoever takes it this way marks it as
    // having sleepers, since others may still be asleep behind this thread.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
        state_.wait(kHeldWithSleepers, std::memory_order_relaxed);
}

void SpinWaitLock::unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers)
        state_.notify_one();
}

} // namespace platform
