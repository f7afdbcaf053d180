// Page 0 of a record file: the header that describes the records, the keys and
// the file's chains, followed by one 30-byte descriptor per key segment.
#pragma once

#include "orv/format/bytes.h"
#include "orv/format/page.h"
#include "orv/os/status.h"

#include <cstddef>
#include <cstdint>

namespace orv::format {

// File flags (header offset 0x106).
inline constexpr std::uint16_t kFileVariable = 0x0001;   // slots carry a chain link to the rest
inline constexpr std::uint16_t kFileCompressed = 0x0008; // whole record compressed in the chain
inline constexpr std::uint16_t kFileKeyOnly = 0x0010;    // a record is its one key's bytes
inline constexpr std::uint16_t kFileBit13 = 0x2000;      // stored, never reported
inline constexpr std::uint16_t kFileCrc = 0x8000;        // pages carry CRC-15 stamps

// Format marks (header offset 6).
inline constexpr std::uint16_t kFormatMark = 0x0300;
inline constexpr std::uint16_t kFormatMarkCompressed = 0x0500;

inline constexpr std::uint16_t kUpdateMark = 0xC000; // offset 0x0A while a sharer updates

namespace header {
inline constexpr std::size_t kFormat = 0x06;
inline constexpr std::size_t kPageSize = 0x08;
inline constexpr std::size_t kUpdateMark = 0x0A;
inline constexpr std::size_t kFreePageHead = 0x0C;
inline constexpr std::size_t kDeletedHead = 0x10;
inline constexpr std::size_t kKeyCount = 0x14;
inline constexpr std::size_t kRecordLength = 0x16;
inline constexpr std::size_t kSlotSize = 0x18;
inline constexpr std::size_t kRecordCount = 0x1A;
inline constexpr std::size_t kCurrentDataPage = 0x1E; // next record number in key-only files
inline constexpr std::size_t kReserved22 = 0x22;
inline constexpr std::size_t kWrittenAsOne = 0x24;
inline constexpr std::size_t kPageCount = 0x26;
inline constexpr std::size_t kFreeBytes = 0x2A;
inline constexpr std::size_t kVariableMark = 0x38;
inline constexpr std::size_t kRoomHead = 0x39; // 24-bit
inline constexpr std::size_t kReserved70 = 0x70;
inline constexpr std::size_t kFlags = 0x106;
inline constexpr std::size_t kCompressedLength = 0x10E;
inline constexpr std::size_t kDescriptors = 0x110;
// Bytes of page 0 that identify a record file.
inline constexpr std::size_t kIdentifyingBytes = 10;
} // namespace header

// Segment flags (descriptor offset 8).
inline constexpr std::uint16_t kSegDuplicates = 0x0001;
inline constexpr std::uint16_t kSegModifiable = 0x0002;
inline constexpr std::uint16_t kSegMore = 0x0010; // another segment of the same key follows

inline constexpr std::uint16_t kMaxKeyLength = 256;
inline constexpr std::size_t kDescriptorSize = 30;

// Segments a file may have with the given page size: 8, 23, or 24.
constexpr unsigned MaxSegments(std::uint16_t page_size) {
    return page_size == 512 ? 8u : page_size == 1024 ? 23u : 24u;
}

// Checks the first 10 bytes of page 0: page number 0 and a valid page size.
// NotRecordFile (30) otherwise, also when fewer than 10 bytes are given.
Status CheckHeaderStart(const std::uint8_t* bytes, std::size_t size);

// One 30-byte segment descriptor. The key-level fields are meaningful in the
// first descriptor of a key only (0 in the others).
class SegmentDescriptor {
public:
    static constexpr std::size_t kRoot = 0x00;
    static constexpr std::size_t kEntryCount = 0x04;
    static constexpr std::size_t kFlags = 0x08;
    static constexpr std::size_t kKeyLength = 0x0A;
    static constexpr std::size_t kEntrySize = 0x0C;
    static constexpr std::size_t kEntriesPerPage = 0x0E;
    static constexpr std::size_t kHalfEntries = 0x10;
    static constexpr std::size_t kDuplicateLinks = 0x12;
    static constexpr std::size_t kPosition = 0x14;
    static constexpr std::size_t kLength = 0x16;

    explicit SegmentDescriptor(std::uint8_t* p) : p_(p) {}

    std::uint32_t Root() const { return GetSwapped(p_ + kRoot); }
    void SetRoot(std::uint32_t v) { PutSwapped(p_ + kRoot, v); }
    std::uint32_t EntryCount() const { return GetSwapped(p_ + kEntryCount); }
    void SetEntryCount(std::uint32_t v) { PutSwapped(p_ + kEntryCount, v); }
    std::uint16_t Flags() const { return GetU16(p_ + kFlags); }
    void SetFlags(std::uint16_t v) { PutU16(p_ + kFlags, v); }
    std::uint16_t KeyLength() const { return GetU16(p_ + kKeyLength); }
    void SetKeyLength(std::uint16_t v) { PutU16(p_ + kKeyLength, v); }
    std::uint16_t EntrySize() const { return GetU16(p_ + kEntrySize); }
    void SetEntrySize(std::uint16_t v) { PutU16(p_ + kEntrySize, v); }
    std::uint16_t EntriesPerPage() const { return GetU16(p_ + kEntriesPerPage); }
    void SetEntriesPerPage(std::uint16_t v) { PutU16(p_ + kEntriesPerPage, v); }
    std::uint16_t HalfEntries() const { return GetU16(p_ + kHalfEntries); }
    void SetHalfEntries(std::uint16_t v) { PutU16(p_ + kHalfEntries, v); }
    std::uint16_t DuplicateLinks() const { return GetU16(p_ + kDuplicateLinks); }
    void SetDuplicateLinks(std::uint16_t v) { PutU16(p_ + kDuplicateLinks, v); }
    std::uint16_t Position() const { return GetU16(p_ + kPosition); }
    void SetPosition(std::uint16_t v) { PutU16(p_ + kPosition, v); }
    std::uint16_t Length() const { return GetU16(p_ + kLength); }
    void SetLength(std::uint16_t v) { PutU16(p_ + kLength, v); }

private:
    std::uint8_t* p_;
};

// Index entry size of a key: key length + 8, or + 12 with duplicates.
constexpr std::uint16_t IndexEntrySize(std::uint16_t key_length, bool duplicates) {
    return static_cast<std::uint16_t>(key_length + (duplicates ? 12 : 8));
}
// Entries per index page: (page size - 12) / entry size.
constexpr std::uint16_t EntriesPerIndexPage(std::uint16_t page_size, std::uint16_t entry_size) {
    return static_cast<std::uint16_t>((page_size - 12u) / entry_size);
}

// Accessors over the header page held in a buffer of the file's page size.
class HeaderPage {
public:
    explicit HeaderPage(std::uint8_t* page) : p_(page) {}

    std::uint8_t* Data() const { return p_; }

    std::uint16_t FormatMark() const { return GetU16(p_ + header::kFormat); }
    void SetFormatMark(std::uint16_t v) { PutU16(p_ + header::kFormat, v); }
    std::uint16_t PageSize() const { return GetU16(p_ + header::kPageSize); }
    void SetPageSize(std::uint16_t v) { PutU16(p_ + header::kPageSize, v); }
    std::uint16_t UpdateMark() const { return GetU16(p_ + header::kUpdateMark); }
    void SetUpdateMark(std::uint16_t v) { PutU16(p_ + header::kUpdateMark, v); }
    std::uint32_t FreePageHead() const { return GetSwapped(p_ + header::kFreePageHead); }
    void SetFreePageHead(std::uint32_t v) { PutSwapped(p_ + header::kFreePageHead, v); }
    std::uint32_t DeletedHead() const { return GetSwapped(p_ + header::kDeletedHead); }
    void SetDeletedHead(std::uint32_t v) { PutSwapped(p_ + header::kDeletedHead, v); }
    std::uint16_t KeyCount() const { return GetU16(p_ + header::kKeyCount); }
    void SetKeyCount(std::uint16_t v) { PutU16(p_ + header::kKeyCount, v); }
    std::uint16_t RecordLength() const { return GetU16(p_ + header::kRecordLength); }
    void SetRecordLength(std::uint16_t v) { PutU16(p_ + header::kRecordLength, v); }
    std::uint16_t SlotSize() const { return GetU16(p_ + header::kSlotSize); }
    void SetSlotSize(std::uint16_t v) { PutU16(p_ + header::kSlotSize, v); }
    std::uint32_t RecordCount() const { return GetSwapped(p_ + header::kRecordCount); }
    void SetRecordCount(std::uint32_t v) { PutSwapped(p_ + header::kRecordCount, v); }
    std::uint32_t CurrentDataPage() const { return GetSwapped(p_ + header::kCurrentDataPage); }
    void SetCurrentDataPage(std::uint32_t v) { PutSwapped(p_ + header::kCurrentDataPage, v); }
    std::uint32_t PageCount() const { return GetSwapped(p_ + header::kPageCount); }
    void SetPageCount(std::uint32_t v) { PutSwapped(p_ + header::kPageCount, v); }
    std::uint16_t FreeBytes() const { return GetU16(p_ + header::kFreeBytes); }
    void SetFreeBytes(std::uint16_t v) { PutU16(p_ + header::kFreeBytes, v); }
    std::uint32_t RoomHead() const { return GetU24(p_ + header::kRoomHead); }
    void SetRoomHead(std::uint32_t v) { PutU24(p_ + header::kRoomHead, v); }
    std::uint16_t Flags() const { return GetU16(p_ + header::kFlags); }
    void SetFlags(std::uint16_t v) { PutU16(p_ + header::kFlags, v); }
    std::uint16_t CompressedLength() const { return GetU16(p_ + header::kCompressedLength); }
    void SetCompressedLength(std::uint16_t v) { PutU16(p_ + header::kCompressedLength, v); }

    // Clears the fields that end every update: offsets 0x22, 0x70 and the update mark.
    void ClearUpdateFields() {
        PutU16(p_ + header::kReserved22, 0);
        PutU16(p_ + header::kReserved70, 0);
        PutU16(p_ + header::kUpdateMark, 0);
    }

    // Descriptors that fit in a page of the given size from offset 0x110.
    static constexpr unsigned DescriptorCapacity(std::uint16_t page_size) {
        return page_size > header::kDescriptors
                   ? static_cast<unsigned>((page_size - header::kDescriptors) / kDescriptorSize)
                   : 0u;
    }
    // Descriptor i (segments of all keys in key order). The caller keeps i
    // below DescriptorCapacity of the page size.
    SegmentDescriptor Descriptor(unsigned i) const {
        return SegmentDescriptor(p_ + header::kDescriptors + kDescriptorSize * i);
    }

private:
    std::uint8_t* p_;
};

} // namespace orv::format
