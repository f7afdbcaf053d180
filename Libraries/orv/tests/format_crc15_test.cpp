#include "orv/format/crc15.h"
#include "orv/format/page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace orv::format;

// Straightforward bit-at-a-time form of the page CRC: a 15-bit register starts
// at 0x7FFF, the page's bits from its last byte down to offset 4 (each byte's
// high bit first) are shifted in at the low end, and the bit falling out of
// the top folds the polynomial 0x4599 back in.
std::uint16_t BitwiseCrc15(const std::vector<std::uint8_t>& page) {
    unsigned r = 0x7FFF;
    for (std::size_t i = page.size(); i > 4; --i) {
        const std::uint8_t b = page[i - 1];
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned top = (r >> 14) & 1;
            r = ((r << 1) | ((b >> bit) & 1)) & 0x7FFF;
            if (top) {
                r ^= 0x4599;
            }
        }
    }
    return static_cast<std::uint16_t>(r ^ 0x7FFF);
}

std::vector<std::uint8_t> RandomPage(std::uint16_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> page(size);
    for (auto& b : page) {
        b = static_cast<std::uint8_t>(gen());
    }
    return page;
}

TEST(Crc15, TableIsTheMsbFirstTableOfThePolynomial) {
    const Crc15Table& t = GetCrc15Table();
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 0x4599); // i = 1 reaches bit 14 after 7 shifts, the 8th folds it in
    EXPECT_EQ(t[2], (0x4599 << 1 ^ 0x4599) & 0x7FFF);
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_LE(t[i], 0x7FFF) << i;
    }
}

TEST(Crc15, AgreesWithBitwiseComputation) {
    for (std::uint16_t size : kPageSizes) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            const auto page = RandomPage(size, seed * 1000 + size);
            EXPECT_EQ(Crc15(page.data(), size), BitwiseCrc15(page)) << size << " seed " << seed;
        }
        std::vector<std::uint8_t> ones(size, 0xFF);
        EXPECT_EQ(Crc15(ones.data(), size), BitwiseCrc15(ones)) << size;
    }
}

// The faster forms (64 bytes a step by carry-less multiplication, in 128-bit
// or 512-bit registers, where the processor has it; sixteen bytes a step
// through tables) against the byte-at-a-time one: random pages of every page
// size, and every length around the steps' boundaries (the bytes that do not
// fill a step are taken in smaller steps). Forms this processor lacks are
// named in the output and left out; Crc15 is whichever is fastest here.
TEST(Crc15, FasterFormsAgreeWithTheByteForm) {
    struct Form {
        const char* name;
        Crc15Form form;
    };
    const Form kForms[] = {{"sliced", Crc15Form::Sliced},
                           {"carry-less", Crc15Form::CarryLess},
                           {"wide carry-less", Crc15Form::WideCarryLess}};
    for (const Form& f : kForms) {
        if (!Crc15FormAvailable(f.form)) {
            std::printf("this processor lacks the %s form\n", f.name);
            continue;
        }
        for (std::uint16_t size : kPageSizes) {
            for (unsigned seed = 1; seed <= 20; ++seed) {
                const auto page = RandomPage(size, seed * 7919 + size);
                const std::uint16_t bytewise = Crc15Bytewise(page.data(), size);
                ASSERT_EQ(Crc15InForm(f.form, page.data(), size), bytewise)
                    << f.name << " " << size << " seed " << seed;
            }
        }
        const auto bytes = RandomPage(300, 11);
        for (std::size_t length = 4; length <= bytes.size(); ++length) {
            const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + length);
            EXPECT_EQ(Crc15InForm(f.form, head.data(), length), BitwiseCrc15(head))
                << f.name << " " << length;
        }
    }
    // Crc15 itself, and the byte form against the bitwise one.
    const auto bytes = RandomPage(300, 11);
    for (std::size_t length = 4; length <= bytes.size(); ++length) {
        const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + length);
        const std::uint16_t bitwise = BitwiseCrc15(head);
        EXPECT_EQ(Crc15(head.data(), length), bitwise) << length;
        EXPECT_EQ(Crc15Bytewise(head.data(), length), bitwise) << length;
    }
    // Every form is always callable: one the processor lacks gives the same
    // value through the tables.
    const auto page = RandomPage(4096, 5);
    for (const Form& f : kForms)
        EXPECT_EQ(Crc15InForm(f.form, page.data(), page.size()),
                  Crc15Bytewise(page.data(), page.size()))
            << f.name;
}

TEST(Crc15, GoldenValues) {
    // Worked out once with the bitwise form; they pin the byte order, the
    // starting register and the final inversion.
    std::vector<std::uint8_t> data_page(512, 0);
    data_page[5] = 0x80; // empty data page of 512 bytes, stamp 0x8000
    EXPECT_EQ(Crc15(data_page.data(), 512), 0x4599);
    std::vector<std::uint8_t> empty_2560(2560, 0);
    empty_2560[5] = 0x80;
    EXPECT_EQ(Crc15(empty_2560.data(), 2560), 0x0001);
    std::vector<std::uint8_t> zeros(4096, 0);
    EXPECT_EQ(Crc15(zeros.data(), 4096), 0x7323);
}

TEST(Crc15, BytesBeforeTheStampDoNotCount) {
    auto page = RandomPage(1024, 7);
    const std::uint16_t crc = Crc15(page.data(), page.size());
    page[0] ^= 0xFF;
    page[3] ^= 0x01;
    EXPECT_EQ(Crc15(page.data(), page.size()), crc);
}

// A page that is all zero from offset 4 has CRC 0 only with 512-byte pages;
// for every other size such a page does not pass as stamped.
TEST(Crc15, ZeroPageChecksOnlyAt512Bytes) {
    for (std::uint16_t size : kPageSizes) {
        std::vector<std::uint8_t> page(size, 0);
        EXPECT_EQ(Crc15(page.data(), size), BitwiseCrc15(page)) << size;
        EXPECT_EQ(CheckCrc15(page.data(), size), size == 512) << size;
        StampCrc15(page.data(), size);
        EXPECT_TRUE(CheckCrc15(page.data(), size)) << size;
    }
}

TEST(Crc15, StampedPageChecksAndEveryBitFlipIsDetected) {
    for (std::uint16_t size : kPageSizes) {
        for (bool data_page : {false, true}) {
            auto page = RandomPage(size, size + (data_page ? 1 : 0));
            PutStamp(page.data(), data_page ? 0x8123 : 0x0123);
            StampCrc15(page.data(), size);
            EXPECT_EQ(GetStamp(page.data()) & kStampDataPage, data_page ? kStampDataPage : 0);
            EXPECT_EQ(GetStamp(page.data()) & kStampValueMask, [&] {
                auto copy = page;
                PutStamp(copy.data(), GetStamp(copy.data()) & kStampDataPage);
                return BitwiseCrc15(copy);
            }());
            ASSERT_TRUE(CheckCrc15(page.data(), size)) << size;
            // Every bit near both ends of the page and of every 37th byte between.
            for (std::size_t byte = 4; byte < size; ++byte) {
                if (byte >= 68 && byte + 64 < size && byte % 37 != 0) {
                    continue;
                }
                for (int bit = 0; bit < 8; ++bit) {
                    page[byte] ^= static_cast<std::uint8_t>(1u << bit);
                    EXPECT_FALSE(CheckCrc15(page.data(), size))
                        << "size " << size << " byte " << byte << " bit " << bit;
                    page[byte] ^= static_cast<std::uint8_t>(1u << bit);
                }
            }
        }
    }
}

TEST(Crc15, TableIsBuiltOnceAcrossThreads) {
    std::vector<const Crc15Table*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            InitCrc15();
            seen[i] = &GetCrc15Table();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto* t : seen) {
        EXPECT_EQ(t, seen[0]);
    }
}

TEST(FlushSequence, SkipsTheValueAllOnes) {
    EXPECT_EQ(NextFlushSequence(0), 1);
    EXPECT_EQ(NextFlushSequence(0x1234), 0x1235);
    EXPECT_EQ(NextFlushSequence(0x7FFD), 0x7FFE);
    EXPECT_EQ(NextFlushSequence(0x7FFE), 0);
    EXPECT_EQ(NextFlushSequence(0x7FFF), 0); // a stamp that held a CRC of 0x7FFF
    for (unsigned s = 0; s < 0x8000; ++s) {
        ASSERT_NE(NextFlushSequence(static_cast<std::uint16_t>(s)), 0x7FFF) << s;
    }
}

TEST(FlushSequence, StampKeepsTheDataPageBit) {
    std::uint8_t page[8] = {};
    PutStamp(page, 0x8000 | 0x1111);
    StampSequence(page, 0x0042);
    EXPECT_EQ(GetStamp(page), 0x8042);
    PutStamp(page, 0x7777);
    StampSequence(page, 0x0042);
    EXPECT_EQ(GetStamp(page), 0x0042);
}

} // namespace
