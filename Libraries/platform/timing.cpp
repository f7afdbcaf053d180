#include "platform/timing.h"

#include <cerrno>
#include <ctime>
#include <mutex>

namespace platform {

namespace {

std::mutex g_hookMutex;
std::function<std::uint32_t()> g_tick;
std::function<std::uint64_t()> g_counter;
std::function<std::uint64_t()> g_system_time;
std::function<void(std::uint32_t)> g_sleep;

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

template <typename Fn> Fn copy_hook(const Fn& hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return hook;
}

} // namespace

std::uint32_t tick_count() {
    if (auto fn = copy_hook(g_tick)) return fn();
    return static_cast<std::uint32_t>(monotonic_ns() / 1000000ull);
}

std::uint64_t performance_counter() {
    if (auto fn = copy_hook(g_counter)) return fn();
    return monotonic_ns();
}

std::uint64_t performance_frequency() { return 1000000000ull; }

std::uint64_t system_time_as_file_time() {
    if (auto fn = copy_hook(g_system_time)) return fn();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return file_time_from_unix(ts.tv_sec, ts.tv_nsec);
}

void sleep_ms(std::uint32_t ms) {
    if (auto fn = copy_hook(g_sleep)) {
        fn(ms);
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void set_tick_function(std::function<std::uint32_t()> fn) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_tick = std::move(fn);
}

void set_performance_counter_function(std::function<std::uint64_t()> fn) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_counter = std::move(fn);
}

void set_system_time_function(std::function<std::uint64_t()> fn) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_system_time = std::move(fn);
}

void set_sleep_function(std::function<void(std::uint32_t)> fn) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_sleep = std::move(fn);
}

} // namespace platform
