/*
 * Derives pseudo-random pauses from one atomic state, advanced without a lock.
 */
#include "orv/os/backoff.h"

#include "platform/timing.h"

#include <atomic>

namespace orv {

namespace {
std::atomic<std::uint32_t> g_state{0};
}

std::uint32_t BackoffDraw() {
    std::uint32_t state = g_state.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
        // A failed exchange reloads state, so the draw starts again from the value now stored.
        next = state;
        if ((next & 0xF) == 0) next += static_cast<std::uint32_t>(platform::performance_counter());
        next = ((next ^ 0x01020304u) * 13u) >> 2;
    } while (!g_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return next;
}

// A draw of 250 gives 100 + 50 = 150 ms.
std::uint32_t BackoffRetryPause() { return 100 + BackoffDraw() % 100; }

void BackoffSleep() { platform::sleep_ms(BackoffRetryPause()); }

void BackoffSetState(std::uint32_t state) { g_state.store(state, std::memory_order_relaxed); }

} // namespace orv
