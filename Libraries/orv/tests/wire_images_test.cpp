/*
 * Pins down the byte layout that Ccombuffer writes and reads for positions, key descriptors and
 * file definitions, and what it does when a count or length in the message does not fit. A typical
 * test writes a value, compares the bytes or pokes a bad count into them, then reads it back from
 * the same buffer, whose read offset moves on with each read. Many tests put a marker word after
 * the value: reading it back intact proves that the reader consumed exactly the declared size. The
 * last group cuts complete replies at each possible length and requires that the read offset stays
 * within what is left.
 */
#include "orv/format/bytes.h"
#include "orv/wire/combuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

// Builds a received message holding just the first n bytes. The prefix tests rely on the storage
// being no larger than that, so a read past the end leaves the allocation instead of landing in
// spare room.
Ccombuffer Message(const std::uint8_t* bytes, std::size_t n) {
    Ccombuffer b;
    b.WriteBytes(bytes, n);
    return b;
}
Bytes Content(const Ccombuffer& b) {
    return Bytes(b.Data(), b.Data() + b.Length());
}

// The addresses are distinct repeated-byte patterns, so fields written in the wrong order show up
// at once in an image comparison. SetKey is expected to accept a key of any length used here,
// including the 300 bytes of the cutting test.
PositionRecord Position(std::uint16_t keyNumber, const Bytes& key) {
    PositionRecord p;
    p.pos.keyNumber = keyNumber;
    EXPECT_EQ(p.pos.SetKey(key.data(), static_cast<std::uint16_t>(key.size())), status::Ok);
    p.previous = 0x11111111;
    p.current = 0x22222222;
    p.next = kNoAddress;
    return p;
}

// Builds a descriptor whose fields follow from its arguments: number 1 gives firstSegment 2, and
// segment i lies at 10 * i with length i + 1. Two calls with the same arguments can therefore
// stand for expected and actual.
CKeyAdmin Key(std::uint16_t number, std::uint16_t segments) {
    CKeyAdmin k;
    k.keyNumber = number;
    k.firstSegment = static_cast<std::uint16_t>(number * 2);
    k.duplicateIndex = kNoDuplicateIndex;
    k.duplicates = 0;
    k.modifiable = 1;
    k.entrySize = 18;
    k.keyLength = 10;
    k.entriesPerPage = 56;
    k.keyFlags = kSegModifiable;
    k.segmentCount = segments;
    // The second bound keeps the writes inside the fixed tables if a caller asks for more segments
    // than they hold; segmentCount itself is stored as given.
    for (std::uint16_t i = 0; i < segments && i < kMaxKeySegments; ++i) {
        k.segmentPosition[i] = static_cast<std::uint16_t>(10 * i);
        k.segmentLength[i] = static_cast<std::uint16_t>(i + 1);
    }
    return k;
}

// Compares segments only up to the count, because slots past it carry no meaning. The count uses
// ASSERT so that the loop does not run on a mismatch; that leaves this helper only, and the
// calling test goes on.
void ExpectSameKey(const CKeyAdmin& a, const CKeyAdmin& b) {
    EXPECT_EQ(a.keyNumber, b.keyNumber);
    EXPECT_EQ(a.firstSegment, b.firstSegment);
    EXPECT_EQ(a.duplicateIndex, b.duplicateIndex);
    EXPECT_EQ(a.duplicates, b.duplicates);
    EXPECT_EQ(a.modifiable, b.modifiable);
    EXPECT_EQ(a.entrySize, b.entrySize);
    EXPECT_EQ(a.keyLength, b.keyLength);
    EXPECT_EQ(a.entriesPerPage, b.entriesPerPage);
    EXPECT_EQ(a.keyFlags, b.keyFlags);
    ASSERT_EQ(a.segmentCount, b.segmentCount);
    for (std::uint16_t i = 0; i < a.segmentCount; ++i) {
        EXPECT_EQ(a.segmentPosition[i], b.segmentPosition[i]);
        EXPECT_EQ(a.segmentLength[i], b.segmentLength[i]);
    }
}

// Three keys; the second has two segments.
FileDefinition ThreeKeys() {
    FileDefinition def;
    def.recordLength = 120;
    def.pageSize = 1024;
    def.keyCount = 3;
    def.recordCount = 0x00010002;
    def.flags = 0x8000;
    def.pageCount = 0x00030004;
    // The first key owns entry 0, the second entries 1 and 2 because kSegMore on entry 1 continues
    // it, and the third entry 3. Three keys thus need four entries, which is why the tests must
    // not take keyCount for the entry count.
    def.segments = {{0, 4, 0, 7},
                    {4, 2, kSegMore | kSegDuplicates, 9},
                    {8, 6, kSegDuplicates, 0},
                    {20, 8, kSegModifiable, 3}};
    return def;
}

// The image is key number, three u32 addresses, a u16 key length at offset 14 and the key bytes
// from offset 16, with no terminator or padding.
TEST(WirePosition, ImageAndRoundTrip) {
    Ccombuffer b;
    b.WritePosition(Position(2, {'k', 'e', 'y'}));
    EXPECT_EQ(Content(b), (Bytes{2, 0, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0xFF, 0xFF,
                                 0xFF, 0xFF, 3, 0, 'k', 'e', 'y'}));
    PositionRecord back;
    EXPECT_TRUE(b.ReadPosition(back));
    EXPECT_EQ(back.pos.keyNumber, 2);
    EXPECT_EQ(back.previous, 0x11111111u);
    EXPECT_EQ(back.current, 0x22222222u);
    EXPECT_EQ(back.next, kNoAddress);
    EXPECT_EQ(Bytes(back.pos.Key(), back.pos.Key() + back.pos.KeyLength()), (Bytes{'k', 'e', 'y'}));
}

// A 300-byte key goes out as 256 bytes, and the length field says 256 too. If it still said 300, a
// reader would skip 44 bytes of whatever follows.
TEST(WirePosition, WriterCutsKeyTo256) {
    Ccombuffer b;
    b.WritePosition(Position(0, Bytes(300, 'x')));
    EXPECT_EQ(b.Length(), 16u + 256u);
    EXPECT_EQ(format::GetU16(b.Data() + 14), 256);
}

// A declared key length of 300: the key keeps 256 bytes and the next field is
// read 300 bytes after the key's start.
TEST(WirePosition, ReaderTakes256AndSkipsDeclaredLength) {
    Ccombuffer b;
    b.WriteU16(1);
    b.WriteU32(1);
    b.WriteU32(2);
    b.WriteU32(3);
    b.WriteU16(300);
    // Each byte holds its own index modulo 256, so byte 255 of the stored key must be 255, which
    // shows that the front of the key was kept.
    for (int i = 0; i < 300; ++i)
        b.WriteU8(static_cast<std::uint8_t>(i));
    b.WriteU16(0xCAFE);
    PositionRecord p;
    EXPECT_TRUE(b.ReadPosition(p));
    ASSERT_EQ(p.pos.KeyLength(), 256);
    EXPECT_EQ(p.pos.Key()[255], 255);
    std::uint16_t after = 0;
    EXPECT_TRUE(b.ReadU16(after));
    EXPECT_EQ(after, 0xCAFE);
}

// The full image is 16 + 20 = 36 bytes; cutting 5 leaves 15 key bytes. The reader reports failure,
// yet keeps those 15 and uses up the message, so callers must look at the result and not at the
// key length.
TEST(WirePosition, KeyCutByEndOfMessage) {
    Ccombuffer b;
    b.WritePosition(Position(1, Bytes(20, 'z')));
    b.SetLength(b.Length() - 5);
    PositionRecord p;
    EXPECT_FALSE(b.ReadPosition(p));
    EXPECT_EQ(p.pos.KeyLength(), 15);
    EXPECT_EQ(b.Remaining(), 0u);
}

// Ten u16 fields fill the first 20 bytes, with the segment count last at offset 18; position and
// length pairs follow. Two segments make 28 bytes in all.
TEST(WireKeyDescriptor, FieldOrderPutsEntriesPerPageAfterKeyLength) {
    Ccombuffer b;
    b.WriteKeyDescriptor(Key(1, 2));
    EXPECT_EQ(Content(b), (Bytes{1,  0, 2, 0, 0xFF, 0xFF, 0, 0, 1, 0, 18, 0, 10, 0,
                                 56, 0, 2, 0, 2,    0,    0, 0, 1, 0, 10, 0, 2,  0}));
    CKeyAdmin back;
    EXPECT_TRUE(b.ReadKeyDescriptor(back));
    ExpectSameKey(back, Key(1, 2));
}

// A descriptor that declares 30 segments: 24 are stored, the other 6 are read over.
TEST(WireKeyDescriptor, KeepsAtMost24Segments) {
    Ccombuffer b;
    CKeyAdmin key = Key(0, 24);
    b.WriteKeyDescriptor(key);
    // Raises the count in place from 24 to 30; the six filler pairs below supply the extra
    // segments it now promises.
    format::PutU16(b.Data() + 18, 30);
    for (int i = 0; i < 6; ++i) {
        b.WriteU16(0xDEAD);
        b.WriteU16(0xBEEF);
    }
    b.WriteU16(0x4242);
    CKeyAdmin back;
    EXPECT_TRUE(b.ReadKeyDescriptor(back));
    EXPECT_EQ(back.segmentCount, 24);
    // Position 230 is 10 * 23, the last segment that fits, so the filler pairs have not
    // overwritten the table.
    EXPECT_EQ(back.segmentPosition[23], 230);
    std::uint16_t after = 0;
    EXPECT_TRUE(b.ReadU16(after));
    EXPECT_EQ(after, 0x4242);

    // Declared segments beyond the end of the message: the reader stops there.
    Ccombuffer cut;
    cut.WriteKeyDescriptor(Key(0, 0));
    // The message ends right after this count, so none of the 65535 declared segments is present.
    // The reader fails with its count still limited to 24, which keeps a later walk over the
    // segments inside the table.
    format::PutU16(cut.Data() + 18, 0xFFFF);
    CKeyAdmin partial;
    EXPECT_FALSE(cut.ReadKeyDescriptor(partial));
    EXPECT_EQ(partial.segmentCount, 24);
    EXPECT_EQ(cut.Remaining(), 0u);
}

// The count is clamped on the way out as well: 20 bytes of fixed fields and 24 pairs of 4 bytes
// give 116, and the count field says 24 rather than 40.
TEST(WireKeyDescriptor, WriterSendsAtMost24Segments) {
    CKeyAdmin key = Key(0, 24);
    key.segmentCount = 40; // more than the table can hold
    Ccombuffer b;
    b.WriteKeyDescriptor(key);
    EXPECT_EQ(b.Length(), 20u + 24u * 4u);
    EXPECT_EQ(format::GetU16(b.Data() + 18), 24);
}

// On the wire a u16 entry count sits between the 16-byte header and the entries, so entries start
// at 18. The in-memory image has no such count and its entries start at 16. Four entries give 16 +
// 2 + 64 = 82 bytes.
TEST(WireFileDefinition, ThreeKeysWriteFourEntries) {
    Ccombuffer b;
    b.WriteFileDefinition(ThreeKeys());
    ASSERT_EQ(b.Length(), 16u + 2u + 4u * 16u);
    EXPECT_EQ(format::GetU16(b.Data() + 16), 4);
    // The counts and the entry word travel as stored: halves swapped.
    EXPECT_EQ(format::GetSwapped(b.Data() + 6), 0x00010002u);
    EXPECT_EQ(format::GetSwapped(b.Data() + 12), 0x00030004u);
    EXPECT_EQ(format::GetSwapped(b.Data() + 18 + 6), 7u);

    std::array<std::uint8_t, kFileDefinitionImageSize> image{};
    EXPECT_TRUE(b.ReadFileDefinition(image.data(), image.size()));
    EXPECT_EQ(b.Remaining(), 0u);
    const FileDefinition back = DecodeFileDefinition(image.data(), image.size());
    EXPECT_EQ(back.keyCount, 3);
    EXPECT_EQ(back.recordCount, 0x00010002u);
    EXPECT_EQ(back.pageCount, 0x00030004u);
    ASSERT_EQ(back.segments.size(), 4u);
    EXPECT_EQ(back.segments[3].position, 20);
    EXPECT_EQ(back.segments[0].word, 7u);
}

// Entries are sent only for the declared keys. The four segments are still in the definition, but
// a key count of 0 leaves just the header and a zero count.
TEST(WireFileDefinition, NoKeysWriteNoEntries) {
    FileDefinition def = ThreeKeys();
    def.keyCount = 0;
    Ccombuffer b;
    b.WriteFileDefinition(def);
    EXPECT_EQ(b.Length(), 18u);
    EXPECT_EQ(format::GetU16(b.Data() + 16), 0);
}

// Keys that never end within the entries: the walk stops at the last entry.
TEST(WireFileDefinition, WriterNeverWalksPastTheImage) {
    FileDefinition def;
    def.keyCount = 5;
    def.segments.assign(3, SegmentEntry{0, 1, kSegMore, 0});
    Ccombuffer b;
    b.WriteFileDefinition(def);
    EXPECT_EQ(format::GetU16(b.Data() + 16), 3);

    std::array<std::uint8_t, kFileDefinitionImageSize> image{};
    format::PutU16(image.data() + 4, 100); // 100 keys, every entry continues its key
    // Sets the flags word, at offset 4 of each 16-byte entry, so that no entry ends its key and
    // only the image size can stop the walk.
    for (std::size_t i = 0; i < kMaxDefinitionEntries; ++i)
        format::PutU16(image.data() + 16 + 16 * i + 4, kSegMore);
    Ccombuffer full;
    full.WriteFileDefinition(image.data(), image.size());
    EXPECT_EQ(format::GetU16(full.Data() + 16), 24);
    Ccombuffer shortImage;
    // These 56 bytes hold the header, two whole entries and half of a third. The half entry is not
    // sent.
    shortImage.WriteFileDefinition(image.data(), 16 + 16 * 2 + 8);
    EXPECT_EQ(format::GetU16(shortImage.Data() + 16), 2);
}

// A reply with 30 entries read into a 400-byte buffer keeps the first 24 and
// consumes all 30.
TEST(WireFileDefinition, ThirtyEntriesIntoFourHundredBytes) {
    Ccombuffer b;
    for (int i = 0; i < 16; ++i)
        b.WriteU8(static_cast<std::uint8_t>(i));
    b.WriteU16(30);
    for (int e = 0; e < 30; ++e)
        for (int i = 0; i < 16; ++i)
            b.WriteU8(static_cast<std::uint8_t>(e));
    b.WriteU16(0x7777);
    std::array<std::uint8_t, kFileDefinitionImageSize + 16> image{};
    image.fill(0xEE);
    // The array is 16 bytes longer than the capacity passed here; that tail keeps its 0xEE filling
    // only if the reader respects the capacity.
    EXPECT_TRUE(b.ReadFileDefinition(image.data(), kFileDefinitionImageSize));
    EXPECT_EQ(image[15], 15);
    EXPECT_EQ(image[16], 0);
    EXPECT_EQ(image[16 + 23 * 16], 23);
    EXPECT_EQ(image[kFileDefinitionImageSize], 0xEE); // nothing past the capacity
    std::uint16_t after = 0;
    EXPECT_TRUE(b.ReadU16(after));
    EXPECT_EQ(after, 0x7777);
}

// Separates two kinds of shortage. A message that ends early makes the read fail and leaves the
// offset before the piece that was cut, since header and entries are taken whole or not at all. A
// small destination is no failure: surplus entries are dropped but still consumed.
TEST(WireFileDefinition, ReaderCases) {
    Ccombuffer full;
    full.WriteFileDefinition(ThreeKeys());
    const Bytes whole = Content(full);
    struct Case {
        const char* what;
        std::size_t messageSize, capacity;
        bool complete;
        std::size_t entriesCopied;
        std::uint32_t offsetAfter;
    } const cases[] = {
        {"whole", whole.size(), 400, true, 4, static_cast<std::uint32_t>(whole.size())},
        {"header only, count missing", 16, 400, false, 0, 16},
        {"header cut", 15, 400, false, 0, 0},
        {"entry cut", 16 + 2 + 16 + 8, 400, false, 1, 16 + 2 + 16},
        {"room for two entries", whole.size(), 16 + 2 * 16 + 15, true, 2,
         static_cast<std::uint32_t>(whole.size())},
    };
    for (const Case& c : cases) {
        Ccombuffer b = Message(whole.data(), c.messageSize);
        // One guard byte follows the capacity, and the 0xEE filling marks what was never written.
        Bytes image(c.capacity + 1, 0xEE);
        EXPECT_EQ(b.ReadFileDefinition(image.data(), c.capacity), c.complete) << c.what;
        EXPECT_EQ(b.ReadOffset(), c.offsetAfter) << c.what;
        for (std::size_t e = 0; e < 4; ++e) {
            const std::size_t at = 16 + 16 * e;
            // Byte 1 of an entry is the high byte of its position, which is 0 for the positions 0,
            // 4, 8 and 20 used here. A remaining 0xEE therefore means that the entry was not
            // copied.
            const bool copied = at + 16 <= image.size() && image[at + 1] != 0xEE;
            EXPECT_EQ(copied, e < c.entriesCopied) << c.what << " entry " << e;
        }
        EXPECT_EQ(image[c.capacity], 0xEE) << c.what;
    }
}

// --- Every prefix of a valid reply parses without reading past it.

// FileOpen reply: u32 status, u16 file handle, flags, record length and key
// count, then one key descriptor per key.
Bytes FileOpenReply() {
    // The fixed part takes 12 bytes and the descriptors 24, 32 and 28, so the reply is 96 bytes
    // long. Differing segment counts place the cuts at different points of a descriptor.
    Ccombuffer b;
    b.WriteU32(0);
    b.WriteU16(3);
    b.WriteU16(0x8000);
    b.WriteU16(120);
    b.WriteU16(3);
    b.WriteKeyDescriptor(Key(0, 1));
    b.WriteKeyDescriptor(Key(1, 3));
    b.WriteKeyDescriptor(Key(2, 2));
    return Content(b);
}

// The status starts at 99 so that the 0 expected from a whole reply must have come from the
// message.
struct OpenReply {
    std::uint32_t status = 99;
    std::uint16_t handle = 0, flags = 0, recordLength = 0, keyCount = 0;
    std::vector<CKeyAdmin> keys;
};

// Parses as a client would; the reader state must stay inside the message.
OpenReply ParseOpenReply(Ccombuffer& b) {
    OpenReply r;
    b.ReadU32(r.status);
    b.ReadU16(r.handle);
    b.ReadU16(r.flags);
    b.ReadU16(r.recordLength);
    b.ReadU16(r.keyCount);
    for (std::uint16_t k = 0; k < r.keyCount; ++k) {
        CKeyAdmin key;
        const bool complete = b.ReadKeyDescriptor(key);
        EXPECT_LE(b.ReadOffset(), b.Length());
        // An incomplete descriptor is not stored, so keys may hold fewer entries than keyCount.
        // Stopping here also keeps a cut message from being tried once more for each declared key.
        if (!complete)
            break;
        r.keys.push_back(key);
    }
    return r;
}

TEST(WirePrefixes, FileOpenReplyEveryPrefix) {
    const Bytes whole = FileOpenReply();
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        Ccombuffer b = Message(whole.data(), n);
        ASSERT_EQ(b.Capacity(), n); // the storage ends where the prefix ends
        const OpenReply r = ParseOpenReply(b);
        EXPECT_LE(b.ReadOffset(), n);
        if (n == whole.size()) {
            EXPECT_EQ(b.Remaining(), 0u);
            EXPECT_EQ(r.status, 0u);
            EXPECT_EQ(r.handle, 3);
            EXPECT_EQ(r.recordLength, 120);
            ASSERT_EQ(r.keys.size(), 3u);
            ExpectSameKey(r.keys[1], Key(1, 3));
        } else {
            // The third descriptor ends at the last byte of the reply, so losing even one byte
            // must cost a key.
            EXPECT_LT(r.keys.size(), 3u) << n;
        }
    }
}

// RecordRead reply: u32 status, u16 record length, position, u32 locked
// record, record bytes.
TEST(WirePrefixes, RecordReadReplyEveryPrefix) {
    Ccombuffer full;
    full.WriteU32(0);
    full.WriteU16(6);
    full.WritePosition(Position(1, {'a', 'b', 'c', 'd'}));
    full.WriteU32(kNoAddress);
    full.WriteBytes("record", 6);
    const Bytes whole = Content(full);
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        Ccombuffer b = Message(whole.data(), n);
        std::uint32_t status = 99, locked = 0;
        std::uint16_t length = 0;
        PositionRecord p;
        std::array<char, 6> record{};
        b.ReadU32(status);
        b.ReadU16(length);
        const bool position = b.ReadPosition(p);
        b.ReadU32(locked);
        // The length comes from the message while the 6 is the size of the array, so a wrong
        // length cannot make the copy outgrow it. The result is the number of bytes obtained.
        const std::uint32_t got = b.ReadBytes(record.data(), 6, length);
        EXPECT_LE(b.ReadOffset(), n);
        if (n == whole.size()) {
            EXPECT_TRUE(position);
            EXPECT_EQ(got, 6u);
            EXPECT_EQ(std::string(record.data(), 6), "record");
            EXPECT_EQ(p.pos.KeyLength(), 4);
        }
    }
}

// FileStat reply: u32 status and a file definition.
TEST(WirePrefixes, FileStatReplyEveryPrefix) {
    Ccombuffer full;
    full.WriteU32(0);
    full.WriteFileDefinition(ThreeKeys());
    const Bytes whole = Content(full);
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        Ccombuffer b = Message(whole.data(), n);
        std::uint32_t status = 99;
        b.ReadU32(status);
        std::array<std::uint8_t, kFileDefinitionImageSize> image{};
        const bool complete = b.ReadFileDefinition(image.data(), image.size());
        EXPECT_LE(b.ReadOffset(), n);
        // The definition is the last part of the reply, so only the full length may count as
        // complete. A cut between two entries must fail too, since the count still promises four.
        EXPECT_EQ(complete, n == whole.size()) << n;
    }
}

} // namespace
