/*
 * Drives a page allocator through its static Take and Give calls and checks what callers rely on:
 * zeroed, 64-byte aligned pieces that do not overlap, reuse by size, and blocks released once
 * their pieces are back. The allocator's state is shared by the whole process, so the block test
 * compares statistics with a snapshot taken at its start, not with fixed numbers. Pieces go back
 * with the same size they were taken with.
 */
#include "orv/page/page_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using orv::PageMemory;

// Keeps the size next to the pointer because Give has to be told it.
struct Piece {
    std::uint8_t* p;
    std::size_t size;
};

bool AllZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(PageMemory, PiecesOfMixedSizesAreZeroedAlignedAndApart) {
    const std::size_t sizes[] = {512, 1024, 4096, 1536, 8192, 100};
    std::vector<Piece> pieces;
    for (int round = 0; round < 200; ++round)
        for (std::size_t s : sizes) {
            std::uint8_t* p = PageMemory::Take(s);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
            EXPECT_TRUE(AllZero(p, s));
            std::memset(p, 0xA5, s); // every byte of the piece is usable
            pieces.push_back({p, s});
        }
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
    // Half-open ranges, sorted by start: once no range runs past the start of the next, no two
    // pieces can overlap, so comparing neighbours is enough. Touching is allowed, as with 0..512
    // and 512..1536.
    for (const Piece& x : pieces)
        spans.emplace_back(reinterpret_cast<std::uintptr_t>(x.p),
                           reinterpret_cast<std::uintptr_t>(x.p) + x.size);
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        EXPECT_LE(spans[i - 1].second, spans[i].first) << "pieces overlap";
    for (const Piece& x : pieces)
        PageMemory::Give(x.p, x.size);
}

TEST(PageMemory, APieceGivenBackComesBackZeroedForItsOwnSizeOnly) {
    std::uint8_t* big = PageMemory::Take(4096);
    // Dirty every byte, so that the zero check after the next 4096-byte Take proves the memory was
    // cleared in between.
    std::memset(big, 0xFF, 4096);
    PageMemory::Give(big, 4096);
    // A smaller piece is not carved from the free big one.
    std::uint8_t* small = PageMemory::Take(512);
    EXPECT_NE(small, big);
    std::uint8_t* again = PageMemory::Take(4096);
    EXPECT_EQ(again, big);
    EXPECT_TRUE(AllZero(again, 4096));
    PageMemory::Give(again, 4096);
    PageMemory::Give(small, 512);
}

TEST(PageMemory, BlocksGoBackToTheSystemWhenTheirPiecesDo) {
    const orv::PageMemoryStats before = PageMemory::Stats();
    std::vector<std::uint8_t*> pieces;
    const std::size_t perBlock = PageMemory::kBlockBytes / 4096;
    // At most perBlock pieces fit a block, so one more than three blocks' worth needs at least
    // four. One of these may have been there already, which leaves three new ones to expect.
    for (std::size_t i = 0; i < 3 * perBlock + 1; ++i)
        pieces.push_back(PageMemory::Take(4096));
    const orv::PageMemoryStats full = PageMemory::Stats();
    EXPECT_GE(full.blocks, before.blocks + 3);
    EXPECT_EQ(full.piecesInUse, before.piecesInUse + pieces.size());
    // Blocks are aligned to their size: pieces of one block share its base.
    std::vector<std::uintptr_t> bases;
    // Clearing the low bits gives the block's base, which needs kBlockBytes to be a power of two.
    for (std::uint8_t* p : pieces)
        bases.push_back(reinterpret_cast<std::uintptr_t>(p) & ~(PageMemory::kBlockBytes - 1));
    std::sort(bases.begin(), bases.end());
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    // The first pieces may still come from a block an earlier user of the
    // process began to carve.
    EXPECT_GE(bases.size(), full.blocks - before.blocks);
    EXPECT_LE(bases.size(), full.blocks - before.blocks + (before.blocks > 0 ? 1 : 0));
    for (std::uint8_t* p : pieces)
        PageMemory::Give(p, 4096);
    const orv::PageMemoryStats after = PageMemory::Stats();
    EXPECT_EQ(after.piecesInUse, before.piecesInUse);
    // Only the block pieces are being carved from stays.
    EXPECT_LE(after.blocks, std::max<std::size_t>(before.blocks, 1));
    // And what stayed is used again.
    std::uint8_t* p = PageMemory::Take(4096);
    EXPECT_LE(PageMemory::Stats().blocks, std::max<std::size_t>(before.blocks, 1));
    PageMemory::Give(p, 4096);
}

#if defined(__SANITIZE_ADDRESS__)
// EXPECT_DEATH runs its statement in a child process, so the allocator of the test process is not
// disturbed. The volatile pointer keeps the compiler from dropping a store that nobody reads.
TEST(PageMemoryDeathTest, WritingPastAPieceIsStillReported) {
    EXPECT_DEATH(
        {
            std::uint8_t* p = PageMemory::Take(4096);
            std::uint8_t* q = PageMemory::Take(4096);
            volatile std::uint8_t* past = p + 4096;
            *past = 1;
            PageMemory::Give(q, 4096);
            PageMemory::Give(p, 4096);
        },
        "AddressSanitizer");
    EXPECT_DEATH(
        {
            std::uint8_t* p = PageMemory::Take(4096);
            PageMemory::Give(p, 4096);
            volatile std::uint8_t* freed = p + 100;
            *freed = 1;
        },
        "AddressSanitizer");
}
#endif

} // namespace
