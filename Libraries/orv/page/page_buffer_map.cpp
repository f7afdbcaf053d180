/*
 * Searches walk from a page's home slot, wrapping at the end, until the page or an empty slot
 * turns up. They end because Insert grows the table before it passes half full. Erase refills
 * gaps, so no search stops early. The map takes no lock; CPageFile and PageCache hold the file's
 * map lock around their calls.
 */
#include "orv/page/page_buffer_map.h"

#include <new>
#include <utility>

namespace orv {

namespace {
constexpr std::size_t kFirstCapacity = 16;
} // namespace

CPageBuffer* PageBufferMap::Find(std::uint32_t page) const {
    if (slots_.empty())
        return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(page);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.buffer)
            return nullptr;
        if (s.page == page)
            return s.buffer;
    }
}

bool PageBufferMap::Grow() {
    const std::size_t capacity = slots_.empty() ? kFirstCapacity : 2 * slots_.size();
    std::vector<Slot> old;
    try {
        // Allocated before the swap, so a failure leaves slots_ and shift_ as they were.
        old.assign(capacity, Slot{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    old.swap(slots_);
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < capacity)
        ++bits;
    // Home keeps the product's top bits: 16 slots give 4 bits and a shift of 60, hence 0 to 15.
    shift_ = 64 - bits;
    const std::size_t mask = capacity - 1;
    for (const Slot& s : old) {
        if (!s.buffer)
            continue;
        std::size_t i = Home(s.page);
        while (slots_[i].buffer)
            i = (i + 1) & mask;
        slots_[i] = s;
    }
    return true;
}

bool PageBufferMap::Insert(std::uint32_t page, CPageBuffer* buffer) {
    // Eight entries fit in 16 slots; the ninth (18 > 16) doubles the table first.
    if (2 * (size_ + 1) > slots_.size() && !Grow())
        return false;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Home(page);
    while (slots_[i].buffer)
        i = (i + 1) & mask;
    slots_[i] = Slot{page, buffer};
    ++size_;
    return true;
}

void PageBufferMap::Erase(std::uint32_t page) {
    if (slots_.empty())
        return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Home(page);
    for (;; i = (i + 1) & mask) {
        if (!slots_[i].buffer)
            return;
        if (slots_[i].page == page)
            break;
    }
    // Close the gap: later slots of the run move back when their home does
    // not lie in the cyclic range (i, j].
    for (std::size_t j = (i + 1) & mask; slots_[j].buffer; j = (j + 1) & mask) {
        const std::size_t home = Home(slots_[j].page);
        // With i = 14 and j = 1 after a wrap, home 15 stays put, while home 14 moves back.
        const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!between) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = Slot{};
    --size_;
}

void PageBufferMap::Clear() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    // Shifting by 64 is undefined, so Home must not run until Grow sets shift_ again.
    shift_ = 64;
}

} // namespace orv
