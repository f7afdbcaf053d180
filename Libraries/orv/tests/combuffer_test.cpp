/*
 * Checks a message buffer that appends at its content end and reads from a separate cursor, both
 * over one block of storage. The writers are checked by the capacity and length they leave and by
 * the raw bytes, the readers by their result and the cursor position afterwards. Message and
 * Content carry bytes into and out of the buffer without touching the cursor, so a test can set
 * the cursor itself. The reader cases centre on failure: how far the cursor moves when a message
 * is too short or its declared length is wrong.
 */
#include "orv/wire/combuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using orv::Ccombuffer;
using Bytes = std::vector<std::uint8_t>;

// A message holding exactly these bytes: its storage ends where its content
// does, so a read past the content is seen by the address sanitizer.
Ccombuffer Message(const Bytes& bytes) {
    Ccombuffer b;
    b.WriteBytes(bytes.data(), bytes.size());
    return b;
}

// Copies from the start of storage up to Length(), whatever the read cursor says, and leaves out
// reserved bytes past the content.
Bytes Content(const Ccombuffer& b) {
    return Bytes(b.Data(), b.Data() + b.Length());
}

TEST(Cdbuffer, ReserveGrowsExactlyAndZeroFills) {
    Ccombuffer b;
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Capacity(), 0u);
    b.WriteU16(0xBEEF);
    EXPECT_EQ(b.Capacity(), 2u);
    b.Reserve(10);
    EXPECT_EQ(b.Capacity(), 10u);
    EXPECT_EQ(b.Length(), 2u);
    EXPECT_EQ(Content(b), (Bytes{0xEF, 0xBE}));
    for (std::uint32_t i = 2; i < 10; ++i)
        EXPECT_EQ(b.Data()[i], 0) << i;
    b.Reserve(4); // smaller: nothing happens
    EXPECT_EQ(b.Capacity(), 10u);
    // Clear drops the content but keeps the storage, so a buffer used again need not allocate
    // again.
    b.Clear();
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 10u);
    EXPECT_NE(b.Data(), nullptr);
}

// Growth of the writers: each other writer reserves exactly what it appends;
// the single-byte writer grows a full buffer by 64.
TEST(Ccombuffer, GrowthRules) {
    // The string case adds 4 length bytes, 2 letters and a NUL: 8 + 7 = 15. The byte case goes
    // from 8 to 8 + 64 = 72 and uses just one of the new bytes.
    struct Case {
        const char* what;
        std::uint32_t capacity, length;
        void (*write)(Ccombuffer&);
        std::uint32_t capacityAfter, lengthAfter;
    } const cases[] = {
        {"byte into full buffer", 8, 8, [](Ccombuffer& b) { b.WriteU8(1); }, 72, 9},
        {"byte with room", 8, 4, [](Ccombuffer& b) { b.WriteU8(1); }, 8, 5},
        {"byte into empty buffer", 0, 0, [](Ccombuffer& b) { b.WriteU8(1); }, 64, 1},
        {"u16 into full buffer", 8, 8, [](Ccombuffer& b) { b.WriteU16(1); }, 10, 10},
        {"u32 across the end", 8, 6, [](Ccombuffer& b) { b.WriteU32(1); }, 10, 10},
        {"u32 with room", 8, 4, [](Ccombuffer& b) { b.WriteU32(1); }, 8, 8},
        {"string", 8, 8, [](Ccombuffer& b) { b.WriteString("ab"); }, 15, 15},
    };
    for (const Case& c : cases) {
        Ccombuffer b;
        // Capacity comes first, so that the length set next lies within storage; SetLength claims
        // bytes without writing them.
        b.Reserve(c.capacity);
        b.SetLength(c.length);
        c.write(b);
        EXPECT_EQ(b.Capacity(), c.capacityAfter) << c.what;
        EXPECT_EQ(b.Length(), c.lengthAfter) << c.what;
    }
}

TEST(Ccombuffer, NumbersAreLittleEndian) {
    Ccombuffer b;
    b.WriteU8(0x01);
    b.WriteU16(0x0302);
    b.WriteU32(0x07060504);
    b.WriteU64(0x0F0E0D0C0B0A0908ull);
    // Each byte equals its position plus one, so a swapped or misplaced byte shows at once; the
    // widths add up to 1 + 2 + 4 + 8 = 15.
    EXPECT_EQ(Content(b), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    EXPECT_TRUE(b.ReadU8(u8) && b.ReadU16(u16) && b.ReadU32(u32) && b.ReadU64(u64));
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0302);
    EXPECT_EQ(u32, 0x07060504u);
    EXPECT_EQ(u64, 0x0F0E0D0C0B0A0908ull);
    EXPECT_EQ(b.Remaining(), 0u);
}

// A number that is not fully present leaves its target and the cursor alone,
// for every width and every shortfall.
TEST(Ccombuffer, ShortNumberReadsChangeNothing) {
    for (std::uint32_t need : {1u, 2u, 4u, 8u}) {
        for (std::uint32_t have = 0; have < need; ++have) {
            // One byte is put in front and skipped, so a failed read that reset the cursor to 0
            // would be noticed too.
            Ccombuffer b = Message(Bytes(1 + have, 0xAA));
            b.SetReadOffset(1);
            std::uint64_t target = 0x1234;
            bool read = true;
            switch (need) {
            case 1: {
                std::uint8_t t = 0x12;
                read = b.ReadU8(t);
                EXPECT_EQ(t, 0x12);
                break;
            }
            case 2: {
                std::uint16_t t = 0x1234;
                read = b.ReadU16(t);
                EXPECT_EQ(t, 0x1234);
                break;
            }
            case 4: {
                std::uint32_t t = 0x1234;
                read = b.ReadU32(t);
                EXPECT_EQ(t, 0x1234u);
                break;
            }
            default:
                read = b.ReadU64(target);
                EXPECT_EQ(target, 0x1234u);
            }
            EXPECT_FALSE(read) << need << " " << have;
            EXPECT_EQ(b.ReadOffset(), 1u) << need << " " << have;
        }
    }
}

// The stored length counts the NUL, so an empty string has length 1; a length of 0 is malformed,
// as the StringReader cases show.
TEST(Ccombuffer, EmptyStringIsLengthOneAndNul) {
    Ccombuffer b;
    b.WriteString("");
    EXPECT_EQ(Content(b), (Bytes{1, 0, 0, 0, 0}));
    const char* text = b.ReadString();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(b.Remaining(), 0u);
}

TEST(Ccombuffer, StringReader) {
    // Once the 4 length bytes are read they stay consumed even if the text is refused, hence
    // offset 4. Only an incomplete length leaves the cursor at 0. For the huge length, 4 +
    // 0xFFFFFFFF wraps to 3 in 32 bits, so the length has to be compared with what remains, not
    // added to the offset.
    struct Case {
        const char* what;
        Bytes message;
        const char* text; // null: no string
        std::uint32_t offsetAfter;
    } const cases[] = {
        {"text", {4, 0, 0, 0, 'a', 'b', 'c', 0, 9}, "abc", 8},
        {"length missing", {4, 0, 0}, nullptr, 0},
        {"length zero", {0, 0, 0, 0, 'a', 0}, nullptr, 4},
        {"text past the end", {5, 0, 0, 0, 'a', 'b', 0}, nullptr, 4},
        {"not terminated", {3, 0, 0, 0, 'a', 'b', 'c'}, nullptr, 4},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0}, nullptr, 4},
    };
    for (const Case& c : cases) {
        Ccombuffer b = Message(c.message);
        const char* text = b.ReadString();
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr) << c.what;
        else
            EXPECT_STREQ(text, c.text) << c.what;
        EXPECT_EQ(b.ReadOffset(), c.offsetAfter) << c.what;
    }
}

// A record of declared length n taken into a smaller buffer: the copy is cut to
// the room, the message is consumed past the whole record, never past its end.
TEST(Ccombuffer, ReadBytesCapsCopyAndConsumesDeclaredLength) {
    struct Case {
        std::uint32_t messageSize, room, declared, copied, offsetAfter;
    } const cases[] = {
        {200, 10, 100, 10, 100},   {50, 10, 100, 10, 50}, {5, 10, 100, 5, 5},
        {200, 300, 100, 100, 100}, {0, 10, 100, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes message(c.messageSize);
        for (std::uint32_t i = 0; i < c.messageSize; ++i)
            message[i] = static_cast<std::uint8_t>(i);
        Ccombuffer b = Message(message);
        // The spare byte keeps room[c.copied] in range when the copy fills the room. The message
        // values end at 199, so 0xEE (238) cannot come from the message.
        Bytes room(c.room + 1, 0xEE);
        EXPECT_EQ(b.ReadBytes(room.data(), c.room, c.declared), c.copied);
        EXPECT_EQ(b.ReadOffset(), c.offsetAfter);
        for (std::uint32_t i = 0; i < c.copied; ++i)
            EXPECT_EQ(room[i], i);
        EXPECT_EQ(room[c.copied], 0xEE); // nothing beyond the copy
    }
}

TEST(Ccombuffer, SetReadOffsetStaysInsideContent) {
    Ccombuffer b = Message({1, 2, 3});
    b.SetReadOffset(10);
    EXPECT_EQ(b.ReadOffset(), 3u);
    // The cursor was at 3 and the content is now 1 long; a plain unsigned 1 - 3 would give a huge
    // remainder and let the read through.
    b.SetLength(1); // shrinking the content below the cursor
    EXPECT_EQ(b.Remaining(), 0u);
    std::uint8_t v = 0;
    EXPECT_FALSE(b.ReadU8(v));
}

} // namespace
