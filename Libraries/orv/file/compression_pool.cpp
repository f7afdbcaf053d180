/*
 * Keeps byte buffers in one doubly linked list and hands them out again instead of freeing them.
 * Acquire marks a buffer in use, its holder fills it through Append or Compress, and Release makes
 * it available while its memory stays. The list and the in-use flags change under PoolLock, but
 * the contents do not, so a buffer must have one user at a time.
 */
#include "orv/file/compression_pool.h"

#include "orv/format/compression.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace orv {
namespace {

std::mutex& PoolLock() {
    static std::mutex lock;
    return lock;
}

Ccompbuff* g_head = nullptr; // guarded by PoolLock

} // namespace

// Zero capacity still allocates one byte, so data_ is not null.
Ccompbuff::Ccompbuff(std::size_t capacity)
    : data_(new std::uint8_t[capacity ? capacity : 1]), capacity_(capacity) {}

Ccompbuff::~Ccompbuff() {
    std::lock_guard<std::mutex> guard(PoolLock());
    if (prev_)
        prev_->next_ = next_;
    else if (g_head == this)
        g_head = next_;
    if (next_)
        next_->prev_ = prev_;
}

Ccompbuff* Ccompbuff::Acquire(std::size_t n) {
    if (n > kMaxPoolBufferSize)
        return nullptr;
    std::lock_guard<std::mutex> guard(PoolLock());
    Ccompbuff* best = nullptr;
    for (Ccompbuff* b = g_head; b; b = b->next_) {
        if (!b->inUse_ && b->capacity_ >= n && (!best || b->capacity_ < best->capacity_))
            best = b;
    }
    if (!best) {
        best = new (std::nothrow) Ccompbuff(n);
        if (!best || !best->data_) {
            delete best;
            return nullptr;
        }
        best->next_ = g_head;
        if (g_head)
            g_head->prev_ = best;
        g_head = best;
    }
    best->inUse_ = true;
    best->length_ = 0;
    return best;
}

void Ccompbuff::Release() {
    std::lock_guard<std::mutex> guard(PoolLock());
    inUse_ = false;
}

bool Ccompbuff::Grow(std::size_t size) {
    if (size <= capacity_)
        return true;
    // Append may ask for more than the maximum: an end of 65000 asks for 66024 and gets 65535,
    // which still holds the end.
    if (size > kMaxPoolBufferSize)
        size = kMaxPoolBufferSize;
    std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[size]);
    if (!bigger)
        return false;
    // The whole old capacity is copied because Append does not record how much is filled. Pointers
    // taken from Data() earlier become invalid.
    std::memcpy(bigger.get(), data_.get(), capacity_);
    data_ = std::move(bigger);
    capacity_ = size;
    return true;
}

bool Ccompbuff::Append(std::size_t offset, const std::uint8_t* bytes, std::size_t count) {
    const std::size_t end = offset + count;
    if (end > kMaxPoolBufferSize)
        return false;
    if (end > capacity_ && !Grow(end + 1024))
        return false;
    if (count)
        std::memcpy(data_.get() + offset, bytes, count);
    return true;
}

Status Ccompbuff::Compress(const std::uint8_t* record, std::uint16_t length) {
    std::vector<std::uint8_t> out;
    try {
        out.reserve(std::size_t{length} + 16);
    } catch (const std::bad_alloc&) {
        return status::OutOfMemory;
    }
    // Compressing into a separate vector leaves the buffer and length_ unchanged on failure.
    Status s = format::CompressRecord(record, length, out);
    if (s != status::Ok)
        return s;
    if (!Append(0, out.data(), out.size()))
        return status::OutOfMemory;
    length_ = out.size();
    return status::Ok;
}

void ReleaseCompressionPool() {
    for (;;) {
        Ccompbuff* b = nullptr;
        {
            // The lock ends with this block because the destructor takes it again and std::mutex
            // is not recursive.
            std::lock_guard<std::mutex> guard(PoolLock());
            b = g_head;
        }
        if (!b)
            return;
        delete b; // unlinks itself
    }
}

std::size_t CompressionPoolSize() {
    std::lock_guard<std::mutex> guard(PoolLock());
    std::size_t n = 0;
    for (Ccompbuff* b = g_head; b; b = b->next_)
        ++n;
    return n;
}

} // namespace orv
