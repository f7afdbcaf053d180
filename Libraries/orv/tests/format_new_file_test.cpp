/*
 * Checks the image of an empty file that BuildNewFileLayout makes from a definition. Page 0 is the
 * header, then comes one empty root index page for each key in key order, then one empty data
 * page, so k keys give k + 2 pages. SetKeys and WithSegments prepare definitions, and the tests
 * read the image back through the header's accessors and at raw offsets. The last test covers the
 * creation limits, where a refused definition must leave the image empty.
 */
#include "orv/format/crc15.h"
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"
#include "orv/format/index_page.h"
#include "orv/format/new_file.h"
#include "orv/format/page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace orv;
using namespace orv::format;
using Bytes = std::vector<std::uint8_t>;

// Segments of one key, as {position, length, flags}; the "more" bit is set on
// every segment but the last.
struct Seg {
    // Positions count from 1 here, but the descriptors store them from 0, so position 1 is read
    // back as 0.
    std::uint16_t position, length, flags;
};
using Key = std::vector<Seg>;

// Replaces the definition's key count and segments. The keys are flattened into one list, where
// only the "more" bit still shows where a key ends; a key without segments would raise the count
// and add nothing to the list.
void SetKeys(FileDefinition& def, std::initializer_list<Key> keys) {
    def.keyCount = static_cast<std::uint16_t>(keys.size());
    def.segments.clear();
    for (const Key& key : keys) {
        for (std::size_t i = 0; i < key.size(); ++i) {
            const std::uint16_t more = i + 1 < key.size() ? kSegMore : 0;
            def.segments.push_back(
                {key[i].position, key[i].length, static_cast<std::uint16_t>(key[i].flags | more)});
        }
    }
}

// The page size is widened before the multiplication, so the offset is not computed in 32 bits on
// a 64-bit platform. The pointer goes stale once the image is reallocated, so fetch it again after
// another build.
std::uint8_t* PageOf(Bytes& image, std::uint16_t ps, std::uint32_t n) {
    return image.data() + std::size_t{ps} * n;
}

// Checks an empty root index page.
void ExpectEmptyIndexPage(std::uint8_t* page, std::uint16_t ps, std::uint32_t number) {
    EXPECT_EQ(GetPageNumber(page), number);
    // Only the data page bit is looked at; the low 15 bits may hold a sequence or a CRC.
    EXPECT_EQ(GetStamp(page) & kStampDataPage, 0);
    EXPECT_EQ(GetU16(page + index_page::kCount), 0);
    EXPECT_EQ(GetSwapped(page + index_page::kRightChild), kNoPage);
    for (std::size_t i = index_page::kEntries; i < ps; ++i) {
        // ASSERT leaves this helper only; the calling test goes on with its next check.
        ASSERT_EQ(page[i], 0) << "index page " << number << " byte " << i;
    }
}

TEST(NewFile, OneKeyWith512BytePages) {
    FileDefinition def;
    def.recordLength = 100;
    def.pageSize = 512;
    def.flags = 0;
    SetKeys(def, {Key({{1, 8, kSegModifiable}})});
    Bytes image;
    ASSERT_EQ(BuildNewFileLayout(def, false, &image), status::Ok);
    // Header, one root and one data page.
    ASSERT_EQ(image.size(), 3u * 512);

    HeaderPage h(PageOf(image, 512, 0));
    std::uint8_t* hp = h.Data();
    EXPECT_EQ(GetPageNumber(hp), 0u);
    EXPECT_EQ(GetStamp(hp), 0);
    EXPECT_EQ(CheckHeaderStart(hp, 512), status::Ok);
    EXPECT_EQ(h.FormatMark(), 0x0300);
    EXPECT_EQ(h.PageSize(), 512);
    EXPECT_EQ(h.UpdateMark(), 0);
    EXPECT_EQ(h.FreePageHead(), kNoPage);
    EXPECT_EQ(h.DeletedHead(), 0xFFFFFFFFu);
    EXPECT_EQ(h.KeyCount(), 1);
    EXPECT_EQ(h.RecordLength(), 100);
    EXPECT_EQ(h.SlotSize(), 100);
    EXPECT_EQ(h.RecordCount(), 0u);
    EXPECT_EQ(h.CurrentDataPage(), 2u);
    EXPECT_EQ(GetU16(hp + 0x24), 1);
    EXPECT_EQ(h.PageCount(), 3u);
    // The data page's own header takes 6 bytes, so 512 - 6 are free.
    EXPECT_EQ(h.FreeBytes(), 506);
    EXPECT_EQ(hp[0x38], 0);
    EXPECT_EQ(h.RoomHead(), 0u);
    EXPECT_EQ(h.Flags(), 0);
    EXPECT_EQ(h.CompressedLength(), 0);
    // Halves-swapped on disk: page count 3 is stored as 00 00 03 00.
    EXPECT_EQ(hp[0x26], 0);
    EXPECT_EQ(hp[0x27], 0);
    EXPECT_EQ(hp[0x28], 3);
    EXPECT_EQ(hp[0x29], 0);

    SegmentDescriptor d = h.Descriptor(0);
    EXPECT_EQ(d.Root(), 1u);
    EXPECT_EQ(d.EntryCount(), 0u);
    EXPECT_EQ(d.Flags(), kSegModifiable);
    EXPECT_EQ(d.KeyLength(), 8);
    // 4 bytes of left child, 8 of key and 4 of address. A page then takes 500 / 16 = 31 entries,
    // and half of that is rounded down to 15.
    EXPECT_EQ(d.EntrySize(), 16);
    EXPECT_EQ(d.EntriesPerPage(), (512 - 12) / 16);
    EXPECT_EQ(d.HalfEntries(), (512 - 12) / 16 / 2);
    EXPECT_EQ(d.DuplicateLinks(), 0);
    EXPECT_EQ(d.Position(), 0);
    EXPECT_EQ(d.Length(), 8);
    // Every byte the header does not list is 0: past the one descriptor, and
    // the gaps between the listed fields.
    for (std::size_t i = header::kDescriptors + kDescriptorSize; i < 512; ++i) {
        ASSERT_EQ(hp[i], 0) << i;
    }
    for (std::size_t i = 0x3C; i < 0x106; ++i) {
        ASSERT_EQ(hp[i], 0) << i;
    }

    ExpectEmptyIndexPage(PageOf(image, 512, 1), 512, 1);

    std::uint8_t* dp = PageOf(image, 512, 2);
    EXPECT_EQ(GetPageNumber(dp), 2u);
    // The data page bit with a sequence of 0; the header page's stamp above is plain 0.
    EXPECT_EQ(GetStamp(dp), 0x8000);
    for (std::size_t i = 6; i < 512; ++i) {
        ASSERT_EQ(dp[i], 0) << i;
    }
}

TEST(NewFile, SeveralKeysWithDuplicatesAndSegments) {
    FileDefinition def;
    def.recordLength = 60;
    def.pageSize = 1024;
    def.flags = 0x2000 | 0x0040; // bits without meaning are stored as given
    SetKeys(def, {
                     Key({{1, 4, 0}}),
                     Key({{5, 10, kSegDuplicates | kSegModifiable},
                          {21, 6, kSegDuplicates | kSegModifiable}}),
                     Key({{31, 20, kSegDuplicates}}),
                 });
    Bytes image;
    ASSERT_EQ(BuildNewFileLayout(def, false, &image), status::Ok);
    ASSERT_EQ(image.size(), 5u * 1024);
    HeaderPage h(PageOf(image, 1024, 0));
    EXPECT_EQ(h.KeyCount(), 3);
    // Two of the three keys allow duplicates, and each adds an 8-byte pair of links after the 60
    // record bytes.
    EXPECT_EQ(h.SlotSize(), 60 + 2 * 8);
    EXPECT_EQ(h.CurrentDataPage(), 4u);
    EXPECT_EQ(h.PageCount(), 5u);
    EXPECT_EQ(h.FreeBytes(), 1018);
    EXPECT_EQ(h.Flags(), 0x2040);

    // One row for each segment, so the second key takes two. Its first row carries what belongs to
    // the whole key: root 2, length 10 + 6 = 16 and entry size 4 + 16 + 8 = 28. The row after it
    // has 0 in those fields and only its own flags, position and length. The link pairs follow the
    // record in key order, at 60 and at 60 + 8 = 68; the first key has none.
    struct Expect {
        std::uint32_t root;
        std::uint16_t flags, key_length, entry_size, dup_links, position, length;
    } expect[] = {
        {1, 0, 4, 12, 0, 0, 4},
        {2, kSegDuplicates | kSegModifiable | kSegMore, 16, 28, 60, 4, 10},
        {0, kSegDuplicates | kSegModifiable, 0, 0, 0, 20, 6},
        {3, kSegDuplicates, 20, 32, 68, 30, 20},
    };
    for (unsigned i = 0; i < 4; ++i) {
        SegmentDescriptor d = h.Descriptor(i);
        EXPECT_EQ(d.Root(), expect[i].root) << i;
        EXPECT_EQ(d.Flags(), expect[i].flags) << i;
        EXPECT_EQ(d.KeyLength(), expect[i].key_length) << i;
        EXPECT_EQ(d.EntrySize(), expect[i].entry_size) << i;
        // The second segment of a key has entry size 0, which must not be divided by.
        EXPECT_EQ(d.EntriesPerPage(), expect[i].entry_size ? (1024 - 12) / expect[i].entry_size : 0)
            << i;
        EXPECT_EQ(d.DuplicateLinks(), expect[i].dup_links) << i;
        EXPECT_EQ(d.Position(), expect[i].position) << i;
        EXPECT_EQ(d.Length(), expect[i].length) << i;
    }
    for (std::uint32_t root = 1; root <= 3; ++root) {
        ExpectEmptyIndexPage(PageOf(image, 1024, root), 1024, root);
    }
    EXPECT_EQ(GetStamp(PageOf(image, 1024, 4)), 0x8000);
}

TEST(NewFile, VariableAndCompressedLayouts) {
    // All cases have 40 record bytes and one key with duplicates. The variable part puts a 4-byte
    // chain link before the duplicate links, so they start at 44 and the slot is 40 + 4 + 8 = 52.
    // With compression the slot holds 5 bytes and the links, 13 in all, the record length is
    // stored as 0 and the 40 moves to the compressed length. The room head is 0xFFFFFF where data
    // can lie outside the slot, and 0 for the key-only file.
    struct Case {
        const char* name;
        std::uint16_t flags;
        std::uint16_t format, record_length, slot_size, compressed_length, dup_links;
        std::uint8_t variable_mark;
        std::uint32_t room_head;
    } cases[] = {
        {"variable part", kFileVariable, 0x0300, 40, 40 + 4 + 8, 0, 44, 0xFF, 0xFFFFFF},
        {"compressed", kFileCompressed, 0x0500, 0, 5 + 8, 40, 5, 0, 0xFFFFFF},
        {"compressed and variable", kFileCompressed | kFileVariable, 0x0500, 0, 5 + 8, 40, 5, 0xFF,
         0xFFFFFF},
        {"key only", kFileKeyOnly, 0x0300, 40, 40 + 8, 0, 40, 0, 0},
    };
    for (const Case& c : cases) {
        FileDefinition def;
        def.recordLength = 40;
        def.pageSize = 2048;
        def.flags = c.flags;
        SetKeys(def, {Key({{3, 6, kSegDuplicates}})});
        Bytes image;
        ASSERT_EQ(BuildNewFileLayout(def, false, &image), status::Ok) << c.name;
        HeaderPage h(image.data());
        EXPECT_EQ(h.FormatMark(), c.format) << c.name;
        EXPECT_EQ(h.RecordLength(), c.record_length) << c.name;
        EXPECT_EQ(h.SlotSize(), c.slot_size) << c.name;
        EXPECT_EQ(h.CompressedLength(), c.compressed_length) << c.name;
        EXPECT_EQ(h.Descriptor(0).DuplicateLinks(), c.dup_links) << c.name;
        EXPECT_EQ(image[0x38], c.variable_mark) << c.name;
        EXPECT_EQ(h.RoomHead(), c.room_head) << c.name;
        EXPECT_EQ(h.Flags(), c.flags) << c.name;
        EXPECT_EQ(h.Descriptor(0).Position(), 2) << c.name;
    }
}

TEST(NewFile, CrcsOnStampEveryPageAndSetTheFlag) {
    for (std::uint16_t ps : kPageSizes) {
        FileDefinition def;
        def.recordLength = 30;
        def.pageSize = ps;
        SetKeys(def, {Key({{1, 4, 0}}), Key({{5, 4, kSegDuplicates}})});
        Bytes image;
        ASSERT_EQ(BuildNewFileLayout(def, true, &image), status::Ok);
        ASSERT_EQ(image.size(), 4u * ps);
        // The definition does not ask for CRCs; the second argument of the build call sets the
        // flag.
        EXPECT_EQ(HeaderPage(image.data()).Flags(), kFileCrc);
        for (std::uint32_t n = 0; n < 4; ++n) {
            std::uint8_t* page = PageOf(image, ps, n);
            EXPECT_TRUE(CheckCrc15(page, ps)) << ps << " page " << n;
            // With two keys page 3 is the data page, the only one that carries the bit. Adding the
            // CRC must leave that bit alone.
            EXPECT_EQ(GetStamp(page) & kStampDataPage, n == 3 ? kStampDataPage : 0);
        }
        // Without CRCs a definition's bit 15 is not kept: the pages carry none.
        def.flags = kFileCrc | kFileVariable;
        // The image still holds the stamped pages of the first build, so the stamp of 0 below also
        // shows that it was built anew.
        ASSERT_EQ(BuildNewFileLayout(def, false, &image), status::Ok);
        EXPECT_EQ(HeaderPage(image.data()).Flags(), kFileVariable);
        EXPECT_EQ(GetStamp(image.data()), 0);
    }
}

// Key count and flags keep the definition's defaults. With no root pages the data page comes
// straight after the header, as page 1.
TEST(NewFile, NoKeys) {
    FileDefinition def;
    def.recordLength = 10;
    def.pageSize = 512;
    Bytes image;
    ASSERT_EQ(BuildNewFileLayout(def, false, &image), status::Ok);
    ASSERT_EQ(image.size(), 2u * 512);
    HeaderPage h(image.data());
    EXPECT_EQ(h.CurrentDataPage(), 1u);
    EXPECT_EQ(h.PageCount(), 2u);
    EXPECT_EQ(GetStamp(image.data() + 512), 0x8000);
}

// Each segment is one byte long and each key starts 8 bytes after the one before, so key k,
// segment s is at 1 + k * 8 + s. The highest position used below is 1 + 23 * 8 = 185, within the
// 200-byte record, so a case fails only for the limit it is meant to reach.
FileDefinition WithSegments(std::uint16_t ps, unsigned keys, unsigned per_key) {
    FileDefinition def;
    def.recordLength = 200;
    def.pageSize = ps;
    def.keyCount = static_cast<std::uint16_t>(keys);
    for (unsigned k = 0; k < keys; ++k) {
        for (unsigned s = 0; s < per_key; ++s) {
            const std::uint16_t more = s + 1 < per_key ? kSegMore : 0;
            def.segments.push_back({static_cast<std::uint16_t>(1 + k * 8 + s), 1, more});
        }
    }
    return def;
}

TEST(NewFile, CreationLimitsAreRefusedBeforeAnythingIsBuilt) {
    // Takes the definition by value, so the one passed in stays as it was. Only the first segment
    // gets the flag, which suits keys of a single segment.
    auto dup = [](FileDefinition d) {
        d.segments[0].flags |= kSegDuplicates;
        return d;
    };
    FileDefinition differing = WithSegments(1024, 2, 2);
    differing.segments[3].flags =
        kSegModifiable; // key 1's last segment: bit 1 differs from its first
    FileDefinition more_bit_only = WithSegments(1024, 1, 3);
    // The first two segments carry the "more" bit and the last does not: bit 4 alone may differ.
    FileDefinition long_key = WithSegments(4096, 1, 1);
    long_key.segments[0].length = 257;
    // 200 + 57 = 257: the limit of 256 applies to the whole key, not to a segment.
    FileDefinition split_long_key = WithSegments(4096, 1, 2);
    split_long_key.segments[0].length = 200;
    split_long_key.segments[1].length = 57;
    FileDefinition key_256 = WithSegments(4096, 1, 1);
    key_256.segments[0].length = 256;
    FileDefinition big_slot = WithSegments(512, 1, 1);
    big_slot.recordLength = 507;
    FileDefinition fitting_slot = WithSegments(512, 1, 1);
    // 506 = 512 - 6 is the largest slot a 512-byte page can hold.
    fitting_slot.recordLength = 506;
    // Adding the 4-byte chain link makes the same record 510 bytes, over the limit.
    FileDefinition big_variable_slot = fitting_slot;
    big_variable_slot.flags = kFileVariable;
    FileDefinition big_dup_slot = dup(WithSegments(512, 1, 1));
    // 499 + 8 for the duplicate links is 507, one byte too many.
    big_dup_slot.recordLength = 499;
    FileDefinition bad_page = WithSegments(512, 1, 1);
    bad_page.pageSize = 768;
    FileDefinition no_segments = WithSegments(512, 2, 1);
    no_segments.segments.pop_back(); // key 1 has no entry
    FileDefinition position_zero = WithSegments(512, 1, 1);
    position_zero.segments[0].position = 0;
    // 45 is met at the segment before the one that passes the limit.
    FileDefinition differ_and_many = WithSegments(512, 3, 3);
    // Segments are checked in order, and index 7 comes before index 8, the ninth, which would pass
    // the limit of 8 for this page size.
    differ_and_many.segments[7].flags = kSegDuplicates | kSegMore; // key 2, second segment

    // The segment limit depends on the page size: 8 for 512 bytes, 23 for 1024 and 24 for 1536 and
    // 4096. For 512 that is all the header has room for, but a 1024-byte header could hold (1024 -
    // 272) / 30 = 25 descriptors, so the limit cannot be worked out from the space alone.
    struct Case {
        const char* name;
        FileDefinition def;
        Status expect;
    } cases[] = {
        {"8 segments with 512-byte pages", WithSegments(512, 2, 4), status::Ok},
        {"9 segments with 512-byte pages", WithSegments(512, 3, 3), status::TooManySegments},
        {"23 segments with 1024-byte pages", WithSegments(1024, 23, 1), status::Ok},
        {"24 segments with 1024-byte pages", WithSegments(1024, 24, 1), status::TooManySegments},
        {"24 segments with 1536-byte pages", WithSegments(1536, 1, 24), status::Ok},
        {"25 segments with 4096-byte pages", WithSegments(4096, 5, 5), status::TooManySegments},
        {"segment flags differ in bit 1", differing, status::SegmentFlagsDiffer},
        {"segment flags differ in bit 4 only", more_bit_only, status::Ok},
        {"flags differ before the limit is passed", differ_and_many, status::SegmentFlagsDiffer},
        {"key of 257 bytes", long_key, status::KeyTooLong},
        {"key of 257 bytes in two segments", split_long_key, status::KeyTooLong},
        {"key of 256 bytes", key_256, status::Ok},
        {"slot of page size - 5", big_slot, status::SlotTooLarge},
        {"slot of page size - 6", fitting_slot, status::Ok},
        {"variable part pushes the slot over", big_variable_slot, status::SlotTooLarge},
        {"duplicate links push the slot over", big_dup_slot, status::SlotTooLarge},
        {"page size 768", bad_page, status::InvalidValue},
        {"entries end before the key count", no_segments, status::InvalidValue},
        {"segment at position 0", position_zero, status::InvalidValue},
    };
    for (const Case& c : cases) {
        // Starts with three bytes, so an empty image after a refusal shows that it was cleared and
        // not merely left alone.
        Bytes image{1, 2, 3};
        EXPECT_EQ(BuildNewFileLayout(c.def, false, &image), c.expect) << c.name;
        if (c.expect != status::Ok) {
            EXPECT_TRUE(image.empty()) << c.name;
        } else {
            // One page for each key, plus the header and the data page.
            EXPECT_EQ(image.size(), std::size_t{c.def.pageSize} * (c.def.keyCount + 2u)) << c.name;
        }
    }
}

} // namespace
