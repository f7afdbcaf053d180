// The record address: the 32-bit number that names a record's slot everywhere
// in the system (index entries, duplicate links, the deleted-record chain,
// record locks, positions sent to clients).
//
// With N = 2^32 / page size, the slot at offset s of data page p has the
// address page_size * (p mod N) + s + (p div N). Decoding needs the slot size:
// r = address mod page size, j = (r - 6) mod slot size, page = N * j +
// address div page size, offset = r - j. The scheme is unambiguous only while
// p div N stays below the slot size and below page size / 256, which gives the
// file's page limit.
#pragma once

#include "orv/os/status.h"

#include <cstdint>

namespace orv::format {

inline constexpr std::uint32_t kNoRecord = 0xFFFFFFFFu;
inline constexpr std::uint16_t kFirstSlotOffset = 6; // slots start after number and stamp

struct SlotPosition {
    std::uint32_t page = 0;
    std::uint16_t offset = 0; // offset of the slot in its data page
};

// N = 2^32 / page size, rounded down.
constexpr std::uint32_t AddressCycle(std::uint16_t page_size) {
    return static_cast<std::uint32_t>((std::uint64_t{1} << 32) / page_size);
}

// Address of the slot at `offset` of data page `page`. The page must lie below
// the file's page limit.
constexpr std::uint32_t EncodeAddress(std::uint32_t page, std::uint16_t offset,
                                      std::uint16_t page_size) {
    const std::uint32_t n = AddressCycle(page_size);
    return static_cast<std::uint32_t>(std::uint64_t{page_size} * (page % n) + offset + page / n);
}

// Page and slot offset named by an address. Answers NoCurrent (8) for the
// address 0xFFFFFFFF, and NoRecordAtAddress (82) for an address that names no
// whole slot of a data page (it lies in the first 6 bytes of a page, past the
// last whole slot, beyond the page limit, or the slot size is 0), so that no
// address read from a client or a damaged file can point outside a page.
Status DecodeAddress(std::uint32_t address, std::uint16_t page_size, std::uint16_t slot_size,
                     SlotPosition* out);

// The most pages a file may hold: N * min(slot size, page size / 256). With
// page sizes that divide 2^32 and tiny slots that fill a page exactly, the last
// slot of the last page encodes as 0xFFFFFFFF, which means no record: slot
// allocation skips that one slot.
constexpr std::uint32_t PageLimit(std::uint16_t page_size, std::uint16_t slot_size) {
    const std::uint32_t per_cycle = slot_size < page_size / 256u ? slot_size : page_size / 256u;
    return AddressCycle(page_size) * per_cycle;
}

// Whether a file of `page_count` pages may take one more: FileFull (208) when
// the count has reached the limit, else Ok.
constexpr Status CheckNewPage(std::uint32_t page_count, std::uint32_t page_limit) {
    return page_count >= page_limit ? status::FileFull : status::Ok;
}

} // namespace orv::format
