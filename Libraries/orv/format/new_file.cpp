/*
 * Builds the pages of an empty record file in memory, in two passes over the definition.
 * CheckDefinition walks the segment entries and leaves one KeyShape per key; BuildNewFileLayout
 * then sizes the image from the key count and fills the header, the root index pages and the data
 * page. The descriptors take their lengths and segment ranges from the shapes, so the checks must
 * have passed first. CRCs are stamped last, when the page contents are final.
 */
#include "orv/format/new_file.h"

#include "orv/format/crc15.h"
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"
#include "orv/format/index_page.h"
#include "orv/format/page.h"

#include <cstring>
#include <new>

namespace orv::format {

namespace {

// What the checks learn about each key, used to fill its first descriptor.
struct KeyShape {
    std::size_t first_entry = 0; // index of the key's first segment entry
    std::size_t entry_count = 0; // its segments
    std::uint16_t key_length = 0;
    bool duplicates = false;
};

// Walks the flat segment entries key by key: a key ends at an entry without
// the "more" bit. Every limit is checked here, before anything is produced.
Status CheckDefinition(const FileDefinition& def, std::vector<KeyShape>* shapes,
                       unsigned* duplicate_keys) {
    // Comes first because the segment limit and the slot check below are both worked out from the
    // page size.
    if (!IsValidPageSize(def.pageSize)) {
        return status::InvalidValue;
    }
    const unsigned limit = MaxSegments(def.pageSize);
    unsigned segments = 0;
    *duplicate_keys = 0;
    std::size_t next = 0;
    for (std::uint16_t k = 0; k < def.keyCount; ++k) {
        if (next >= def.segments.size()) {
            return status::InvalidValue; // the entries end before the key count has
        }
        KeyShape shape;
        shape.first_entry = next;
        // The key's first segment sets the flags that its other segments must match; the "more"
        // bit is left out, since it differs within a key.
        const std::uint16_t key_flags = def.segments[next].flags & ~kSegMore;
        unsigned key_length = 0;
        bool more = true;
        while (more) {
            if (next >= def.segments.size()) {
                return status::InvalidValue; // the last key's "more" bit names no entry
            }
            // Stepping past the entry here leaves `next` on the following key's first segment when
            // the loop ends.
            const SegmentEntry& seg = def.segments[next++];
            if (seg.position == 0) {
                return status::InvalidValue; // positions count from 1
            }
            if ((seg.flags & ~kSegMore) != key_flags) {
                return status::SegmentFlagsDiffer;
            }
            key_length += seg.length;
            ++shape.entry_count;
            // Counts across all keys, not per key: with a limit of 8, the ninth segment of the
            // file fails.
            if (++segments > limit) {
                return status::TooManySegments;
            }
            more = (seg.flags & kSegMore) != 0;
        }
        // The sum is kept in an unsigned and tested before the cast to 16 bits, so a long key
        // cannot wrap into a short one.
        if (key_length > kMaxKeyLength) {
            return status::KeyTooLong;
        }
        shape.key_length = static_cast<std::uint16_t>(key_length);
        shape.duplicates = (key_flags & kSegDuplicates) != 0;
        *duplicate_keys += shape.duplicates ? 1 : 0;
        shapes->push_back(shape);
    }
    // Must follow the loop, because the slot size depends on how many keys allow duplicates. A
    // 512-byte page leaves 506 bytes for a slot.
    if (SlotSize(def.flags, def.recordLength, *duplicate_keys) >
        static_cast<std::uint32_t>(def.pageSize - kFirstSlotOffset)) {
        return status::SlotTooLarge;
    }
    return status::Ok;
}

} // namespace

Status BuildNewFileLayout(const FileDefinition& def, bool crc, std::vector<std::uint8_t>* image) {
    image->clear();
    std::vector<KeyShape> shapes;
    unsigned duplicate_keys = 0;
    try {
        // Inside the try because filling `shapes` allocates too.
        if (const Status s = CheckDefinition(def, &shapes, &duplicate_keys); s != status::Ok) {
            return s;
        }
        const std::uint16_t ps = def.pageSize;
        const auto key_count = def.keyCount;
        // With 3 keys the roots are pages 1 to 3, the data page is 4 and the image holds 5 pages.
        const std::uint32_t data_page = key_count + 1u;
        image->assign(std::size_t{ps} * (data_page + 1), 0);
        std::uint8_t* const base = image->data();
        auto page = [&](std::uint32_t n) { return base + std::size_t{ps} * n; };

        const bool compressed = (def.flags & kFileCompressed) != 0;
        // The definition's own CRC bit is dropped; `crc` alone decides it.
        const std::uint16_t flags =
            static_cast<std::uint16_t>((def.flags & ~kFileCrc) | (crc ? kFileCrc : 0));

        HeaderPage h(page(0));
        PutPageNumber(page(0), 0);
        PutStamp(page(0), 0);
        h.SetFormatMark(compressed ? kFormatMarkCompressed : kFormatMark);
        h.SetPageSize(ps);
        h.SetUpdateMark(0);
        h.SetFreePageHead(kNoPage);
        h.SetDeletedHead(kNoRecord);
        h.SetKeyCount(key_count);
        // A compressed file stores 0 here and keeps the defined length in the compressed length
        // field.
        h.SetRecordLength(compressed ? 0 : def.recordLength);
        h.SetSlotSize(
            static_cast<std::uint16_t>(SlotSize(def.flags, def.recordLength, duplicate_keys)));
        h.SetRecordCount(0);
        h.SetCurrentDataPage(data_page);
        PutU16(page(0) + header::kWrittenAsOne, 1);
        h.SetPageCount(data_page + 1);
        h.SetFreeBytes(static_cast<std::uint16_t>(ps - kFirstSlotOffset));
        page(0)[header::kVariableMark] = (def.flags & kFileVariable) ? 0xFF : 0;
        h.SetRoomHead((def.flags & (kFileVariable | kFileCompressed)) ? kNone24 : 0);
        h.SetFlags(flags);
        h.SetCompressedLength(compressed ? def.recordLength : 0);

        unsigned descriptor = 0;
        unsigned duplicate_rank = 0;
        for (std::uint16_t k = 0; k < key_count; ++k) {
            const KeyShape& shape = shapes[k];
            const std::uint32_t root = k + 1u;
            for (std::size_t i = 0; i < shape.entry_count; ++i) {
                const SegmentEntry& seg = def.segments[shape.first_entry + i];
                // Descriptors run on across keys: keys of 2 and 1 segments take 0, 1 and 2.
                SegmentDescriptor d = h.Descriptor(descriptor++);
                const bool more = i + 1 < shape.entry_count;
                d.SetFlags(
                    static_cast<std::uint16_t>((seg.flags & ~kSegMore) | (more ? kSegMore : 0)));
                // Stored from 0, so position 1 becomes 0. CheckDefinition has refused 0, which
                // would wrap to 65535.
                d.SetPosition(static_cast<std::uint16_t>(seg.position - 1));
                d.SetLength(seg.length);
                // The fields below describe the whole key and go only into its first segment's
                // descriptor.
                if (i != 0) {
                    continue;
                }
                const std::uint16_t entry_size = IndexEntrySize(shape.key_length, shape.duplicates);
                const std::uint16_t per_page = EntriesPerIndexPage(ps, entry_size);
                d.SetRoot(root);
                d.SetEntryCount(0);
                d.SetKeyLength(shape.key_length);
                d.SetEntrySize(entry_size);
                d.SetEntriesPerPage(per_page);
                d.SetHalfEntries(static_cast<std::uint16_t>(per_page / 2));
                if (shape.duplicates) {
                    // The rank advances only for keys with duplicates: if keys 0 and 2 allow them,
                    // they get ranks 0 and 1.
                    d.SetDuplicateLinks(
                        DuplicateLinksOffset(def.flags, def.recordLength, duplicate_rank++));
                }
            }
            InitIndexPage(page(root), ps, root);
        }

        PutPageNumber(page(data_page), data_page);
        PutStamp(page(data_page), kStampDataPage);

        if (crc) {
            for (std::uint32_t n = 0; n <= data_page; ++n) {
                StampCrc15(page(n), ps);
            }
        }
    } catch (const std::bad_alloc&) {
        image->clear();
        return status::OutOfMemory;
    }
    return status::Ok;
}

} // namespace orv::format
