#include "orv/format/data_page.h"

namespace orv::format {

bool IsSlotOccupied(const std::uint8_t* slot, const SlotLayout& layout) {
    // A compressed slot holds its link at offset 0, where a free slot holds the
    // next free address, so only the marker byte tells them apart, also when the
    // variable-part bit is set as well.
    if ((layout.file_flags & (kFileVariable | kFileCompressed)) == kFileVariable) {
        if (std::size_t{layout.record_length} + kChainLinkSize > layout.slot_size) {
            return false;
        }
        return GetU24(slot + layout.record_length) != kChainFree;
    }
    if (layout.slot_size < 5) {
        return true;
    }
    for (std::size_t i = 4; i < layout.slot_size; ++i) {
        if (slot[i] != 0) {
            return true;
        }
    }
    return false;
}

bool IsSlotOccupiedStrict(const std::uint8_t* slot, const SlotLayout& layout) {
    if (IsSlotOccupied(slot, layout)) {
        return true;
    }
    return layout.slot_size >= 4 && GetU32(slot) == 0;
}

} // namespace orv::format
