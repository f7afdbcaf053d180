// One buffer of the process-wide page cache: the data of one page of one file.
//
// A buffer is free (no owner), pinned by one or more running brackets of its
// file (read brackets of one file may run side by side on several threads),
// or cached by its file between brackets, where the cache's clock may take it
// back once it has gone a whole turn unused. Its state says whether its data
// can be trusted; a bracket that finds it valid reads its data while it is
// pinned, and nothing writes the data of a valid buffer that another bracket
// pins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orv {

class CPageFile;
class PageCache;

class CPageBuffer {
public:
    enum State : std::uint8_t {
        kInvalid = 0, // free or invalid: the data must be read before use
        kRecheck = 1, // another process may have changed the page: revalidate before use
        kValid = 2,
        kDirty = 3, // changed: written at the end of the bracket (also while being read)
    };
    static constexpr std::uint32_t kNoPageNumber = 0xFFFFFFFFu;

    // A buffer and its data are one piece of the cache's memory (see
    // PageMemory), the data right after the buffer: finding a buffer gives
    // the address of its data without another load from memory. Make throws
    // std::bad_alloc when memory runs out.
    static CPageBuffer* Make(std::uint16_t capacity);
    static void Destroy(CPageBuffer* b);
    CPageBuffer(const CPageBuffer&) = delete;
    CPageBuffer& operator=(const CPageBuffer&) = delete;

    std::uint8_t* Data() { return reinterpret_cast<std::uint8_t*>(this) + DataOffset(); }
    const std::uint8_t* Data() const {
        return reinterpret_cast<const std::uint8_t*>(this) + DataOffset();
    }
    std::uint16_t Capacity() const { return capacity_; }
    std::uint16_t PageSize() const { return pageSize_; }
    std::uint32_t PageNumber() const { return pageNumber_; }
    State GetState() const { return state_.load(std::memory_order_acquire); }
    void SetState(State s) { state_.store(s, std::memory_order_release); }
    CPageFile* Owner() const { return owner_; }
    // Bits 0-14 of the header page's stamp when this page was last known valid.
    std::uint16_t RememberedStamp() const {
        return rememberedStamp_.load(std::memory_order_relaxed);
    }

private:
    friend class CPageFile;
    friend class PageCache;

    explicit CPageBuffer(std::uint16_t capacity) : capacity_(capacity) {}
    ~CPageBuffer() = default;
    // The buffer rounded up to whole cache lines.
    static constexpr std::size_t DataOffset();

    // The pins and the mark below change under the owner's map lock (see
    // CPageFile); the cache's clock looks at them without it first.
    std::atomic<std::uint32_t> pins_{0};  // running brackets that hold it
    std::atomic<bool> referenced_{false}; // used since the clock last passed it
    // The bracket that pinned it last, while that bracket still holds it
    // (map lock): a bracket that finds itself here knows it holds the buffer
    // without looking through its list.
    const void* pinnedBy_ = nullptr;
    std::size_t ring_ = 0;    // its place in the cache's ring (cache lock)
    std::uint16_t capacity_ = 0;
    std::uint16_t pageSize_ = 0;
    // Loaded and checked under the owner's load lock; a bracket that reads
    // kValid (acquire) sees the whole page.
    std::atomic<State> state_{kInvalid};
    std::atomic<std::uint16_t> rememberedStamp_{0};
    // Of a file other processes may write: the owner's lock period (see
    // CPageFile) in which the page was last found valid; a valid page of an
    // earlier period is revalidated before use.
    std::atomic<std::uint64_t> validPeriod_{0};
    CPageFile* owner_ = nullptr;
    std::uint32_t pageNumber_ = kNoPageNumber;
    // In an update: the owner's copy of the page as it was when the update
    // first took it (an index into the owner's copies), or -1.
    std::int32_t snapshot_ = -1;
};

constexpr std::size_t CPageBuffer::DataOffset() {
    return (sizeof(CPageBuffer) + 63) & ~std::size_t{63};
}

} // namespace orv
