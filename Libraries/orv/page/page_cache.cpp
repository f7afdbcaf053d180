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

void PageCache::Unlink(CPageBuffer* b) {
    if (!b->inLru_)
        return;
    if (b->lruPrev_)
        b->lruPrev_->lruNext_ = b->lruNext_;
    else
        head_ = b->lruNext_;
    if (b->lruNext_)
        b->lruNext_->lruPrev_ = b->lruPrev_;
    else
        tail_ = b->lruPrev_;
    b->lruPrev_ = b->lruNext_ = nullptr;
    b->inLru_ = false;
    --listed_;
}

void PageCache::PushHead(CPageBuffer* b) {
    Unlink(b);
    b->lruPrev_ = nullptr;
    b->lruNext_ = head_;
    if (head_)
        head_->lruPrev_ = b;
    else
        tail_ = b;
    head_ = b;
    b->inLru_ = true;
    ++listed_;
}

void PageCache::PushTail(CPageBuffer* b) {
    Unlink(b);
    b->lruNext_ = nullptr;
    b->lruPrev_ = tail_;
    if (tail_)
        tail_->lruNext_ = b;
    else
        head_ = b;
    tail_ = b;
    b->inLru_ = true;
    ++listed_;
}

CPageBuffer* PageCache::Make() {
    CPageBuffer* b = nullptr;
    try {
        b = new CPageBuffer(largest_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    total_ += largest_;
    ++count_;
    return b;
}

void PageCache::Destroy(CPageBuffer* b) {
    Unlink(b);
    total_ -= b->capacity_;
    --count_;
    delete b;
}

PageCacheStats PageCache::Stats() const {
    PageCacheStats s;
    s.totalBytes = total_;
    s.buffers = count_;
    s.listed = listed_;
    s.largestPageSize = largest_;
    return s;
}

void PageCache::DestroyAll() {
    while (CPageBuffer* b = head_) {
        if (b->owner_)
            b->owner_->ForgetCached(b);
        Destroy(b);
    }
    largest_ = 0; // a fresh start: new buffers take the page sizes seen from now on
}

PageCacheStats GetPageCacheStats() {
    PageCache& cache = PageCache::Instance();
    std::lock_guard<std::mutex> guard(cache.Lock());
    return cache.Stats();
}

void ReleasePageCache() {
    PageCache& cache = PageCache::Instance();
    std::lock_guard<std::mutex> guard(cache.Lock());
    cache.DestroyAll();
}

} // namespace orv
