// The compound wire images of Ccombuffer: position record, key descriptor and
// file definition.
#include "orv/wire/combuffer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orv {

void Ccombuffer::WritePosition(const PositionRecord& position) {
    // The cut length is used for both the length field and the bytes, so the two agree: a 300-byte
    // key goes out as 256 followed by 256 bytes.
    const std::uint16_t keyLength = std::min(position.pos.KeyLength(), kMaxKeyLength);
    WriteU16(position.pos.keyNumber);
    WriteU32(position.previous);
    WriteU32(position.current);
    WriteU32(position.next);
    WriteU16(keyLength);
    WriteBytes(position.pos.Key(), keyLength);
}

bool Ccombuffer::ReadPosition(PositionRecord& position) {
    // Fields are taken in order up to the first one that is missing, so a cut
    // message never has a later field read from the bytes of an earlier one.
    if (!ReadU16(position.pos.keyNumber) || !ReadU32(position.previous) ||
        !ReadU32(position.current) || !ReadU32(position.next))
        return false;
    std::uint16_t declared = 0;
    if (!ReadU16(declared))
        return false;
    std::array<std::uint8_t, kMaxKeyLength> key{};
    // ReadBytes bounds the copy by the array, the declared length and what is left, so taken
    // cannot exceed 256 and the narrowing cast below loses nothing.
    const std::uint32_t taken = ReadBytes(key.data(), kMaxKeyLength, declared);
    if (position.pos.SetKey(key.data(), static_cast<std::uint16_t>(taken)) != status::Ok)
        return false;
    // A key cut short is stored before it is reported: 10 bytes declared with 6 present stores 6
    // and returns false. A declared 300 counts as whole once 256 bytes were taken.
    return taken == std::min<std::uint32_t>(declared, kMaxKeyLength);
}

void Ccombuffer::WriteKeyDescriptor(const CKeyAdmin& key) {
    // Count and loop both use the limited value; writing the raw segmentCount would announce pairs
    // that never follow.
    const std::uint16_t segments = std::min(key.segmentCount, kMaxKeySegments);
    WriteU16(key.keyNumber);
    WriteU16(key.firstSegment);
    WriteU16(key.duplicateIndex);
    WriteU16(key.duplicates);
    WriteU16(key.modifiable);
    WriteU16(key.entrySize);
    WriteU16(key.keyLength);
    WriteU16(key.entriesPerPage);
    WriteU16(key.keyFlags);
    WriteU16(segments);
    for (std::uint16_t i = 0; i < segments; ++i) {
        WriteU16(key.segmentPosition[i]);
        WriteU16(key.segmentLength[i]);
    }
}

bool Ccombuffer::ReadKeyDescriptor(CKeyAdmin& key) {
    // Must list the fields in the order WriteKeyDescriptor writes them, since the wire carries no
    // field tags.
    std::uint16_t* const fields[] = {&key.keyNumber,  &key.firstSegment,   &key.duplicateIndex,
                                     &key.duplicates, &key.modifiable,     &key.entrySize,
                                     &key.keyLength,  &key.entriesPerPage, &key.keyFlags};
    // Each read stands to the left of && so that it still runs after an earlier miss; complete
    // only remembers that one happened.
    bool complete = true;
    for (std::uint16_t* field : fields)
        complete = ReadU16(*field) && complete;
    std::uint16_t declared = 0;
    if (!ReadU16(declared))
        return false;
    const std::uint16_t kept = std::min(declared, kMaxKeySegments);
    key.segmentCount = kept;
    for (std::uint16_t i = 0; i < kept; ++i) {
        complete = ReadU16(key.segmentPosition[i]) && complete;
        complete = ReadU16(key.segmentLength[i]) && complete;
    }
    // Segments beyond what the key table holds are read over and dropped.
    const std::uint32_t dropped = 4u * (declared - kept);
    // Tested before Skip, which stops silently at the end of the content. With 30 segments
    // declared and 24 kept, 6 pairs or 24 bytes must still be there.
    if (dropped > Remaining())
        complete = false;
    Skip(dropped);
    return complete;
}

void Ccombuffer::WriteFileDefinition(const std::uint8_t* image, std::size_t size) {
    std::uint8_t* header = Grow(kFileDefinitionHeaderSize);
    // Clear keeps old bytes in the storage, so a header from an image shorter than 16 bytes needs
    // explicit zero padding.
    std::memset(header, 0, kFileDefinitionHeaderSize);
    std::memcpy(header, image, std::min(size, kFileDefinitionHeaderSize));
    const std::size_t count = DefinitionEntryCount(image, size);
    WriteU16(static_cast<std::uint16_t>(count));
    WriteBytes(image + kFileDefinitionHeaderSize, count * kSegmentEntrySize);
}

void Ccombuffer::WriteFileDefinition(const FileDefinition& def) {
    std::array<std::uint8_t, kFileDefinitionImageSize> image{};
    // Goes through the in-memory image so that both overloads produce the same wire form.
    const std::size_t size = EncodeFileDefinition(def, image.data(), image.size());
    WriteFileDefinition(image.data(), size);
}

bool Ccombuffer::ReadFileDefinition(std::uint8_t* destination, std::size_t capacity) {
    if (Remaining() < kFileDefinitionHeaderSize)
        return false;
    ReadBytes(destination,
              static_cast<std::uint32_t>(std::min(capacity, kFileDefinitionHeaderSize)),
              kFileDefinitionHeaderSize);
    std::uint16_t count = 0;
    if (!ReadU16(count))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (Remaining() < kSegmentEntrySize)
            return false;
        // Offset just past entry i in the destination. The image has no count field, so entry 0
        // follows the 16-byte header directly, although on the wire the count lies between them.
        const std::size_t end = kFileDefinitionHeaderSize + (i + 1) * kSegmentEntrySize;
        if (i < kMaxDefinitionEntries && end <= capacity)
            std::memcpy(destination + end - kSegmentEntrySize, data_ + readOffset_,
                        kSegmentEntrySize);
        // Advances for entries that were not copied too, so the cursor ends behind the whole
        // definition.
        readOffset_ += kSegmentEntrySize;
    }
    return true;
}

} // namespace orv
