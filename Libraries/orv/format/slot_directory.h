// Slot-directory pages: the pages that hold the segments of record remainders
// (the bytes beyond a slot's fixed part, or whole compressed records).
//
// Offset 6 holds the room-chain link, offset 10 the directory entry count n,
// and segment data is packed upward from offset 12. The directory grows down
// from the page end: entry i (i = 0 .. n) is the u16 at page size - 2 - 2i.
// Entry n is the end of the segment data; entry i < n is the offset of segment
// i, with bit 15 set when the segment continues elsewhere (it then begins with
// the chain link of the next segment), or 0xFFFF when the entry is free.
#pragma once

#include "orv/format/bytes.h"
#include "orv/format/page.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv::format {

namespace slot_dir {
inline constexpr std::size_t kRoomLink = 6;
inline constexpr std::size_t kEntryCount = 10;
inline constexpr std::size_t kDataStart = 12;
inline constexpr std::uint16_t kFreeEntry = 0xFFFF;
inline constexpr std::uint16_t kContinues = 0x8000;
inline constexpr std::uint16_t kOffsetMask = 0x7FFF;
// Room-chain link values besides a 24-bit page number.
inline constexpr std::uint32_t kOffChain = 0xFFFFFFFFu;  // the page is not on the chain
inline constexpr std::uint32_t kChainLast = 0x00FFFFFFu; // the page is the chain's last
} // namespace slot_dir

// Offset of directory entry i (0 .. n, entry n being the end of the data).
constexpr std::size_t SlotDirEntryOffset(std::uint16_t page_size, unsigned i) {
    return std::size_t{page_size} - 2 - 2 * std::size_t{i};
}

// Accessors over a slot-directory page buffer.
class SlotDirectoryPage {
public:
    SlotDirectoryPage(std::uint8_t* page, std::uint16_t page_size)
        : p_(page), page_size_(page_size) {}

    std::uint8_t* Data() const { return p_; }
    std::uint32_t RoomLink() const { return GetSwapped(p_ + slot_dir::kRoomLink); }
    void SetRoomLink(std::uint32_t v) { PutSwapped(p_ + slot_dir::kRoomLink, v); }
    std::uint16_t Count() const { return GetU16(p_ + slot_dir::kEntryCount); }
    void SetCount(std::uint16_t v) { PutU16(p_ + slot_dir::kEntryCount, v); }
    // Entry i; the caller keeps i at most Count() and the directory inside the page.
    std::uint16_t Entry(unsigned i) const { return GetU16(p_ + SlotDirEntryOffset(page_size_, i)); }
    void SetEntry(unsigned i, std::uint16_t v) {
        PutU16(p_ + SlotDirEntryOffset(page_size_, i), v);
    }
    std::uint16_t End() const { return Entry(Count()); }

    // Whether the directory with its end entry fits the page above the data start.
    bool DirectoryFits() const {
        return slot_dir::kDataStart + 2 * (std::size_t{Count()} + 1) <= page_size_;
    }

private:
    std::uint8_t* p_;
    std::uint16_t page_size_;
};

// Makes the page an empty slot-directory page: its number, stamp 0 (not a data
// page), off the room chain, no entries, data end 12.
inline void InitSlotDirectoryPage(std::uint8_t* page, std::uint16_t page_size,
                                  std::uint32_t number) {
    std::memset(page, 0, page_size);
    PutPageNumber(page, number);
    SlotDirectoryPage dir(page, page_size);
    dir.SetRoomLink(slot_dir::kOffChain);
    dir.SetCount(0);
    dir.SetEntry(0, slot_dir::kDataStart);
}

} // namespace orv::format
