// The process-wide page cache: every page buffer of the process, under one
// byte limit (the cache byte limit setting), reused in clock order. Buffers
// sit in a ring; a buffer a file takes is marked referenced, and when a new
// buffer is needed at the limit the clock hand walks the ring, clearing the
// mark of referenced buffers and taking back the first cached buffer that was
// not used since the hand last passed it. Buffers pinned by a running bracket
// are never taken back. Free buffers (of closed files) are reused first.
//
// A page found in its file's cache costs no cache lock and no list move: the
// file looks it up in its own map under its own map lock and marks it.
//
// The cache lock guards the ring, the hand, the free buffers and the totals,
// and the moves of buffers between files. It is taken after a file's own lock
// and before any file's map lock, never after one.
#pragma once

#include "orv/page/page_buffer.h"
#include "platform/spin_wait_lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

struct PageCacheStats {
    std::size_t totalBytes = 0; // capacity of all buffers
    std::size_t buffers = 0;    // all buffers, in use or not
    std::size_t listed = 0;     // buffers not in use by a bracket
    std::uint16_t largestPageSize = 0;
};

PageCacheStats GetPageCacheStats();

// Destroys every buffer of the cache that no running bracket holds (the
// library's last release); files still open lose their cached pages and read
// them again. The largest page size seen starts again from 0.
void ReleasePageCache();

class PageCache {
public:
    static PageCache& Instance();

    platform::SpinWaitLock& Lock() { return lock_; }

    // The operations below run with Lock() held.
    // A buffer with no owner for a file that needs one: a free one, else one
    // the clock takes back from its file when the cache is at its limit, else
    // a new one (also beyond the limit when every buffer is in use). Buffers
    // too small for `pageSize` are destroyed on the way. None when memory
    // runs out.
    CPageBuffer* Obtain(std::uint16_t pageSize, std::size_t limit);
    // A buffer that left its file: the next one reused.
    void PutFree(CPageBuffer* b);
    void SeePageSize(std::uint16_t size) {
        if (size > largest_)
            largest_ = size;
    }
    PageCacheStats Stats() const;
    void DestroyAll();

private:
    PageCache() = default;
    ~PageCache();

    // Makes a buffer of the largest page size seen, counted in the total.
    CPageBuffer* Make();
    // Destroys a buffer that has no owner; its capacity leaves the total.
    void Destroy(CPageBuffer* b);
    // Takes a cached buffer back from its file in clock order; none when
    // every buffer is in use.
    CPageBuffer* Evict();

    // Taken for every page that is not cached, by every thread of the
    // process, and held for a short turn of the clock: a waiter spins for a
    // while before it sleeps (platform::SpinWaitLock).
    platform::SpinWaitLock lock_;
    std::vector<CPageBuffer*> ring_; // every buffer
    std::size_t hand_ = 0;
    std::vector<CPageBuffer*> free_; // buffers with no owner
    std::size_t total_ = 0;
    std::uint16_t largest_ = 0;
};

} // namespace orv
