#include "xml_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace xml_memory;

// A block's usable size as its class is filed: the least size of its class.
std::size_t least_of(std::size_t usable) {
    return 24 + (usable - 24) / 16 * 16;
}

// Every size gets a block that holds it whole; a block comes back for a
// request of the size it was made for and never for a larger one.
TEST(XmlMemory, EverySizeGetsABlockThatHoldsIt) {
    give_back();
    for (std::size_t size = 0; size <= 2 * kLargestKept + 40; size += 7) {
        SCOPED_TRACE(size);
        auto* block = static_cast<unsigned char*>(allocate(size));
        ASSERT_NE(block, nullptr);
        EXPECT_GE(malloc_usable_size(block), size);
        std::memset(block, 0xA5, size); // a short block is an overrun the sanitizer reports
        release(block);
        auto* again = static_cast<unsigned char*>(allocate(size));
        ASSERT_NE(again, nullptr);
        EXPECT_GE(malloc_usable_size(again), size);
        std::memset(again, 0x5A, size);
        release(again);
    }
    give_back();
    EXPECT_EQ(kept_bytes(), 0u);
}

TEST(XmlMemory, AKeptBlockIsHandedOutForItsSizeOnly) {
    give_back();
    // Sizes at a class's least size: the block is filed under the class its
    // request asks for, with glibc's rounding and with the sanitizer's exact
    // sizes alike.
    for (const std::size_t size :
         {std::size_t{24}, std::size_t{40}, std::size_t{216}, kLargestKept}) {
        SCOPED_TRACE(size);
        void* block = allocate(size);
        release(block);
        EXPECT_EQ(kept_bytes(), size);
        if (size < kLargestKept) {
            void* larger = allocate(size + 1);
            EXPECT_NE(larger, block);
            release(larger);
            give_back();
            block = allocate(size);
            release(block);
        }
        EXPECT_EQ(allocate(size), block);
        EXPECT_EQ(kept_bytes(), 0u);
        release(block);
        give_back();
    }
    // Larger blocks are never kept.
    release(allocate(kLargestKept + 64));
    EXPECT_EQ(kept_bytes(), 0u);
}

TEST(XmlMemory, WhatAThreadKeepsIsBounded) {
    give_back();
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i)
        blocks.push_back(allocate(100));
    // malloc may hand out a block a step larger than asked for (the rest of a
    // free block too small to split off): each is kept under its own size.
    std::map<std::size_t, std::size_t> per_size;
    for (void* block : blocks)
        ++per_size[least_of(malloc_usable_size(block))];
    std::size_t expected = 0;
    for (const auto& [least, count] : per_size)
        expected += least * std::min(count, kMaxKeptPerSize);
    for (void* block : blocks)
        release(block);
    EXPECT_EQ(kept_bytes(), expected);
    give_back();

    blocks.clear();
    for (std::size_t size = 24; size <= kLargestKept; size += 16)
        for (std::size_t i = 0; i < kMaxKeptPerSize; ++i)
            blocks.push_back(allocate(size));
    for (void* block : blocks)
        release(block);
    EXPECT_LE(kept_bytes(), kMaxKeptBytes);
    EXPECT_GT(kept_bytes(), kMaxKeptBytes - kLargestKept);
    give_back();
    EXPECT_EQ(kept_bytes(), 0u);
}

TEST(XmlMemory, ReallocatingAndDuplicatingKeepTheBytes) {
    give_back();
    release(allocate(40));
    auto* text = static_cast<char*>(allocate(40)); // the kept block
    std::memcpy(text, "0123456789", 11);
    text = static_cast<char*>(reallocate(text, 5000));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "0123456789");
    char* copy = duplicate(text);
    EXPECT_STREQ(copy, "0123456789");
    EXPECT_NE(copy, text);
    release(text);
    release(copy);
    give_back();
}

// A block made on one thread and freed on another is kept by the thread that
// freed it. A thread's kept blocks go back when it ends (the leak checker of
// the sanitizer build reports them otherwise), and blocks freed later in its
// end, after the kept ones went back, go straight back too.
TEST(XmlMemory, ThreadsKeepWhatTheyFreeAndGiveItBackWhenTheyEnd) {
    give_back();
    std::vector<void*> blocks;
    std::size_t made = 0;
    for (int i = 0; i < 50; ++i) {
        blocks.push_back(allocate(64));
        made += least_of(malloc_usable_size(blocks.back()));
    }
    std::size_t kept_there = 0;
    std::size_t kept_at_its_end = 1;
    std::thread other([&] {
        // Made before the thread's first kept block, so ended after its keep.
        struct FreesLate {
            std::size_t* kept;
            ~FreesLate() {
                release(allocate(64));
                release(duplicate("late"));
                *kept = kept_bytes();
            }
        };
        thread_local FreesLate late{&kept_at_its_end};
        static_cast<void>(&late);
        for (void* block : blocks)
            release(block);
        kept_there = kept_bytes();
    });
    other.join();
    EXPECT_EQ(kept_there, made);
    EXPECT_EQ(kept_at_its_end, 0u);
    EXPECT_EQ(kept_bytes(), 0u);
}

} // namespace
