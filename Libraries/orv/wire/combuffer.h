// Message buffer of the ORV wire protocol: a Cdbuffer with a read cursor and
// little-endian readers and writers. Messages are built by clearing and
// appending, and parsed by reading forward from the cursor.
//
// Readers never read past the content: a value that is not fully present
// leaves its target unchanged and the cursor where it was. Writers fail only
// when memory runs out (std::bad_alloc).
#pragma once

#include "orv/format/file_definition.h"
#include "orv/file/key_table.h"
#include "orv/file/position.h"
#include "orv/wire/dbuffer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orv {

class Ccombuffer : public Cdbuffer {
public:
    // Growth step of the single-byte writer when the storage is full.
    static constexpr std::uint32_t kByteGrowth = 64;

    std::uint32_t ReadOffset() const { return readOffset_; }
    // Moves the cursor, at most to the end of the content.
    void SetReadOffset(std::uint32_t n) { readOffset_ = n < length_ ? n : length_; }
    std::uint32_t Remaining() const { return length_ > readOffset_ ? length_ - readOffset_ : 0; }
    // Empties the message (storage kept) and rewinds the cursor.
    void Clear() {
        length_ = 0;
        readOffset_ = 0;
    }

    // Writers: each appends at the current length.
    void WriteU8(std::uint8_t v);
    void WriteU16(std::uint16_t v);
    void WriteU32(std::uint32_t v);
    void WriteU64(std::uint64_t v);
    void WriteBytes(const void* bytes, std::size_t n);
    // u32 text length + 1, the text, a NUL byte.
    void WriteString(std::string_view text);
    // u16 key number, u32 previous, current and next address, u16 key length,
    // key bytes; a key longer than 256 bytes is cut to 256.
    void WritePosition(const PositionRecord& position);
    // Ten u16 fields, then (position, length) per segment; at most 24 segments.
    void WriteKeyDescriptor(const CKeyAdmin& key);
    // The 16-byte header verbatim, the u16 count C of entries that describe the
    // header's keys, and those C entries verbatim.
    void WriteFileDefinition(const std::uint8_t* image, std::size_t size);
    void WriteFileDefinition(const FileDefinition& def);

    // Readers: each reads at the cursor and advances it; false (target and
    // cursor unchanged) when fewer bytes remain than the value needs.
    bool ReadU8(std::uint8_t& out);
    bool ReadU16(std::uint16_t& out);
    bool ReadU32(std::uint32_t& out);
    bool ReadU64(std::uint64_t& out);
    // Copies min(n, room, remaining) bytes and returns that count; the cursor
    // moves n bytes on, but never past the end of the content.
    std::uint32_t ReadBytes(void* destination, std::uint32_t room, std::uint32_t n);
    // The text of a string image, pointing into the buffer (valid until the
    // buffer changes), or null when there is no string: the length field is
    // missing (cursor unchanged), or the length is 0, the text runs past the
    // content or is not NUL-terminated (cursor after the length field).
    const char* ReadString();
    // Fields that are present are stored; the key takes min(L, 256) of the
    // bytes present and the cursor moves past the declared L bytes, never past
    // the end. False when a field was missing or the key could not be stored.
    bool ReadPosition(PositionRecord& position);
    // Stores at most 24 segments (the segment count says how many were stored)
    // and reads over the rest. False when a field was missing.
    bool ReadKeyDescriptor(CKeyAdmin& key);
    // Copies the header and every entry that is present and fits `capacity`
    // (at most 24) into `destination` as an in-memory image; entries that do
    // not fit are read over. A missing count reads as 0. False when a field or
    // an entry was missing.
    bool ReadFileDefinition(std::uint8_t* destination, std::size_t capacity);

private:
    std::uint8_t* Grow(std::size_t k); // reserves length + k, returns the write point
    void Skip(std::uint32_t n) { readOffset_ += n < Remaining() ? n : Remaining(); }

    std::uint32_t readOffset_ = 0;
};

} // namespace orv
