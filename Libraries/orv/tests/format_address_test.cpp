#include "orv/format/data_page.h"
#include "orv/format/page.h"
#include "orv/format/record_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using namespace orv;
using namespace orv::format;

TEST(RecordAddress, FirstSlotExamples) {
    EXPECT_EQ(AddressCycle(4096), 1u << 20);
    EXPECT_EQ(EncodeAddress(1, 6, 4096), 4102u);
    for (std::uint16_t ps : kPageSizes) {
        const std::uint32_t n = AddressCycle(ps);
        EXPECT_EQ(EncodeAddress(n, 6, ps), 7u) << ps; // page N, first slot
        SlotPosition pos;
        ASSERT_EQ(DecodeAddress(7, ps, 10, &pos), status::Ok) << ps;
        EXPECT_EQ(pos.page, n);
        EXPECT_EQ(pos.offset, 6);
    }
    SlotPosition pos;
    ASSERT_EQ(DecodeAddress(4102, 4096, 100, &pos), status::Ok);
    EXPECT_EQ(pos.page, 1u);
    EXPECT_EQ(pos.offset, 6);
}

// Every slot of pages across the whole address range, for every page size and a
// spread of slot sizes, encodes to a distinct address that decodes back.
TEST(RecordAddress, RoundTripForEveryPageSize) {
    for (std::uint16_t ps : kPageSizes) {
        const std::uint32_t n = AddressCycle(ps);
        for (std::uint16_t slot :
             {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{5}, std::uint16_t{13},
              std::uint16_t{100}, static_cast<std::uint16_t>(ps - 6)}) {
            const std::uint32_t limit = PageLimit(ps, slot);
            std::vector<std::uint32_t> pages = {1, 2, n - 1, limit - 1};
            for (std::uint32_t cycle = 1; cycle * n < limit; ++cycle) {
                pages.push_back(cycle * n);
                pages.push_back(cycle * n + 1);
                pages.push_back(cycle * n - 1);
            }
            for (std::uint32_t page : pages) {
                if (page >= limit) {
                    continue;
                }
                const unsigned slots = SlotsPerPage(ps, slot);
                for (unsigned k : {0u, 1u, slots / 2, slots - 1}) {
                    if (k >= slots) {
                        continue;
                    }
                    const auto offset = static_cast<std::uint16_t>(SlotOffset(k, slot));
                    const std::uint32_t a = EncodeAddress(page, offset, ps);
                    if (a == kNoRecord) {
                        // Only the last slot of the last page; allocation skips it.
                        EXPECT_EQ(page, limit - 1);
                        EXPECT_EQ(k, slots - 1);
                        continue;
                    }
                    SlotPosition pos;
                    ASSERT_EQ(DecodeAddress(a, ps, slot, &pos), status::Ok)
                        << ps << " slot " << slot << " page " << page << " k " << k;
                    EXPECT_EQ(pos.page, page) << ps << " slot " << slot << " k " << k;
                    EXPECT_EQ(pos.offset, offset) << ps << " slot " << slot << " page " << page;
                }
            }
        }
    }
}

TEST(RecordAddress, PageLimit) {
    EXPECT_EQ(PageLimit(4096, 100), (1u << 20) * 16); // page size / 256 decides
    EXPECT_EQ(PageLimit(4096, 3), (1u << 20) * 3);    // a slot smaller than that decides
    EXPECT_EQ(PageLimit(512, 108), (1u << 23) * 2);
    EXPECT_EQ(PageLimit(1536, 1000), AddressCycle(1536) * 6);
    EXPECT_EQ(PageLimit(1536, 2), AddressCycle(1536) * 2);
    EXPECT_EQ(CheckNewPage(3, PageLimit(512, 108)), status::Ok);
    const std::uint32_t limit = PageLimit(1024, 2);
    EXPECT_EQ(CheckNewPage(limit - 1, limit), status::Ok); // the last page may still be added
    EXPECT_EQ(CheckNewPage(limit, limit), status::FileFull);
    EXPECT_EQ(CheckNewPage(limit + 5, limit), status::FileFull);
}

// With tiny slots that fill a page exactly, the last slot of the last page
// encodes as 0xFFFFFFFF ("no record"): the limit stays the plain product and
// slot allocation skips that slot. Every other slot gets another address.
TEST(RecordAddress, OnlyTheLastSlotCanGetTheAddressOfNoRecord) {
    struct Case {
        std::uint16_t page_size;
        std::uint16_t slot_size;
        bool collides;
    } cases[] = {
        {512, 1, true},    {512, 2, true},  {512, 3, false},   // the last slot ends at 510
        {4096, 10, true},  {4096, 5, true}, {4096, 16, false}, // 4090 is no multiple of 16
        {4096, 17, false}, // p div N never reaches slot size - 1
        {1536, 1, false},  // N * 1536 < 2^32: addresses stay below it
    };
    for (const Case& c : cases) {
        const std::uint32_t limit = PageLimit(c.page_size, c.slot_size);
        const std::uint32_t per_cycle = std::min<std::uint32_t>(c.slot_size, c.page_size / 256u);
        EXPECT_EQ(limit, AddressCycle(c.page_size) * per_cycle);
        const unsigned slots = SlotsPerPage(c.page_size, c.slot_size);
        const auto last = static_cast<std::uint16_t>(SlotOffset(slots - 1, c.slot_size));
        const auto before = static_cast<std::uint16_t>(SlotOffset(slots - 2, c.slot_size));
        EXPECT_EQ(EncodeAddress(limit - 1, last, c.page_size) == kNoRecord, c.collides)
            << c.page_size << " " << c.slot_size;
        EXPECT_NE(EncodeAddress(limit - 1, before, c.page_size), kNoRecord);
        EXPECT_NE(EncodeAddress(limit - 2, last, c.page_size), kNoRecord);
    }
}

TEST(RecordAddress, AddressesThatNameNoSlot) {
    SlotPosition pos;
    EXPECT_EQ(DecodeAddress(kNoRecord, 512, 10, &pos), status::NoCurrent);
    struct Case {
        std::uint32_t address;
        std::uint16_t page_size;
        std::uint16_t slot_size;
    } cases[] = {
        {0, 512, 10},               // the header page's number field
        {512 + 5, 512, 10},         // the stamp of page 1
        {512 + 506, 512, 10},       // past the last whole slot (offset 506 + 10 > 512)
        {1024 + 6, 1024, 0},        // a slot size of 0 names nothing
        {4096 + 6 + 20, 4096, 100}, // cycle 20 lies beyond page size / 256 cycles
        {4102, 600, 100},           // not a page size
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeAddress(c.address, c.page_size, c.slot_size, &pos),
                  status::NoRecordAtAddress)
            << c.address << " " << c.page_size << " " << c.slot_size;
    }
}

} // namespace
