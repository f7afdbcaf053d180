// The process-wide pool of growable byte buffers that record storage uses to
// collect chained records and to hold compressed records. Buffers are reused
// across operations (the smallest free one that fits), so reading and writing
// chained records allocates only when no buffer is free. The pool lock guards
// only the pool list and the in-use flags; the last library release frees
// every buffer (ReleaseCompressionPool).
#pragma once

#include "orv/os/status.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orv {

inline constexpr std::size_t kMaxPoolBufferSize = 65535; // capacity stays below 65536

class Ccompbuff {
public:
    // A free buffer with capacity of at least n (the smallest such), or a new
    // one of capacity n, marked in use; none when memory runs out.
    static Ccompbuff* Acquire(std::size_t n);
    // Unlinks the buffer from the pool.
    virtual ~Ccompbuff();
    Ccompbuff(const Ccompbuff&) = delete;
    Ccompbuff& operator=(const Ccompbuff&) = delete;

    // Copies count bytes to the offset, growing the data to offset + count +
    // 1024 bytes when needed. False (nothing changed) when it cannot grow.
    bool Append(std::size_t offset, const std::uint8_t* bytes, std::size_t count);
    // Marks the buffer free again.
    void Release();
    // The compressed form of the record into the buffer; 101 when the buffer
    // cannot grow or the compressed form would be too long.
    Status Compress(const std::uint8_t* record, std::uint16_t length);

    std::uint8_t* Data() { return data_.get(); }
    std::size_t Capacity() const { return capacity_; }
    // Bytes of the compressed form after Compress.
    std::size_t Length() const { return length_; }
    bool InUse() const { return inUse_; }

private:
    explicit Ccompbuff(std::size_t capacity);
    bool Grow(std::size_t size);

    friend void ReleaseCompressionPool();
    friend std::size_t CompressionPoolSize();

    Ccompbuff* prev_ = nullptr;
    Ccompbuff* next_ = nullptr;
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    bool inUse_ = false;
};

// Holds a pool buffer for one scope and releases it on every path.
class PoolBufferHolder {
public:
    explicit PoolBufferHolder(std::size_t n) : buffer_(Ccompbuff::Acquire(n)) {}
    ~PoolBufferHolder() {
        if (buffer_)
            buffer_->Release();
    }
    PoolBufferHolder(const PoolBufferHolder&) = delete;
    PoolBufferHolder& operator=(const PoolBufferHolder&) = delete;
    Ccompbuff* get() const { return buffer_; }
    Ccompbuff* operator->() const { return buffer_; }
    explicit operator bool() const { return buffer_ != nullptr; }

private:
    Ccompbuff* buffer_;
};

// Frees every buffer of the pool (the last library release calls it).
void ReleaseCompressionPool();
// Buffers in the pool, free or in use (tests).
std::size_t CompressionPoolSize();

} // namespace orv
