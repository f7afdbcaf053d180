#include "platform/timing.h"

#include <atomic>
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
// Whether any replacement is set. The clocks are read on every request of the
// servers, by many threads at once; without a replacement they read the
// system clock without taking the hooks' lock.
std::atomic<bool> g_hooked{false};

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

template <typename Fn> Fn copy_hook(const Fn& hook) {
    if (!g_hooked.load(std::memory_order_acquire)) return Fn();
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return hook;
}

// Stores a replacement (or removes it) and notes whether any is left.
template <typename Fn> void set_hook(Fn& hook, Fn fn) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = std::move(fn);
    g_hooked.store(g_tick || g_counter || g_system_time || g_sleep, std::memory_order_release);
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
    set_hook(g_tick, std::move(fn));
}

void set_performance_counter_function(std::function<std::uint64_t()> fn) {
    set_hook(g_counter, std::move(fn));
}

void set_system_time_function(std::function<std::uint64_t()> fn) {
    set_hook(g_system_time, std::move(fn));
}

void set_sleep_function(std::function<void(std::uint32_t)> fn) {
    set_hook(g_sleep, std::move(fn));
}

} // namespace platform
