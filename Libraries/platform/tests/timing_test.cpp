/*
 * Checks the clocks first against the system's own and then with replacement functions installed.
 * Replacements hold for the whole process, so each test that sets one clears it with nullptr
 * before ending; one left behind would reach later tests.
 */
#include "platform/timing.h"

#include <ctime>
#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(Timing, TickIsMonotonicMillisecondsTruncated) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    auto before = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
    std::uint32_t tick = platform::tick_count();
    // Unsigned subtraction stays right across the wrap: 3 - 0xFFFFFFFE gives 5. A tick earlier
    // than the reading before it would give a huge number and fail.
    EXPECT_LE(static_cast<std::uint32_t>(tick - before), 1000u); // wrap-safe difference
}

TEST(Timing, HooksReplaceTickCounterAndSleep) {
    std::vector<std::uint32_t> sleeps;
    platform::set_sleep_function([&](std::uint32_t ms) { sleeps.push_back(ms); });
    platform::set_tick_function([] { return 0xFFFFFFF0u; });
    platform::set_performance_counter_function([] { return std::uint64_t{0x123456789}; });

    // An hour's sleep only adds an entry to the list, so the test does not wait.
    platform::sleep_ms(3600 * 1000);
    platform::sleep_ms(5);
    EXPECT_EQ(sleeps, (std::vector<std::uint32_t>{3600 * 1000, 5}));
    EXPECT_EQ(platform::tick_count(), 0xFFFFFFF0u);
    EXPECT_EQ(platform::performance_counter(), 0x123456789u);

    // Removing one replacement leaves the others in place.
    platform::set_sleep_function(nullptr);
    platform::set_tick_function(nullptr);
    EXPECT_EQ(platform::performance_counter(), 0x123456789u);
    EXPECT_NE(platform::tick_count(), 0xFFFFFFF0u);
    platform::set_performance_counter_function(nullptr);
    std::uint64_t a = platform::performance_counter();
    // The real sleep runs here, so the list checked at the end still holds two entries.
    platform::sleep_ms(1);
    EXPECT_GT(platform::performance_counter(), a);
    EXPECT_EQ(platform::performance_frequency(), 1000000000u);
    EXPECT_EQ(sleeps.size(), 2u);
}

TEST(Timing, SystemTimeIsUtcFileTimeAndReplaceable) {
    // 100-ns intervals since 1601: the Unix time scaled, plus the epoch gap.
    const auto unix_now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t now = platform::system_time_as_file_time();
    const std::uint64_t expected = (unix_now + 11644473600ull) * 10000000ull;
    // std::time gives whole seconds, so the two readings may differ by a second or slightly more.
    // The larger is put first because the values are unsigned.
    EXPECT_LE(now > expected ? now - expected : expected - now, 2ull * 10000000ull);

    platform::set_system_time_function([] { return std::uint64_t{116444736000000000}; });
    EXPECT_EQ(platform::system_time_as_file_time(), 116444736000000000u);
    platform::set_system_time_function(nullptr);
    EXPECT_GE(platform::system_time_as_file_time(), now);
}

TEST(Timing, UnixTimeAsFileTime) {
    // The epochs, a time with its 100-ns rest, and times before 1970.
    static_assert(platform::file_time_from_unix(0, 0) == 116444736000000000u);
    // The nanoseconds are divided by 100 and cut, not rounded: 123456789 adds 1234567.
    EXPECT_EQ(platform::file_time_from_unix(1709626150, 123456789),
              (1709626150ull + 11644473600ull) * 10000000ull + 1234567u);
    EXPECT_EQ(platform::file_time_from_unix(-1, 999999999), 0u);
}

} // namespace
