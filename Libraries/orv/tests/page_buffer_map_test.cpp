/*
 * Drives a map from 32-bit page numbers to buffer pointers through a fixed call sequence, then
 * through random inserts and erases mirrored in a std::map, comparing sizes and lookups.
 */
#include "orv/page/page_buffer_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace {

using orv::CPageBuffer;
using orv::PageBufferMap;

// Distinct stand-in pointers; the map never follows them.
CPageBuffer* Fake(std::uintptr_t n) {
    // Adding 1 keeps Fake(0) from being null, which Find returns for an absent page: Fake(0) is
    // 16, Fake(2) is 48.
    return reinterpret_cast<CPageBuffer*>((n + 1) * 16);
}

TEST(PageBufferMap, FindsWhatWasInsertedAndForgetsWhatWasErased) {
    PageBufferMap m;
    EXPECT_EQ(m.Find(0), nullptr);
    m.Erase(5); // nothing there
    ASSERT_TRUE(m.Insert(0, Fake(0)));
    // Both ends of the key range must work as ordinary keys.
    ASSERT_TRUE(m.Insert(0xFFFFFFFFu, Fake(1)));
    ASSERT_TRUE(m.Insert(7, Fake(2)));
    EXPECT_EQ(m.Size(), 3u);
    EXPECT_EQ(m.Find(0), Fake(0));
    EXPECT_EQ(m.Find(0xFFFFFFFFu), Fake(1));
    EXPECT_EQ(m.Find(7), Fake(2));
    EXPECT_EQ(m.Find(8), nullptr);
    m.Erase(0);
    EXPECT_EQ(m.Find(0), nullptr);
    EXPECT_EQ(m.Find(7), Fake(2));
    std::size_t seen = 0;
    m.ForEach([&](CPageBuffer*) { ++seen; });
    EXPECT_EQ(seen, 2u);
    m.Clear();
    EXPECT_EQ(m.Size(), 0u);
    EXPECT_EQ(m.Find(7), nullptr);
    ASSERT_TRUE(m.Insert(7, Fake(3)));
    EXPECT_EQ(m.Find(7), Fake(3));
}

// Random inserts and erases against an ordered map, over a small key range so
// that probe runs collide, wrap around the table's end and get erased inside.
TEST(PageBufferMap, AgreesWithAReferenceMapUnderRandomChurn) {
    for (const std::uint32_t range : {40u, 5000u}) {
        PageBufferMap m;
        std::map<std::uint32_t, CPageBuffer*> ref;
        std::mt19937 rng(range);
        for (int step = 0; step < 60000; ++step) {
            const std::uint32_t page = rng() % range;
            // Two steps in three try an insert, skipped when the page is present, so the map
            // settles near two thirds of the range: about 27 of 40 pages.
            if (rng() % 3 != 0) {
                if (!ref.count(page)) {
                    ASSERT_TRUE(m.Insert(page, Fake(step)));
                    ref[page] = Fake(step);
                }
            } else {
                m.Erase(page);
                ref.erase(page);
            }
            ASSERT_EQ(m.Size(), ref.size());
            // Sweeping the whole range, absent pages included, is slow, so only every 97th step
            // does it.
            if (step % 97 == 0) {
                for (std::uint32_t p = 0; p < range; ++p) {
                    auto it = ref.find(p);
                    ASSERT_EQ(m.Find(p), it == ref.end() ? nullptr : it->second) << p;
                }
            }
        }
    }
}

} // namespace
