/*
 * Checks the layout of header, data, index and slot directory pages down to single bytes. Many
 * tests write through an accessor and read the raw bytes back, so a getter and setter that agree
 * on a wrong offset or byte order still fail. 16-bit values are little-endian, and the 32-bit
 * links and page numbers checked here are stored high half first, each half little-endian. The
 * page objects work directly on the test's byte vector, so a change through them shows there at
 * once.
 */
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"
#include "orv/format/index_page.h"
#include "orv/format/page.h"
#include "orv/format/slot_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace orv;
using namespace orv::format;
using Bytes = std::vector<std::uint8_t>;

// The sizes accepted here are multiples of 512 up to 4096: 768 is no multiple and 4608 is too
// large. Page number 0x10000 has a low half of 0, so it catches a check that looks at only 16
// bits.
TEST(HeaderStart, PageNumberAndPageSizeDecide) {
    struct Case {
        std::uint32_t page_number;
        std::uint16_t page_size;
        Status expect;
    } cases[] = {
        {0, 512, status::Ok},
        {0, 1536, status::Ok},
        {0, 4096, status::Ok},
        {0, 4608, status::NotRecordFile},
        {0, 768, status::NotRecordFile},
        {0, 256, status::NotRecordFile},
        {0, 0, status::NotRecordFile},
        {1, 512, status::NotRecordFile},
        {0x10000, 512, status::NotRecordFile},
    };
    for (const Case& c : cases) {
        std::uint8_t bytes[10] = {};
        PutPageNumber(bytes, c.page_number);
        PutU16(bytes + header::kPageSize, c.page_size);
        EXPECT_EQ(CheckHeaderStart(bytes, sizeof bytes), c.expect)
            << c.page_number << " " << c.page_size;
    }
    std::uint8_t bytes[10] = {};
    PutU16(bytes + header::kPageSize, 512);
    // The same bytes would pass with all ten present; the length of 9 alone causes the refusal.
    EXPECT_EQ(CheckHeaderStart(bytes, 9), status::NotRecordFile);
}

TEST(HeaderPage, FieldsAreStoredAtTheirOffsets) {
    Bytes page(512, 0);
    HeaderPage h(page.data());
    h.SetCurrentDataPage(0x00012345);
    EXPECT_EQ(GetSwapped(page.data() + 0x1E), 0x00012345u);
    EXPECT_EQ(page[0x1E], 0x01); // high half first
    EXPECT_EQ(page[0x20], 0x45);
    // A three-byte page number has its top byte first and then the low 16 bits little-endian: 0A
    // 0C 0B.
    h.SetRoomHead(0x0A0B0C);
    EXPECT_EQ(page[0x39], 0x0A);
    EXPECT_EQ(page[0x3A], 0x0C);
    EXPECT_EQ(page[0x3B], 0x0B);
    // Both fields are set to 7 first, so reading 0 later proves that ClearUpdateFields cleared
    // them.
    PutU16(page.data() + 0x22, 7);
    PutU16(page.data() + 0x70, 7);
    h.SetUpdateMark(kUpdateMark);
    h.ClearUpdateFields();
    EXPECT_EQ(GetU16(page.data() + 0x22), 0);
    EXPECT_EQ(GetU16(page.data() + 0x70), 0);
    EXPECT_EQ(h.UpdateMark(), 0);
    // Descriptors of 30 bytes start at 0x110 = 272, and (512 - 272) / 30 = 8 leaves no byte over.
    EXPECT_EQ(HeaderPage::DescriptorCapacity(512), 8u);
    h.Descriptor(7).SetLength(0xBEEF);
    EXPECT_EQ(GetU16(page.data() + 0x110 + 7 * 30 + 0x16), 0xBEEF);
}

TEST(DataPage, SlotGeometry) {
    EXPECT_EQ(SlotsPerPage(512, 100), 5u); // 6 + 5 * 100 = 506 fits, a sixth does not
    EXPECT_EQ(SlotOffset(4, 100), 406u);
    EXPECT_EQ(SlotsPerPage(512, 506), 1u);
    EXPECT_EQ(SlotsPerPage(512, 0), 0u);
    // The second argument is the free space at the page's end: 512 - 506 = 6 is the first slot of
    // an empty page, 512 - 406 = 106 the one after a 100-byte slot.
    EXPECT_EQ(NextSlotOffset(512, 506), 6u);
    EXPECT_EQ(NextSlotOffset(512, 406), 106u);
    EXPECT_EQ(SlotSize(0, 100, 0), 100u);
    // 100 record bytes, 4 for the chain link and 8 for each of two duplicate link pairs. A
    // compressed slot has 5 bytes in place of record and link, whatever the record length.
    EXPECT_EQ(SlotSize(kFileVariable, 100, 2), 120u);
    EXPECT_EQ(SlotSize(kFileCompressed, 0, 1), 13u);
    EXPECT_EQ(DuplicateLinksOffset(0, 100, 1), 108);
    EXPECT_EQ(DuplicateLinksOffset(kFileVariable, 100, 0), 104);
    EXPECT_EQ(DuplicateLinksOffset(kFileCompressed, 0, 2), 21);
}

TEST(DataPage, LinksInASlot) {
    Bytes slot(20, 0);
    PutChainLink(slot.data() + 4, ChainLink{0x123456, 0xAB});
    EXPECT_EQ(slot[4], 0x12);
    EXPECT_EQ(slot[5], 0x56);
    EXPECT_EQ(slot[6], 0x34);
    EXPECT_EQ(slot[7], 0xAB);
    const ChainLink link = GetChainLink(slot.data() + 4);
    EXPECT_EQ(link.page, 0x123456u);
    EXPECT_EQ(link.index, 0xAB);
    // The pair at offset 8 is the previous link in bytes 8 to 11 and the next link in bytes 12 to
    // 15.
    PutPrevDuplicate(slot.data(), 8, 0x11223344);
    PutNextDuplicate(slot.data(), 8, kNoRecord);
    EXPECT_EQ(GetPrevDuplicate(slot.data(), 8), 0x11223344u);
    EXPECT_EQ(GetNextDuplicate(slot.data(), 8), kNoRecord);
    EXPECT_EQ(slot[8], 0x22); // high half first, each half little-endian
    EXPECT_EQ(slot[10], 0x44);
    PutNextFreeSlot(slot.data(), 0x00010206);
    EXPECT_EQ(GetNextFreeSlot(slot.data()), 0x00010206u);
}

// Slots of each layout, live and free, through the normal and the strict test.
TEST(DataPage, OccupiedSlotTests) {
    // Each layout is flags, length of the fixed part and slot size. The variable slot is 10 + 4
    // for its chain link; the last compressed one is 5 + 8 for one pair of duplicate links.
    const SlotLayout plain{0, 10, 10};
    const SlotLayout variable{kFileVariable, 10, 14};
    const SlotLayout compressed{kFileCompressed, 0, 5};
    const SlotLayout compressed_variable{kFileCompressed | kFileVariable, 0, 13};
    const SlotLayout tiny{0, 3, 3};

    auto free_slot = [](std::size_t size) {
        Bytes s(size, 0x5A); // a deleted record's bytes
        // The old bytes have to go: a plain slot with anything but zeros from offset 4 on counts
        // as occupied.
        MakeFreeSlot(s.data(), static_cast<std::uint16_t>(size), kNoRecord);
        return s;
    };
    auto with = [](Bytes s, std::size_t at, std::uint8_t v) {
        s[at] = v;
        return s;
    };
    Bytes plain_zero_tail(10, 0);
    // The only byte that is not 0 lies in the first four, where a free slot keeps its link, so
    // neither test can tell this record from a free slot.
    plain_zero_tail[0] = 'A';
    Bytes variable_live(14, 0);
    // The fixed part is all zero; the chain link behind it is what shows that the slot is live.
    PutChainLink(variable_live.data() + 10, ChainLink{kChainEnd, 0}); // no remainder
    Bytes variable_chained(14, 0);
    PutChainLink(variable_chained.data() + 10, ChainLink{7, 2});
    Bytes compressed_live(5, 0);
    PutChainLink(compressed_live.data(), ChainLink{9, 0});
    // A compressed slot starts with its chain link, and the marker in byte 4 sets it apart from a
    // free slot, which has 0 there.
    compressed_live[4] = kCompressedMarker;
    Bytes cv_live(13, 0xFF); // duplicate links at the chain ends
    PutChainLink(cv_live.data(), ChainLink{9, 0});
    cv_live[4] = kCompressedMarker;
    Bytes cv_free(13, 0);
    PutNextFreeSlot(cv_free.data(), 0x00012345);

    // The two tests disagree only on the all-zero slots. A free slot holds a link in its first
    // four bytes, and even the end of the chain is not 0 there, so the strict test takes four zero
    // bytes as a live record.
    struct Case {
        const char* name;
        SlotLayout layout;
        Bytes slot;
        bool occupied;
        bool strict;
    } cases[] = {
        {"plain live", plain, with(Bytes(10, 0), 9, 'z'), true, true},
        {"plain free", plain, free_slot(10), false, false},
        {"plain record zero from offset 4", plain, plain_zero_tail, false, false},
        {"plain record all zero", plain, Bytes(10, 0), false, true},
        {"variable without remainder", variable, variable_live, true, true},
        {"variable with a chain", variable, variable_chained, true, true},
        {"variable free", variable, free_slot(14), false, false},
        {"variable all zero", variable, Bytes(14, 0), false, true},
        {"compressed live", compressed, compressed_live, true, true},
        {"compressed free", compressed, free_slot(5), false, false},
        {"compressed and variable live", compressed_variable, cv_live, true, true},
        {"compressed and variable free", compressed_variable, cv_free, false, false},
        {"slot shorter than 5 bytes", tiny, Bytes(3, 0), true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSlotOccupied(c.slot.data(), c.layout), c.occupied) << c.name;
        EXPECT_EQ(IsSlotOccupiedStrict(c.slot.data(), c.layout), c.strict) << c.name;
    }
    // A header whose slot cannot hold the link after the fixed part names no record.
    const SlotLayout broken{kFileVariable, 12, 14};
    // The link would end at 12 + 4 = 16, past the slot's 14 bytes.
    EXPECT_FALSE(IsSlotOccupied(Bytes(14, 0xFF).data(), broken));
}

TEST(IndexPage, EntriesAndTheFreePageChain) {
    Bytes page(512, 0xCC);
    InitIndexPage(page.data(), 512, 9);
    EXPECT_EQ(GetPageNumber(page.data()), 9u);
    EXPECT_EQ(GetStamp(page.data()), 0);
    // An entry is a 4-byte left child, the 6-byte key and two 4-byte addresses, 18 bytes in all;
    // without duplicates the second address is absent.
    IndexPage ip(page.data(), IndexEntrySize(6, true), 6);
    EXPECT_EQ(ip.Count(), 0);
    EXPECT_EQ(ip.RightChild(), kNoPage);
    IndexEntry e = ip.Entry(2);
    EXPECT_EQ(e.Data(), page.data() + 12 + 2 * 18);
    e.SetLeftChild(kNoPage);
    e.Key()[0] = 'k';
    e.SetAddress(0x00020010);
    e.SetLastAddress(0x00030010);
    EXPECT_EQ(page[12 + 36 + 4], 'k');
    EXPECT_EQ(GetSwapped(page.data() + 12 + 36 + 10), 0x00020010u);
    EXPECT_EQ(GetSwapped(page.data() + 12 + 36 + 14), 0x00030010u);
    EXPECT_EQ(EntriesPerIndexPage(512, 18), 27);

    PutStamp(page.data(), 0x1234);
    ip.SetCount(3);
    // Freeing keeps the page number and stamp, sets the link to the next free page and zeroes
    // everything from offset 12.
    MakeFreePage(page.data(), 512, 17);
    EXPECT_EQ(GetPageNumber(page.data()), 9u);
    EXPECT_EQ(GetStamp(page.data()), 0x1234);
    EXPECT_EQ(NextFreePage(page.data()), 17u);
    for (std::size_t i = 12; i < 512; ++i) {
        ASSERT_EQ(page[i], 0) << i;
    }
}

TEST(SlotDirectory, EmptyPageAndEntries) {
    Bytes page(1024, 0xCC);
    InitSlotDirectoryPage(page.data(), 1024, 33);
    SlotDirectoryPage dir(page.data(), 1024);
    EXPECT_EQ(GetPageNumber(page.data()), 33u);
    EXPECT_EQ(GetStamp(page.data()), 0);
    EXPECT_EQ(dir.RoomLink(), slot_dir::kOffChain);
    EXPECT_EQ(dir.Count(), 0);
    EXPECT_EQ(dir.End(), 12);
    // The directory grows down from the page's end, entry n at 1024 - 2 * (n + 1). An empty page
    // already has entry 0, which says where the free space begins.
    EXPECT_EQ(GetU16(page.data() + 1022), 12); // entry 0 at the page's last two bytes
    EXPECT_TRUE(dir.DirectoryFits());

    dir.SetCount(2);
    dir.SetEntry(0, 12 | slot_dir::kContinues);
    dir.SetEntry(1, slot_dir::kFreeEntry);
    // With a count of 2 there are three entries: the one at index 2 gives the end of the used
    // bytes, which End returns.
    dir.SetEntry(2, 40);
    EXPECT_EQ(GetU16(page.data() + 1020), 0xFFFF);
    EXPECT_EQ(GetU16(page.data() + 1018), 40);
    EXPECT_EQ(dir.End(), 40);
    dir.SetRoomLink(slot_dir::kChainLast);
    EXPECT_EQ(GetU32(page.data() + 6), 0xFFFF00FFu); // 0x00FFFFFF with its halves swapped
    // 601 entries of 2 bytes need 1202 bytes, more than the whole page.
    dir.SetCount(600);
    EXPECT_FALSE(dir.DirectoryFits());
}

} // namespace
