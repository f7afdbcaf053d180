// Data pages, the slots that hold records, and the links stored in slots.
//
// A data page (stamp bit 15 set) is cut into equal slots from offset 6: slot k
// lies at 6 + k * slot size for every slot that ends inside the page. A slot
// holds, by file kind:
//   plain:       fixed part, duplicate links
//   variable:    fixed part, 4-byte chain link to the rest, duplicate links
//   compressed:  4-byte chain link, marker byte 1, duplicate links
// Duplicate links are two record addresses (previous, next) per key with
// duplicates. A free slot is zero except its first 4 bytes: the address of the
// next free slot (the deleted-record chain).
#pragma once

#include "orv/format/bytes.h"
#include "orv/format/header_page.h"
#include "orv/format/page.h"
#include "orv/format/record_address.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv::format {

inline constexpr std::size_t kChainLinkSize = 4;
inline constexpr std::uint8_t kCompressedMarker = 1; // after the link in compressed slots
inline constexpr std::size_t kDuplicateLinksSize = 8;
inline constexpr std::uint32_t kChainEnd = kNone24; // chain link page: no remainder follows
inline constexpr std::uint32_t kChainFree = 0;      // chain link page of a free slot

// A chain link: a slot-directory page (24 bits) and a segment index in it.
struct ChainLink {
    std::uint32_t page = kChainEnd;
    std::uint8_t index = 0;
};
inline ChainLink GetChainLink(const std::uint8_t* p) {
    return ChainLink{GetU24(p), p[3]};
}
inline void PutChainLink(std::uint8_t* p, ChainLink link) {
    PutU24(p, link.page);
    p[3] = link.index;
}

// Slot size of a file: record length + 8 per key with duplicates, + 4 with a
// variable part; 5 + 8 per key with duplicates in compressed files. Computed
// wide so that the caller can refuse a size beyond the page.
constexpr std::uint32_t SlotSize(std::uint16_t file_flags, std::uint16_t record_length,
                                 unsigned duplicate_keys) {
    const std::uint32_t links = kDuplicateLinksSize * duplicate_keys;
    if (file_flags & kFileCompressed) {
        return kChainLinkSize + 1 + links;
    }
    return record_length + ((file_flags & kFileVariable) ? kChainLinkSize : 0) + links;
}

// Offset in the slot of the duplicate links of the key with duplicates of the
// given rank (0 for the first such key in key order). `record_length` is the
// fixed part (the expanded length does not count in compressed files).
constexpr std::uint16_t DuplicateLinksOffset(std::uint16_t file_flags, std::uint16_t record_length,
                                             unsigned rank) {
    const unsigned first =
        (file_flags & kFileCompressed)
            ? kChainLinkSize + 1
            : record_length + ((file_flags & kFileVariable) ? kChainLinkSize : 0);
    return static_cast<std::uint16_t>(first + kDuplicateLinksSize * rank);
}

// Previous and next record with the same key value, at the key's link offset.
inline std::uint32_t GetPrevDuplicate(const std::uint8_t* slot, std::uint16_t links_offset) {
    return GetSwapped(slot + links_offset);
}
inline void PutPrevDuplicate(std::uint8_t* slot, std::uint16_t links_offset, std::uint32_t a) {
    PutSwapped(slot + links_offset, a);
}
inline std::uint32_t GetNextDuplicate(const std::uint8_t* slot, std::uint16_t links_offset) {
    return GetSwapped(slot + links_offset + 4);
}
inline void PutNextDuplicate(std::uint8_t* slot, std::uint16_t links_offset, std::uint32_t a) {
    PutSwapped(slot + links_offset + 4, a);
}

// Offset of slot k in a data page.
constexpr std::size_t SlotOffset(unsigned k, std::uint16_t slot_size) {
    return kFirstSlotOffset + std::size_t{slot_size} * k;
}
// Whole slots in a data page.
constexpr unsigned SlotsPerPage(std::uint16_t page_size, std::uint16_t slot_size) {
    return slot_size == 0 || page_size < kFirstSlotOffset
               ? 0u
               : static_cast<unsigned>((page_size - kFirstSlotOffset) / slot_size);
}
// The next unused slot of the current data page, from the header's free bytes.
constexpr std::size_t NextSlotOffset(std::uint16_t page_size, std::uint16_t free_bytes) {
    return std::size_t{page_size} - free_bytes;
}

// Free slots: the next free slot's address in the first 4 bytes.
inline std::uint32_t GetNextFreeSlot(const std::uint8_t* slot) {
    return GetSwapped(slot);
}
inline void PutNextFreeSlot(std::uint8_t* slot, std::uint32_t address) {
    PutSwapped(slot, address);
}
// Turns a slot of at least 4 bytes into a free slot: zero, with the next free
// slot's address (the old head of the deleted-record chain) in its first 4 bytes.
inline void MakeFreeSlot(std::uint8_t* slot, std::uint16_t slot_size, std::uint32_t next_free) {
    std::memset(slot, 0, slot_size);
    PutNextFreeSlot(slot, next_free);
}

// Where a slot's layout puts things, from the header's flags and fixed record length.
struct SlotLayout {
    std::uint16_t file_flags = 0;
    std::uint16_t record_length = 0; // fixed part stored in the slot (0 when compressed)
    std::uint16_t slot_size = 0;
};

// Whether a slot holds a record. Variable-part files that are not compressed:
// the page of the chain link after the fixed part is not 0 (a link that would
// not end inside the slot counts as no record). Other files: the slot is shorter than 5 bytes, or
// a byte from offset 4 to the slot's end is not 0; so a plain record whose
// bytes from offset 4 on are all 0 counts as free.
bool IsSlotOccupied(const std::uint8_t* slot, const SlotLayout& layout);

// The test used before a record is read by address, updated or deleted: also
// a slot whose first 4 bytes are 0 holds a record (a free slot holds the next
// free address there, never 0, which is the header page).
bool IsSlotOccupiedStrict(const std::uint8_t* slot, const SlotLayout& layout);

} // namespace orv::format
