// The process-wide random back-off of the operating-system layer: a 32-bit
// state shared by every thread, stirred now and then with the performance
// counter. Retried file operations pause 100 to 199 ms; the lock queue pauses
// up to 255 ms.
#pragma once

#include <cstdint>

namespace orv {

// Draws the next state: when its low 4 bits are 0 the low 32 bits of the
// performance counter are added first; then state = ((state ^ 0x01020304) * 13) >> 2.
std::uint32_t BackoffDraw();

// 100 + (draw mod 100): the pause between retries, in milliseconds.
std::uint32_t BackoffRetryPause();

// Draws and sleeps the retry pause (through platform::sleep_ms).
void BackoffSleep();

// Sets the shared state (tests).
void BackoffSetState(std::uint32_t state);

} // namespace orv
