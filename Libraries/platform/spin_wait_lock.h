// A lock for short critical sections that many threads contend: a thread that
// finds it held spins for a while before it sleeps, as a critical section
// with a spin count does.
//
// A sleeping waiter must be woken by the holder and then be scheduled again,
// which on a virtual machine whose idle processors are halted takes tens of
// microseconds, longer than the sections this lock guards. With a plain mutex
// the lock then passes from sleeper to sleeper at that pace and the machine
// stands idle. A waiter that spins takes the lock the moment it is free;
// one that has spun for kSpinMicros without getting it sleeps, so a long wait
// costs no processor. At most kMaxSpinners waiters spin at a time: one that
// finds them spinning already will wait longer than they do, so it sleeps at
// once and leaves the processors to the holder and the rest of the work.
#pragma once

#include <atomic>

namespace platform {

class SpinWaitLock {
public:
    static constexpr int kSpinMicros = 50;
    static constexpr int kMaxSpinners = 2;

    void lock();
    bool try_lock() { return TryTake(); }
    void unlock();

private:
    bool TryTake() {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    // Free, held with nobody asleep, or held with (possibly) someone asleep:
    // the holder that unlocks the last wakes one sleeper.
    enum : int { kFree = 0, kHeld = 1, kHeldWithSleepers = 2 };
    // Spins until the lock is taken (true) or kSpinMicros have passed.
    bool SpinToTake();

    std::atomic<int> state_{kFree};
    std::atomic<int> spinners_{0}; // waiters in SpinToTake
};

} // namespace platform
