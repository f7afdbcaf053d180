/*
 * Converts between a FileDefinition and its byte image, using the same offsets in both directions.
 * Decoding sizes the segment list with DefinitionEntryCount, which finds where the keys end from
 * the entry flags. Encoding writes the segments it is given and does not compare them with
 * keyCount.
 */
#include "orv/format/file_definition.h"

#include "orv/format/bytes.h"

#include <algorithm>
#include <cstring>

namespace orv {

using format::GetSwapped;
using format::GetU16;
using format::kSegMore;
using format::PutSwapped;
using format::PutU16;

std::size_t DefinitionEntryCount(const std::uint8_t* image, std::size_t size) {
    if (size < kFileDefinitionHeaderSize)
        return 0;
    const std::uint16_t keys = GetU16(image + 4);
    // Only whole entries count: a size of 50 leaves 34 bytes after the header, room for 2. The
    // size check above keeps the subtraction from wrapping.
    const std::size_t room =
        std::min(kMaxDefinitionEntries, (size - kFileDefinitionHeaderSize) / kSegmentEntrySize);
    std::size_t walked = 0;
    std::uint16_t ended = 0;
    // With 2 keys and "more" bits set, clear, clear, the keys end at the second and third entries,
    // so the result is 3.
    while (ended < keys && walked < room) {
        const std::uint8_t* e = image + kFileDefinitionHeaderSize + walked * kSegmentEntrySize;
        ++walked;
        if ((GetU16(e + 4) & kSegMore) == 0)
            ++ended;
    }
    return walked;
}

std::size_t EncodeFileDefinition(const FileDefinition& def, std::uint8_t* image,
                                 std::size_t capacity) {
    if (capacity < kFileDefinitionHeaderSize)
        return 0;
    std::memset(image, 0, kFileDefinitionHeaderSize);
    PutU16(image + 0, def.recordLength);
    PutU16(image + 2, def.pageSize);
    PutU16(image + 4, def.keyCount);
    PutSwapped(image + 6, def.recordCount);
    PutU16(image + 10, def.flags);
    PutSwapped(image + 12, def.pageCount);
    const std::size_t room = (capacity - kFileDefinitionHeaderSize) / kSegmentEntrySize;
    // The header keeps def.keyCount even when entries are left out here, so the returned size
    // tells how many were written.
    const std::size_t n = std::min({def.segments.size(), room, kMaxDefinitionEntries});
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* e = image + kFileDefinitionHeaderSize + i * kSegmentEntrySize;
        // Bytes 10 to 15 of the entry are set by no field below.
        std::memset(e, 0, kSegmentEntrySize);
        PutU16(e + 0, def.segments[i].position);
        PutU16(e + 2, def.segments[i].length);
        PutU16(e + 4, def.segments[i].flags);
        PutSwapped(e + 6, def.segments[i].word);
    }
    return kFileDefinitionHeaderSize + n * kSegmentEntrySize;
}

FileDefinition DecodeFileDefinition(const std::uint8_t* image, std::size_t size) {
    FileDefinition def;
    if (size < kFileDefinitionHeaderSize)
        return def;
    def.recordLength = GetU16(image + 0);
    def.pageSize = GetU16(image + 2);
    def.keyCount = GetU16(image + 4);
    def.recordCount = GetSwapped(image + 6);
    def.flags = GetU16(image + 10);
    def.pageCount = GetSwapped(image + 12);
    // This count is bounded by size, which keeps the entry reads below inside the image.
    const std::size_t n = DefinitionEntryCount(image, size);
    def.segments.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* e = image + kFileDefinitionHeaderSize + i * kSegmentEntrySize;
        def.segments[i].position = GetU16(e + 0);
        def.segments[i].length = GetU16(e + 2);
        def.segments[i].flags = GetU16(e + 4);
        def.segments[i].word = GetSwapped(e + 6);
    }
    return def;
}

} // namespace orv
