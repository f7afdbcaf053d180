#include "orv/page/page_cache.h"

#include "orv/page/page_file.h"

#include <new>

namespace orv {

PageCache& PageCache::Instance() {
    // Never destroyed: files closed during static destruction still return
    // their buffers to it. ReleasePageCache frees the buffers themselves.
    static PageCache* cache = new PageCache();
    return *cache;
}

PageCache::~PageCache() {
    DestroyAll();
}

CPageBuffer* PageCache::Make() {
    CPageBuffer* b = nullptr;
    try {
        if (ring_.size() == ring_.capacity()) {
            const std::size_t room = ring_.empty() ? 64 : 2 * ring_.size();
            ring_.reserve(room);
            // Room for every buffer in the free list: putting a buffer back
            // later cannot fail.
            free_.reserve(ring_.capacity());
        }
        b = CPageBuffer::Make(largest_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    b->ring_ = ring_.size();
    ring_.push_back(b);
    total_ += largest_;
    return b;
}

void PageCache::Destroy(CPageBuffer* b) {
    CPageBuffer* last = ring_.back();
    ring_[b->ring_] = last;
    last->ring_ = b->ring_;
    ring_.pop_back();
    if (hand_ >= ring_.size())
        hand_ = 0;
    total_ -= b->capacity_;
    CPageBuffer::Destroy(b);
}

CPageBuffer* PageCache::Evict() {
    // Two turns at most: the first may only clear marks.
    for (std::size_t step = 0, n = ring_.size(); step < 2 * n; ++step) {
        CPageBuffer* b = ring_[hand_];
        hand_ = hand_ + 1 == n ? 0 : hand_ + 1;
        CPageFile* owner = b->owner_;
        if (!owner || b->pins_.load(std::memory_order_relaxed) != 0)
            continue; // free, or in use
        if (b->referenced_.load(std::memory_order_relaxed)) {
            // A second chance; a use that marks it again meanwhile only
            // gives it another.
            b->referenced_.store(false, std::memory_order_relaxed);
            continue;
        }
        // Taking it back needs the owner's map lock, under which brackets
        // pin their buffers: only then is "not pinned" certain.
        std::lock_guard<platform::SpinWaitLock> guard(owner->mapLock_);
        if (b->pins_.load(std::memory_order_relaxed) != 0)
            continue;
        owner->owned_.Erase(b->pageNumber_);
        b->owner_ = nullptr;
        b->state_ = CPageBuffer::kInvalid;
        b->pageNumber_ = CPageBuffer::kNoPageNumber;
        return b;
    }
    return nullptr;
}

CPageBuffer* PageCache::Obtain(std::uint16_t pageSize, std::size_t limit) {
    for (;;) {
        CPageBuffer* b = nullptr;
        if (!free_.empty()) {
            b = free_.back();
            free_.pop_back();
        } else if (total_ + largest_ > limit) {
            b = Evict();
        }
        if (!b)
            return Make();
        if (b->capacity_ >= pageSize)
            return b;
        Destroy(b);
    }
}

void PageCache::PutFree(CPageBuffer* b) {
    b->owner_ = nullptr;
    b->pins_.store(0, std::memory_order_relaxed);
    b->pinnedBy_ = nullptr;
    b->referenced_.store(false, std::memory_order_relaxed);
    b->state_ = CPageBuffer::kInvalid;
    b->pageNumber_ = CPageBuffer::kNoPageNumber;
    free_.push_back(b); // room was reserved when the buffer was made
}

PageCacheStats PageCache::Stats() const {
    PageCacheStats s;
    s.totalBytes = total_;
    s.buffers = ring_.size();
    for (const CPageBuffer* b : ring_)
        s.listed += b->pins_.load(std::memory_order_relaxed) != 0 ? 0 : 1;
    s.largestPageSize = largest_;
    return s;
}

void PageCache::DestroyAll() {
    // Buffers a running bracket holds stay with their file (it reads them
    // without the cache lock and gives them back later); every other one is
    // freed.
    std::size_t kept = 0;
    total_ = 0;
    for (CPageBuffer* b : ring_) {
        if (CPageFile* owner = b->owner_) {
            std::lock_guard<platform::SpinWaitLock> guard(owner->mapLock_);
            if (b->pins_.load(std::memory_order_relaxed) != 0) {
                b->ring_ = kept;
                ring_[kept++] = b;
                total_ += b->capacity_;
                continue;
            }
            owner->owned_.Erase(b->pageNumber_);
        }
        CPageBuffer::Destroy(b);
    }
    ring_.resize(kept);
    free_.clear();
    hand_ = 0;
    largest_ = 0; // a fresh start: new buffers take the page sizes seen from now on
}

PageCacheStats GetPageCacheStats() {
    PageCache& cache = PageCache::Instance();
    std::lock_guard<platform::SpinWaitLock> guard(cache.Lock());
    return cache.Stats();
}

void ReleasePageCache() {
    PageCache& cache = PageCache::Instance();
    std::lock_guard<platform::SpinWaitLock> guard(cache.Lock());
    cache.DestroyAll();
}

} // namespace orv
