// The run encoding of the variable part of records: the writer's and the
// reader's forms of the examples, malformed parts, the room limit, and round
// trips of random bytes with long runs.
#include "orv/sql/orv_vtab_varpart.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Encode(const Bytes& bytes) {
    Bytes out;
    orv::EncodeVariablePart(bytes.data(), bytes.size(), out);
    return out;
}

// Decodes into room for `room` bytes; the count must cover what was stored.
Bytes Decode(const Bytes& encoded, std::size_t room = 4096, std::size_t* count = nullptr) {
    Bytes out(room + 8, 0xEE); // bytes beyond the room must stay as they are
    const std::size_t n = orv::DecodeVariablePart(encoded.data(), encoded.size(), out.data(), room);
    for (std::size_t i = room; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "written beyond the room at " << i;
    if (count != nullptr)
        *count = n;
    out.resize(std::min(n, room));
    return out;
}

TEST(OrvVtabVariablePart, WriterForms) {
    const struct {
        Bytes plain;
        Bytes encoded;
    } cases[] = {
        {B(""), {0x01}},
        {B("AAAAAB"), {0x01, 'A', 0x10, 0x05, 'B'}},
        {B("AAB"), {0x01, 'A', 'A', 'B'}},
        {B("AAA"), {0x01, 'A', 0x10, 0x03}},
        {B("\x10"), {0x01, 0x10, 0x00}},
        {B("\x10\x10\x10"), {0x01, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00}},
        {B("ABBBC\x10\x10"), {0x01, 'A', 'B', 0x10, 0x03, 'C', 0x10, 0x00, 0x10, 0x00}},
        {B(std::string(300, 'x')), {0x01, 'x', 0x10, 0xFF, 'x', 0x10, 0x2D}},
        {B(std::string(255, 'y')), {0x01, 'y', 0x10, 0xFF}},
        {B(std::string(256, 'y')), {0x01, 'y', 0x10, 0xFF, 'y'}},
        {B(std::string(257, 'y')), {0x01, 'y', 0x10, 0xFF, 'y', 'y'}},
        {B(std::string(4, '\0')), {0x01, 0x00, 0x10, 0x04}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plain.begin(), c.plain.end()).substr(0, 12));
        EXPECT_EQ(Encode(c.plain), c.encoded);
        EXPECT_EQ(Decode(c.encoded), c.plain);
    }
}

TEST(OrvVtabVariablePart, ReaderFormsAndMalformedParts) {
    const struct {
        const char* name;
        Bytes encoded;
        Bytes plain;
    } cases[] = {
        {"escaped byte first", {0x01, 0x10, 0x00, 'x'}, B("\x10x")},
        {"no marker", {0x02, 'A', 'B'}, B("")},
        {"nothing at all", {}, B("")},
        {"marker only", {0x01}, B("")},
        {"escape at the end repeats once", {0x01, 'A', 0x10}, B("AA")},
        {"escape first and last", {0x01, 0x10}, B("\x10")},
        {"run of one", {0x01, 'A', 0x10, 0x01, 'B'}, B("AB")},
        {"run of two", {0x01, 'A', 0x10, 0x02, 'B'}, B("AAB")},
        {"a run leaves the next byte literal", {0x01, 'A', 0x10, 0x03, 0x10, 0x05}, B("AAA\x10")},
        {"escaped byte, then a literal",
         {0x01, 'A', 0x10, 0x00, 'B', 0x10, 0x03},
         B("A\x10"
           "BBB")},
        {"run after an escaped byte", {0x01, 0x10, 0x00, 0x10, 0x04}, B("\x10\x10\x10\x10")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.encoded), c.plain);
    }
}

TEST(OrvVtabVariablePart, BytesBeyondTheRoomAreCountedNotStored) {
    std::size_t count = 0;
    const Bytes encoded = {0x01, 'x', 0x10, 0xFF, 'y', 'z'};
    EXPECT_EQ(Decode(encoded, 10, &count), B(std::string(10, 'x')));
    EXPECT_EQ(count, 257u);
    EXPECT_EQ(Decode(encoded, 0, &count), Bytes{});
    EXPECT_EQ(count, 257u);
    // Every run at its longest: far more bytes than the encoded part.
    Bytes runs = {0x01};
    for (int i = 0; i < 1000; ++i)
        runs.insert(runs.end(), {static_cast<std::uint8_t>('a' + i % 26), 0x10, 0xFF});
    EXPECT_EQ(Decode(runs, 3, &count).size(), 3u);
    EXPECT_EQ(count, 255000u);
}

// Random bytes in pieces: single bytes, pairs, runs of every length around
// the longest run, and runs of the escape byte.
TEST(OrvVtabVariablePart, RandomBytesRoundTrip) {
    std::mt19937 random(1234);
    const std::size_t runLengths[] = {1, 2, 3, 4, 254, 255, 256, 300, 509, 510, 511};
    for (int round = 0; round < 300; ++round) {
        Bytes plain;
        const int pieces = static_cast<int>(random() % 12);
        for (int p = 0; p < pieces; ++p) {
            const std::uint8_t b = random() % 3 == 0 ? 0x10 : static_cast<std::uint8_t>(random());
            const std::size_t n =
                random() % 2 == 0 ? runLengths[random() % std::size(runLengths)] : random() % 5 + 1;
            plain.insert(plain.end(), n, b);
        }
        SCOPED_TRACE(round);
        const Bytes encoded = Encode(plain);
        EXPECT_LE(encoded.size(), 1 + 2 * plain.size());
        std::size_t count = 0;
        EXPECT_EQ(Decode(encoded, plain.size() + 16, &count), plain);
        EXPECT_EQ(count, plain.size());
    }
}

} // namespace
