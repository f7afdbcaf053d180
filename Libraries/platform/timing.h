// Time as the system sees it: the 32-bit millisecond tick, the high-resolution
// performance counter, the current UTC time as a Windows file time and
// millisecond sleeps. Tests replace the tick, the counter, the clock and the
// sleep with their own functions so that nothing waits for real time.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits; wraps after about 49.7 days.
std::uint32_t tick_count();

// A high-resolution counter and its frequency in counts per second
// (CLOCK_MONOTONIC in nanoseconds).
std::uint64_t performance_counter();
std::uint64_t performance_frequency();

// Windows file times count 100-nanosecond intervals since 1601-01-01 UTC.
inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpochSeconds = 11644473600;

// A Unix time (seconds and nanoseconds since 1970) as a Windows file time; 0
// for a time before 1970.
constexpr std::uint64_t file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
    if (seconds < 0)
        return 0;
    return (static_cast<std::uint64_t>(seconds) + kFileTimeUnixEpochSeconds) *
               kFileTimeTicksPerSecond +
           static_cast<std::uint64_t>(nanoseconds) / 100;
}

// The current UTC time (CLOCK_REALTIME) as a Windows file time.
std::uint64_t system_time_as_file_time();

// Sleeps the calling thread for the given milliseconds.
void sleep_ms(std::uint32_t ms);

// Replacements for tests. An empty function restores the real one. Set them
// before the threads that use them start, and restore them afterwards.
void set_tick_function(std::function<std::uint32_t()> fn);
void set_performance_counter_function(std::function<std::uint64_t()> fn);
void set_system_time_function(std::function<std::uint64_t()> fn);
void set_sleep_function(std::function<void(std::uint32_t)> fn);

} // namespace platform
