/*
 * Keeps four process-wide settings in independent atomics, so threads can read or change one
 * without a lock; relaxed order keeps each value whole but orders no other memory around it.
 */
#include "orv/page/settings.h"

#include <atomic>

namespace orv {

namespace {
std::atomic<int> g_crcMode{kDefaultCrcMode};
std::atomic<int> g_flushMode{kDefaultFlushMode};
std::atomic<std::size_t> g_cacheLimit{kDefaultCacheByteLimit};
std::atomic<int> g_openMode{kDefaultProcessOpenMode};
} // namespace

int CrcModeSetting() {
    return g_crcMode.load(std::memory_order_relaxed);
}
// The mode is stored as given, with no range check.
void SetCrcModeSetting(int mode) {
    g_crcMode.store(mode, std::memory_order_relaxed);
}
int FlushModeSetting() {
    return g_flushMode.load(std::memory_order_relaxed);
}
void SetFlushModeSetting(int mode) {
    g_flushMode.store(mode, std::memory_order_relaxed);
}
std::size_t CacheByteLimit() {
    return g_cacheLimit.load(std::memory_order_relaxed);
}
void SetCacheByteLimit(std::size_t bytes) {
    g_cacheLimit.store(bytes, std::memory_order_relaxed);
}
int ProcessOpenMode() {
    return g_openMode.load(std::memory_order_relaxed);
}
void SetProcessOpenMode(int mode) {
    g_openMode.store(mode, std::memory_order_relaxed);
}

// Stores the four values one after another, so a concurrent reader can see some already reset and
// others not.
void ResetLibrarySettings() {
    SetCrcModeSetting(kDefaultCrcMode);
    SetFlushModeSetting(kDefaultFlushMode);
    SetCacheByteLimit(kDefaultCacheByteLimit);
    SetProcessOpenMode(kDefaultProcessOpenMode);
}

} // namespace orv
