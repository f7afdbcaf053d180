/*
 * Pins the run-length record format byte for byte, then exercises both directions of it.
 * Compressed data is a sequence of groups: a little-endian 16-bit literal count, the literals and,
 * unless the data ends there, a 16-bit run length with the byte to repeat. The compression tests
 * go through Compress, while the expansion tests feed ExpandRecord hand-built groups or packed
 * records and check status, length and bytes written. The tests share no state.
 */
#include "orv/format/compression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orv;
using namespace orv::format;
using Bytes = std::vector<std::uint8_t>;

// The size is narrowed to 16 bits, so a record may have at most 65535 bytes. A bad status is
// recorded as a failure, but the caller still goes on with whatever out holds.
Bytes Compress(const Bytes& record) {
    Bytes out;
    EXPECT_EQ(CompressRecord(record.data(), static_cast<std::uint16_t>(record.size()), out),
              status::Ok);
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Six equal bytes are the shortest run: five stay literal and take 2 + 5 = 7 bytes, six take 5. A
// run straight after another needs its own literal count of 0, and a record ending in a run gets
// no closing group.
TEST(Compression, Examples) {
    struct Case {
        const char* name;
        Bytes record;
        Bytes compressed;
    } cases[] = {
        {"ten equal bytes", Bytes(10, 'x'), {0, 0, 10, 0, 'x'}},
        {"five equal bytes", Bytes(5, 'x'), {5, 0, 'x', 'x', 'x', 'x', 'x'}},
        {"empty record", {}, {}},
        {"six equal bytes make a run", Bytes(6, 0), {0, 0, 6, 0, 0}},
        {"literals, run, literals",
         Text("ab       cd"),
         {2, 0, 'a', 'b', 7, 0, ' ', 2, 0, 'c', 'd'}},
        {"record ending in a run", Text("ab      "), {2, 0, 'a', 'b', 6, 0, ' '}},
        {"two runs in a row", Text("aaaaaabbbbbbb"), {0, 0, 6, 0, 'a', 0, 0, 7, 0, 'b'}},
        {"a short run stays literal",
         Text("aaaaabbbbbb"),
         {5, 0, 'a', 'a', 'a', 'a', 'a', 6, 0, 'b'}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Compress(c.record), c.compressed) << c.name;
    }
}

TEST(Compression, LongRunsAndLongRecords) {
    const Bytes spaces(1000, ' ');
    EXPECT_EQ(Compress(spaces), (Bytes{0, 0, 0xE8, 0x03, ' '}));
    const Bytes max_run(65535, 0);
    EXPECT_EQ(Compress(max_run), (Bytes{0, 0, 0xFF, 0xFF, 0}));
}

TEST(Compression, OutputBeyond65535BytesIsRefused) {
    // No runs: the compressed form is the record plus its literal count.
    Bytes record(65534);
    // The values cycle through 0 to 250, so neighbours differ and no run can form.
    for (std::size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<std::uint8_t>(i % 251);
    }
    Bytes out{1, 2, 3};
    // 65533 literals plus the 2-byte count make 65535, the largest output accepted; one byte more
    // is refused.
    EXPECT_EQ(CompressRecord(record.data(), 65533, out), status::Ok);
    EXPECT_EQ(out.size(), 65535u);
    // out still holds the previous result here, so finding it empty afterwards shows that a
    // refusal clears it.
    EXPECT_EQ(CompressRecord(record.data(), 65534, out), status::OutOfMemory);
    EXPECT_TRUE(out.empty());
}

TEST(Compression, RoundTrip) {
    std::mt19937 gen(42);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes record(gen() % 3000);
        // Bytes from a small alphabet in random stretches, so runs of every length occur.
        for (std::size_t i = 0; i < record.size();) {
            // Stretches of 1 to 12 fall on both sides of the six-byte threshold, and neighbours
            // that draw the same value merge into longer runs.
            const std::size_t stretch = 1 + gen() % 12;
            const auto b = static_cast<std::uint8_t>(gen() % 4);
            for (std::size_t j = 0; j < stretch && i < record.size(); ++j, ++i) {
                record[i] = b;
            }
        }
        const Bytes packed = Compress(record);
        // One byte larger than needed, so the length has to come from the data and not from the
        // destination's size.
        Bytes back(record.size() + 1, 0xEE);
        std::size_t length = 0;
        ASSERT_EQ(ExpandRecord(packed.data(), packed.size(), back.data(), back.size(), &length),
                  status::Ok);
        ASSERT_EQ(length, record.size());
        back.resize(length);
        ASSERT_EQ(back, record) << trial;
    }
}

TEST(Expansion, MalformedInputIsBadData) {
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"a single byte", {7}},
        {"a lone byte after a whole group", {1, 0, 'a', 3, 0, 'b', 9}},
        {"literal count beyond the rest", {5, 0, 'a', 'b', 'c', 'd'}},
        {"run header of one byte", {1, 0, 'a', 6}},
        {"run header of two bytes", {1, 0, 'a', 6, 0}},
        {"literal count of the second group beyond the rest", {0, 0, 6, 0, 'a', 2, 0, 'b'}},
    };
    for (const Case& c : cases) {
        Bytes dest(64);
        std::size_t length = 0;
        EXPECT_EQ(ExpandRecord(c.input.data(), c.input.size(), dest.data(), dest.size(), &length),
                  status::BadData)
            << c.name;
    }
}

TEST(Expansion, ShortDestinationGets22AndTheFullLength) {
    const Bytes record = Text("header  --------------------------tail");
    const Bytes packed = Compress(record);
    ASSERT_LT(packed.size(), record.size());
    // The cuts fall in the tail, two bytes into the dashes (the text before them has 8 bytes), and
    // before the first byte.
    for (std::size_t size : {record.size() - 1, std::size_t{10}, std::size_t{0}}) {
        Bytes dest(size + 4, 0xEE);
        std::size_t length = 0;
        EXPECT_EQ(ExpandRecord(packed.data(), packed.size(), dest.data(), size, &length),
                  status::BufferTooSmall)
            << size;
        EXPECT_EQ(length, record.size());
        EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + size, record.begin())) << size;
        EXPECT_EQ(dest[size], 0xEE) << "written past the destination, size " << size;
    }
    Bytes exact(record.size());
    std::size_t length = 0;
    EXPECT_EQ(ExpandRecord(packed.data(), packed.size(), exact.data(), exact.size(), &length),
              status::Ok);
    EXPECT_EQ(exact, record);
}

TEST(Expansion, EmptyInputAndLengthsBeyond16Bits) {
    std::size_t length = 99;
    EXPECT_EQ(ExpandRecord(nullptr, 0, nullptr, 0, &length), status::Ok);
    EXPECT_EQ(length, 0u);
    // Two full runs expand to more than 65535 bytes; the length still counts them.
    const Bytes packed{0, 0, 0xFF, 0xFF, 'a', 0, 0, 0xFF, 0xFF, 'b'};
    Bytes dest(100);
    EXPECT_EQ(ExpandRecord(packed.data(), packed.size(), dest.data(), dest.size(), &length),
              status::BufferTooSmall);
    EXPECT_EQ(length, 2u * 65535);
    EXPECT_EQ(dest[99], 'a');
}

} // namespace
