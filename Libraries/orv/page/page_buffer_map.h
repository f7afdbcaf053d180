// The buffers of one page file by page number: an open-addressing table
// (linear probing, at most half full) whose slots hold the page number and
// the buffer side by side, so a lookup costs one memory access in the common
// case instead of a walk through list nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

class CPageBuffer;

class PageBufferMap {
public:
    // The buffer of a page, or none.
    CPageBuffer* Find(std::uint32_t page) const;
    // Adds a page that is not in the map yet; false when memory runs out
    // (the map is unchanged then).
    bool Insert(std::uint32_t page, CPageBuffer* buffer);
    // Removes a page (nothing when it is not there).
    void Erase(std::uint32_t page);
    void Clear();
    std::size_t Size() const { return size_; }
    // Starts loading the slot where a lookup of the page begins into the
    // processor's cache.
    void Prefetch(std::uint32_t page) const {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[Home(page)]);
    }

    // Calls f(buffer) for every buffer; f must not change the map.
    template <class F> void ForEach(F&& f) const {
        for (const Slot& s : slots_)
            if (s.buffer)
                f(s.buffer);
    }

private:
    struct Slot {
        std::uint32_t page = 0;
        CPageBuffer* buffer = nullptr; // none: the slot is empty
    };
    std::size_t Home(std::uint32_t page) const {
        return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    bool Grow();

    std::vector<Slot> slots_; // a power of two in size, or empty
    std::size_t size_ = 0;
    unsigned shift_ = 64;
};

} // namespace orv
