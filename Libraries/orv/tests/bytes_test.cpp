/*
 * Pins the byte order of the swapped 32-bit and the 24-bit fields byte by byte, since a round trip
 * alone would also pass with a wrong layout.
 */
#include "orv/format/bytes.h"

#include <gtest/gtest.h>

namespace {

using namespace orv::format;

TEST(Bytes, SwappedFieldStoresHighHalfFirst) {
    std::uint8_t b[4] = {};
    PutSwapped(b, 0x12345678u);
    const std::uint8_t expect[4] = {0x34, 0x12, 0x78, 0x56};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], expect[i]) << i;
    EXPECT_EQ(GetSwapped(b), 0x12345678u);
    EXPECT_EQ(GetU32(b), 0x56781234u); // the stored value read plainly is rotated by 16
    PutSwapped(b, kNone32);
    EXPECT_EQ(GetU32(b), kNone32);
}

TEST(Bytes, TwentyFourBitLink) {
    std::uint8_t b[3] = {};
    PutU24(b, 0xABCDEFu);
    // The top byte comes first, then the low 16 bits in little-endian order.
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[1], 0xEF);
    EXPECT_EQ(b[2], 0xCD);
    EXPECT_EQ(GetU24(b), 0xABCDEFu);
}

} // namespace
