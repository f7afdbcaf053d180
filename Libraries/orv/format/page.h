// The fields every record-file page begins with, and the page sizes.
//
// Every page starts with its own page number (halves-swapped) and a 16-bit stamp
// word. Bit 15 of the stamp marks a data page; bits 0-14 hold the page's CRC-15
// or the flush sequence number of the flush that last wrote it.
#pragma once

#include "orv/format/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace orv::format {

inline constexpr std::array<std::uint16_t, 8> kPageSizes = {512,  1024, 1536, 2048,
                                                            2560, 3072, 3584, 4096};
inline constexpr std::uint16_t kMinPageSize = 512;
inline constexpr std::uint16_t kMaxPageSize = 4096;

inline constexpr std::uint32_t kNoPage = kNone32; // no page in a 32-bit page link

inline constexpr std::size_t kPageNumberOffset = 0;
inline constexpr std::size_t kStampOffset = 4;
inline constexpr std::uint16_t kStampDataPage = 0x8000;  // stamp bit of data pages
inline constexpr std::uint16_t kStampValueMask = 0x7FFF; // CRC-15 or flush sequence

// 512 to 4096 in steps of 512.
constexpr bool IsValidPageSize(std::uint32_t page_size) {
    return page_size >= kMinPageSize && page_size <= kMaxPageSize && page_size % 512 == 0;
}

// File offset of page p.
constexpr std::uint64_t PageOffset(std::uint32_t page, std::uint16_t page_size) {
    return static_cast<std::uint64_t>(page) * page_size;
}

inline std::uint32_t GetPageNumber(const std::uint8_t* page) {
    return GetSwapped(page + kPageNumberOffset);
}
inline void PutPageNumber(std::uint8_t* page, std::uint32_t number) {
    PutSwapped(page + kPageNumberOffset, number);
}
inline std::uint16_t GetStamp(const std::uint8_t* page) {
    return GetU16(page + kStampOffset);
}
inline void PutStamp(std::uint8_t* page, std::uint16_t stamp) {
    PutU16(page + kStampOffset, stamp);
}
inline bool IsDataPage(const std::uint8_t* page) {
    return (GetStamp(page) & kStampDataPage) != 0;
}

} // namespace orv::format
