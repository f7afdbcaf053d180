#include "orv/format/record_address.h"

#include "orv/format/page.h"

namespace orv::format {

Status DecodeAddress(std::uint32_t address, std::uint16_t page_size, std::uint16_t slot_size,
                     SlotPosition* out) {
    if (address == kNoRecord) {
        return status::NoCurrent;
    }
    if (slot_size == 0 || !IsValidPageSize(page_size)) {
        return status::NoRecordAtAddress;
    }
    const std::uint32_t r = address % page_size;
    if (r < kFirstSlotOffset) {
        return status::NoRecordAtAddress;
    }
    const std::uint32_t j = (r - kFirstSlotOffset) % slot_size;
    const std::uint32_t offset = r - j;
    // j counts whole cycles of N pages; beyond page size / 256 cycles lies no page
    // of any file, and the slot must end inside the page.
    if (j >= page_size / 256u || offset + slot_size > page_size) {
        return status::NoRecordAtAddress;
    }
    out->page = AddressCycle(page_size) * j + address / page_size;
    out->offset = static_cast<std::uint16_t>(offset);
    return status::Ok;
}

} // namespace orv::format
