// One entry of a record file's key table: how a key is built from a record and
// how its index entries are laid out; and the search cursor and path that the
// key index fills while it works on the key's tree.
#pragma once

#include <array>
#include <cstdint>

namespace orv {

class CPageBuffer;

// One index entry of the running bracket: a page buffer and an entry index.
struct KeyCursorEntry {
    CPageBuffer* page = nullptr; // none: no such entry
    std::uint16_t index = 0;
};

inline constexpr std::uint16_t kMaxIndexDepth = 16;

inline constexpr std::uint16_t kMaxKeySegments = 24;
inline constexpr std::uint16_t kNoDuplicateIndex = 0xFFFF;

// Segment flag bits (the same bits in a key's flags word).
inline constexpr std::uint16_t kSegDuplicates = 0x0001;
inline constexpr std::uint16_t kSegModifiable = 0x0002;
inline constexpr std::uint16_t kSegMore = 0x0010; // another segment of the same key follows

// The search cursor of one key index operation: the greatest entry below the
// key searched, an entry equal to it, the least entry above it. Only valid
// inside the bracket that filled it; cleared before every search, insert and
// delete.
struct KeyCursor {
    KeyCursorEntry previous, exact, next;
    // The path from the root down: the entry whose left child was followed, or
    // the page's entry count when the rightmost child was.
    std::array<KeyCursorEntry, kMaxIndexDepth> path{};
    std::uint16_t depth = 0;

    void Clear() {
        previous = exact = next = KeyCursorEntry{};
        depth = 0;
    }
};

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
