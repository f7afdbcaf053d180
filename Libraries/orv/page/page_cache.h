// The process-wide page cache: every page buffer of the process, kept in one
// least-recently-used list under one byte limit (the cache byte limit
// setting). The list's head is the next buffer to reuse: free buffers go to
// the head, buffers a file keeps between brackets to the tail. Buffers in use
// by a bracket are off the list and are never reused.
//
// The cache lock guards the list, the totals, the files' cached lists and the
// moves of buffers between lists. It is taken after a file's own lock, never
// before.
#pragma once

#include "orv/page/page_buffer.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orv {

struct PageCacheStats {
    std::size_t totalBytes = 0; // capacity of all buffers
    std::size_t buffers = 0;    // all buffers, in use or not
    std::size_t listed = 0;     // buffers on the least-recently-used list
    std::uint16_t largestPageSize = 0;
};

PageCacheStats GetPageCacheStats();

// Destroys every buffer of the cache (the library's last release). No bracket
// may be running; files still open lose their cached pages and read them again.
// The largest page size seen starts again from 0.
void ReleasePageCache();

class PageCache {
public:
    static PageCache& Instance();

    std::mutex& Lock() { return mutex_; }

    // The operations below run with Lock() held.
    CPageBuffer* Head() const { return head_; }
    void Unlink(CPageBuffer* b);
    void PushHead(CPageBuffer* b);
    void PushTail(CPageBuffer* b);
    // Makes a buffer of the largest page size seen, counted in the total; none
    // when memory runs out.
    CPageBuffer* Make();
    // Destroys a buffer that is off the list; its capacity leaves the total.
    void Destroy(CPageBuffer* b);
    void SeePageSize(std::uint16_t size) {
        if (size > largest_)
            largest_ = size;
    }
    std::uint16_t LargestPageSize() const { return largest_; }
    std::size_t TotalBytes() const { return total_; }
    PageCacheStats Stats() const;
    void DestroyAll();

private:
    PageCache() = default;
    ~PageCache();

    std::mutex mutex_;
    CPageBuffer* head_ = nullptr;
    CPageBuffer* tail_ = nullptr;
    std::size_t total_ = 0;
    std::size_t count_ = 0;
    std::size_t listed_ = 0;
    std::uint16_t largest_ = 0;
};

} // namespace orv
