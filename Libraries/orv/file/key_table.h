// One entry of a record file's key table: how a key is built from a record and
// how its index entries are laid out. The search cursor and path that the key
// index adds at run time are not part of this description.
#pragma once

#include <array>
#include <cstdint>

namespace orv {

inline constexpr std::uint16_t kMaxKeySegments = 24;
inline constexpr std::uint16_t kNoDuplicateIndex = 0xFFFF;

// Segment flag bits (the same bits in a key's flags word).
inline constexpr std::uint16_t kSegDuplicates = 0x0001;
inline constexpr std::uint16_t kSegModifiable = 0x0002;
inline constexpr std::uint16_t kSegMore = 0x0010; // another segment of the same key follows

struct CKeyAdmin {
    std::uint16_t keyNumber = 0;
    std::uint16_t firstSegment = 0;
    std::uint16_t duplicateIndex = kNoDuplicateIndex; // rank among keys with duplicates
    std::uint16_t entriesPerPage = 0;
    std::uint16_t duplicates = 0; // 0 or 1
    std::uint16_t modifiable = 0; // 0 or 1
    std::uint16_t entrySize = 0;
    std::uint16_t keyLength = 0; // at most 256
    std::uint16_t segmentCount = 0;
    std::array<std::uint16_t, kMaxKeySegments> segmentPosition{}; // 0-based
    std::array<std::uint16_t, kMaxKeySegments> segmentLength{};
    std::uint16_t keyFlags = 0; // flags of the key's first segment
};

} // namespace orv
