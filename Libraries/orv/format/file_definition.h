// The file definition: the description of a record file that creation takes and
// FileStat returns. In memory it is a byte image: a 16-byte header followed
// directly by 16-byte segment entries, at most 24 of them (400 bytes in all).
//
// Header: u16 record length, u16 page size, u16 key count, u32 record count,
// u16 file flags, u32 page count. Entry: u16 position, u16 length, u16 flags,
// u32 word, 6 zero bytes. The two counts and the entry word are kept with their
// 16-bit halves swapped, as the header page stores them; FileDefinition holds
// their true values and the image functions swap them.
//
// Segment positions count from 1 in a definition given to create a file and
// from 0 in the one FileStat returns. The segments of key 0 come first, then
// those of key 1 and so on; a key ends at the first entry without the "more"
// bit (format::kSegMore, bit 4).
#pragma once

#include "orv/format/header_page.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

inline constexpr std::size_t kFileDefinitionHeaderSize = 16;
inline constexpr std::size_t kSegmentEntrySize = 16;
inline constexpr std::size_t kMaxDefinitionEntries = 24;
inline constexpr std::size_t kFileDefinitionImageSize =
    kFileDefinitionHeaderSize + kMaxDefinitionEntries * kSegmentEntrySize; // 400

struct SegmentEntry {
    std::uint16_t position = 0;
    std::uint16_t length = 0;
    std::uint16_t flags = 0;
    std::uint32_t word = 0; // FileStat: a key's index entry count on its first segment
};

struct FileDefinition {
    std::uint16_t recordLength = 0; // compressed files: the expanded length
    std::uint16_t pageSize = 0;
    std::uint16_t keyCount = 0;
    std::uint32_t recordCount = 0; // FileStat only
    std::uint16_t flags = 0;
    std::uint32_t pageCount = 0; // FileStat only
    std::vector<SegmentEntry> segments;
};

// Number of entries that describe the image's keys: entries are walked until
// as many keys have ended as the header's key count, but never past `size`
// bytes nor past 24 entries. 0 when the image is shorter than its header.
std::size_t DefinitionEntryCount(const std::uint8_t* image, std::size_t size);

// Writes the image of `def` into `image` (header, then the entries that fit,
// at most 24); returns the bytes written, 0 when capacity is below 16.
std::size_t EncodeFileDefinition(const FileDefinition& def, std::uint8_t* image,
                                 std::size_t capacity);

// Reads an image of `size` bytes: the header (zero when the image is shorter)
// and the entries DefinitionEntryCount finds.
FileDefinition DecodeFileDefinition(const std::uint8_t* image, std::size_t size);

} // namespace orv
