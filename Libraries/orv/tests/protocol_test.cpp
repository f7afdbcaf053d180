/*
 * Pins the wire format down to the byte: frames, opcodes, version agreement, replies and requests.
 * Encoders are compared with literal or golden byte images, and decoders run on such images or on
 * what the encoders wrote, so a change of layout on either side shows up. A request starts with a
 * 2-byte opcode and a reply with a 4-byte status; the read cursor has to be past it before the
 * decoder of the remaining fields is called. Further tests go below whole messages to the operand
 * reader and its handling of missing, overlong and truncated fields.
 */
#include "orv/wire/protocol.h"

#include "support/wire_golden.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace wire = orv::wire;
using orv::Ccombuffer;
using Bytes = std::vector<std::uint8_t>;

Bytes Content(const Ccombuffer& b) {
    return Bytes(b.Data(), b.Data() + b.Length());
}

// A message holding exactly these bytes, its cursor after `skip` bytes.
Ccombuffer Message(const Bytes& bytes, std::uint32_t skip = 0) {
    // A skip of 2 passes over the opcode of a request and a skip of 4 over the status of a reply;
    // the default leaves the cursor on the first byte.
    Ccombuffer b;
    b.WriteBytes(bytes.data(), bytes.size());
    b.SetReadOffset(skip);
    return b;
}

TEST(WireFrames, LengthsAndReservedFrames) {
    Bytes out;
    // The largest payload is 65534 bytes because the length field has two bytes and two of its
    // values are taken: 0 marks the end frame and 65535 the keep-alive. Payloads of those lengths
    // are refused and must leave the output untouched, or stray bytes would put the stream out of
    // step.
    const Bytes payload(wire::kMaxPayload, 0x5A);
    EXPECT_FALSE(wire::AppendFrame(out, payload.data(), 0));
    EXPECT_TRUE(out.empty());
    Bytes big(65535, 1);
    EXPECT_FALSE(wire::AppendFrame(out, big.data(), big.size()));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(wire::AppendFrame(out, payload.data(), payload.size()));
    ASSERT_EQ(out.size(), 2u + 65534u);
    // 65534 is 0xFFFE, sent low byte first.
    EXPECT_EQ(out[0], 0xFE);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(wire::FrameLength(out.data()), 65534);

    Bytes special;
    wire::AppendKeepAlive(special);
    wire::AppendEndFrame(special);
    EXPECT_EQ(special, (Bytes{0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_FALSE(wire::IsPayloadLength(0));
    EXPECT_TRUE(wire::IsPayloadLength(1));
    EXPECT_FALSE(wire::IsPayloadLength(65535));
}

TEST(WireOpcodes, NamesOfTheTable) {
    // The index is the opcode, so the order here is part of the protocol: StmtRun stands at 23 and
    // is sent as 0x17. The null entries at 16 and 17 are unassigned numbers, which have no name.
    const char* expected[] = {"FileOpen",     "FileClose",   "FileCreate",     "RecordCount",
                              "RecordRead",   "RecordFind",  "RecordDelete",   "RecordInsert",
                              "RecordUpdate", "RecordGet",   "RecordUnlock",   "Hello",
                              "FileStat",     "FilesShared", "FilesExclusive", "EndSession",
                              nullptr,        nullptr,       "DbOpen",         "DbClose",
                              "DbInterrupt",  "StmtOpen",    "StmtClose",      "StmtRun"};
    for (std::uint16_t op = 0; op < std::size(expected); ++op) {
        if (expected[op]) {
            ASSERT_NE(wire::OpcodeName(op), nullptr) << op;
            EXPECT_STREQ(wire::OpcodeName(op), expected[op]);
        } else {
            EXPECT_EQ(wire::OpcodeName(op), nullptr) << op;
        }
        EXPECT_EQ(wire::IsUnassigned(op), expected[op] == nullptr) << op;
    }
    for (std::uint16_t op : {24, 40, 0xFFFF})
        EXPECT_TRUE(wire::IsUnassigned(op)) << op;
}

TEST(WireHello, ServerRangeThreeToSeven) {
    // A range is accepted when it shares at least one version with 3..7: 1..3 meets it at 3 and
    // 7..20 at 7, while 8..9 starts above it and 1..2 ends below it.
    struct Case {
        std::uint16_t lowest, highest;
        bool accepted;
    } cases[] = {{3, 7, true},  {1, 3, true},  {7, 20, true}, {5, 5, true},
                 {8, 9, false}, {1, 2, false}, {0, 2, false}};
    for (const Case& c : cases)
        EXPECT_EQ(wire::HelloAccepted(c.lowest, c.highest), c.accepted)
            << c.lowest << ".." << c.highest;
}

// ---- Golden reply images ----

TEST(WireReplies, EncodersWriteTheGoldenImages) {
    using namespace orvgolden;
    const orv::PositionRecord p = Position();
    const orv::CKeyAdmin key = Key();
    const auto record = reinterpret_cast<const std::uint8_t*>(kRecord.data());
    std::array<std::uint8_t, orv::kFileDefinitionImageSize> image{};
    const std::size_t imageSize =
        orv::EncodeFileDefinition(Definition(), image.data(), image.size());

    // Each writer starts on an empty buffer and its whole output is compared, so stray bytes
    // before or after the expected image fail too. The three record cases differ in status and
    // length: 0 and 401 carry 5 record bytes, 22 carries the first 3.
    struct Case {
        const char* name;
        std::function<void(Ccombuffer&)> write;
        Bytes golden;
    } cases[] = {
        {"status 0", [](Ccombuffer& b) { wire::WriteStatus(b, 0); }, kStatusOk},
        {"status 1", [](Ccombuffer& b) { wire::WriteStatus(b, 1); }, kStatusNotSupported},
        {"status 205", [](Ccombuffer& b) { wire::WriteStatus(b, 205); }, kStatusHelloRefused},
        {"status 9", [](Ccombuffer& b) { wire::WriteStatus(b, 9); }, kStatusEndOfFile},
        {"failure", [](Ccombuffer& b) { wire::WriteFailure(b, 3, kNotOpenText); }, kFailureNotOpen},
        {"failure, no text", [](Ccombuffer& b) { wire::WriteFailure(b, 79, ""); },
         kFailureEmptyText},
        {"FileOpen",
         [&](Ccombuffer& b) {
             wire::WriteFileOpenReply(b, kHandle, kFlags, kRecordLength, &key, 1);
         },
         kFileOpenReply},
        {"RecordCount", [](Ccombuffer& b) { wire::WriteRecordCountReply(b, kRecordCount); },
         kRecordCountReply},
        {"record", [&](Ccombuffer& b) { wire::WriteRecordReply(b, 0, p, kLocked, record, 5); },
         kRecordReply},
        {"record 401",
         [&](Ccombuffer& b) { wire::WriteRecordReply(b, 401, p, kLocked, record, 5); },
         kRecordReplyMore},
        {"record cut", [&](Ccombuffer& b) { wire::WriteRecordReply(b, 22, p, kLocked, record, 3); },
         kRecordReplyCut},
        {"position", [&](Ccombuffer& b) { wire::WritePositionReply(b, p); }, kPositionReply},
        {"position and lock", [&](Ccombuffer& b) { wire::WritePositionLockReply(b, p, kLocked); },
         kPositionLockReply},
        {"FileStat", [&](Ccombuffer& b) { wire::WriteFileStatReply(b, image.data(), imageSize); },
         kFileStatReply},
        {"StmtOpen", [](Ccombuffer& b) { wire::WriteStmtOpenReply(b, kParameters, kColumns); },
         kStmtOpenReply},
        {"row status", [](Ccombuffer& b) { wire::WriteRowStatus(b, 401); }, kRowStatusMore},
    };
    for (const Case& c : cases) {
        Ccombuffer b;
        c.write(b);
        EXPECT_EQ(Content(b), c.golden) << c.name;
    }
    // The overhead is what a record reply takes beyond the record's own bytes, so overhead plus
    // record length must equal the size of the full image.
    EXPECT_EQ(wire::RecordReplyOverhead(p), kRecordReply.size() - kRecord.size());
}

TEST(WireReplies, DecodersReadTheGoldenImages) {
    using namespace orvgolden;
    orv::Status s = 0;

    Ccombuffer failure = Message(kFailureNotOpen);
    ASSERT_TRUE(wire::ReadStatus(failure, s));
    EXPECT_EQ(s, 3u);
    EXPECT_EQ(wire::ReadFailureText(failure), kNotOpenText);
    // This reply ends after the status. Asking for its text is still allowed and gives an empty
    // string.
    Ccombuffer bare = Message(kStatusHelloRefused);
    ASSERT_TRUE(wire::ReadStatus(bare, s));
    EXPECT_EQ(s, 205u);
    EXPECT_EQ(wire::ReadFailureText(bare), "");

    Ccombuffer open = Message(kFileOpenReply, 4);
    wire::FileOpenReply fo;
    ASSERT_TRUE(wire::ReadFileOpenReply(open, fo));
    EXPECT_EQ(fo.handle, kHandle);
    EXPECT_EQ(fo.recordLength, kRecordLength);
    ASSERT_EQ(fo.keys.size(), 1u);
    EXPECT_EQ(fo.keys[0].keyLength, 8);
    EXPECT_EQ(fo.keys[0].entriesPerPage, 36);
    EXPECT_EQ(fo.keys[0].segmentLength[0], 8);

    Ccombuffer count = Message(kRecordCountReply, 4);
    std::uint32_t n = 0;
    ASSERT_TRUE(wire::ReadRecordCountReply(count, n));
    EXPECT_EQ(n, kRecordCount);

    // One decoder serves the full record (status 0 or 401) and the cut one (22). ReadStatus has to
    // come first: it moves the cursor to the fields behind the status, and s later picks the
    // expected length, 3 or 5 bytes.
    for (const Bytes* image : {&kRecordReply, &kRecordReplyMore, &kRecordReplyCut}) {
        Ccombuffer rec = Message(*image);
        ASSERT_TRUE(wire::ReadStatus(rec, s));
        wire::RecordReply rr;
        ASSERT_TRUE(wire::ReadRecordReply(rec, rr));
        EXPECT_EQ(rr.position.current, 0x1040u);
        EXPECT_EQ(rr.position.next, 0x1080u);
        EXPECT_EQ(rr.position.pos.KeyLength(), 2);
        EXPECT_EQ(rr.locked, kLocked);
        EXPECT_EQ(std::string(rr.record.begin(), rr.record.end()),
                  kRecord.substr(0, s == 22 ? 3 : 5));
    }

    Ccombuffer lock = Message(kPositionLockReply, 4);
    wire::PositionLockReply pl;
    ASSERT_TRUE(wire::ReadPositionLockReply(lock, pl));
    EXPECT_EQ(pl.position.previous, 0x1000u);
    EXPECT_EQ(pl.locked, kLocked);

    Ccombuffer stat = Message(kFileStatReply, 4);
    std::array<std::uint8_t, orv::kFileDefinitionImageSize> image{};
    ASSERT_TRUE(wire::ReadFileStatReply(stat, image.data(), image.size()));
    const orv::FileDefinition d = orv::DecodeFileDefinition(image.data(), image.size());
    EXPECT_EQ(d.recordCount, 3u);
    EXPECT_EQ(d.pageCount, 4u);
    ASSERT_EQ(d.segments.size(), 1u);
    EXPECT_EQ(d.segments[0].word, 3u);

    Ccombuffer stmt = Message(kStmtOpenReply, 4);
    wire::StmtOpenReply so;
    ASSERT_TRUE(wire::ReadStmtOpenReply(stmt, so));
    EXPECT_EQ(so.parameters, kParameters);
    EXPECT_EQ(so.columns, kColumns);

    // A record reply whose bytes stop short of its length is not a record.
    Bytes cut = kRecordReply;
    // The length field still states 5 bytes while 4 are left, so reading the stated length would
    // run past the end of the message.
    cut.pop_back();
    Ccombuffer shortRecord = Message(cut, 4);
    wire::RecordReply rr;
    EXPECT_FALSE(wire::ReadRecordReply(shortRecord, rr));
}

// ---- Requests ----

TEST(WireRequests, RecordReadImage) {
    wire::RecordReadRequest r;
    r.handle = 2;
    r.key = 1;
    r.lockFlag = 0;
    r.readMode = 4;
    r.bufferSize = 300;
    r.keyLength = 3;
    std::memcpy(r.keyBytes.data(), "abc", 3);
    Ccombuffer b;
    wire::EncodeRecordRead(b, r);
    // Numbers go low byte first: opcode 4, handle 2 and key 1 in two bytes each, lock flag 0 and
    // read mode 4 in one byte each, buffer size 300 as 2C 01, then the key length 3 in two bytes
    // and just that many bytes of the key array.
    EXPECT_EQ(Content(b), (Bytes{0x04, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x04, 0x2C, 0x01, 0x03,
                                 0x00, 'a', 'b', 'c'}));
    b.SetReadOffset(2);
    wire::RecordReadRequest back;
    ASSERT_TRUE(wire::DecodeRecordRead(b, back));
    EXPECT_EQ(back.handle, 2);
    EXPECT_EQ(back.readMode, 4);
    EXPECT_EQ(back.bufferSize, 300);
    EXPECT_EQ(back.keyLength, 3);
    EXPECT_EQ(std::memcmp(back.keyBytes.data(), "abc", 3), 0);
}

// Every request cut short of its last required operand is incomplete; the
// two operands with defaults are the exceptions.
TEST(WireRequests, CutRequestsAreIncomplete) {
    orv::PositionRecord p = orvgolden::Position();
    const std::uint8_t record[] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        std::function<void(Ccombuffer&)> encode;
        std::function<bool(Ccombuffer&)> decode;
        std::size_t
            completeFrom; // operand bytes from which it decodes (all but Hello's: every byte)
    };
    std::vector<Case> cases = {
        {"FileOpen",
         [](Ccombuffer& b) {
             wire::EncodeFileOpen(b, {3, "a.dat"});
         },
         [](Ccombuffer& b) {
             wire::FileOpenRequest r;
             return wire::DecodeFileOpen(b, r);
         },
         11},
        {"FileCreate",
         [](Ccombuffer& b) {
             wire::FileCreateRequest r;
             r.name = "n";
             orv::EncodeFileDefinition(orvgolden::Definition(), r.definition.data(),
                                       r.definition.size());
             wire::EncodeFileCreate(b, r);
         },
         [](Ccombuffer& b) {
             wire::FileCreateRequest r;
             return wire::DecodeFileCreate(b, r);
         },
         6 + 16 + 2 + 16},
        {"handle",
         [](Ccombuffer& b) { wire::EncodeHandleRequest(b, wire::Opcode::FileClose, {7}); },
         [](Ccombuffer& b) {
             wire::HandleRequest r;
             return wire::DecodeHandleRequest(b, r);
         },
         2},
        {"RecordRead",
         [](Ccombuffer& b) {
             wire::RecordReadRequest r;
             // Ten operand bytes come before the key, so a 2-byte key completes the request at 12.
             r.keyLength = 2;
             wire::EncodeRecordRead(b, r);
         },
         [](Ccombuffer& b) {
             wire::RecordReadRequest r;
             return wire::DecodeRecordRead(b, r);
         },
         12},
        {"RecordFind",
         [](Ccombuffer& b) {
             wire::RecordFindRequest r;
             r.keyLength = 1;
             wire::EncodeRecordFind(b, r);
         },
         [](Ccombuffer& b) {
             wire::RecordFindRequest r;
             return wire::DecodeRecordFind(b, r);
         },
         8},
        {"RecordDelete v6",
         [&](Ccombuffer& b) {
             // With the position the request needs 18 bytes more than the 6 of the plain form. The
             // version passed to the decoder decides which form it expects: 7 requires the
             // position, while 5 is content without it.
             wire::EncodeRecordDelete(b, {1, 0x40, true, p});
         },
         [](Ccombuffer& b) {
             wire::RecordDeleteRequest r;
             return wire::DecodeRecordDelete(b, r, 7);
         },
         6 + 18},
        {"RecordDelete v5",
         [&](Ccombuffer& b) {
             wire::EncodeRecordDelete(b, {1, 0x40, false, p});
         },
         [](Ccombuffer& b) {
             wire::RecordDeleteRequest r;
             return wire::DecodeRecordDelete(b, r, 5);
         },
         6},
        {"RecordInsert",
         [&](Ccombuffer& b) {
             wire::RecordWriteRequest r;
             r.recordLength = 4;
             // The request refers to the record through a pointer, so the array must live until
             // the encoder has run, which happens in the loop below the table.
             r.record = record;
             wire::EncodeRecordInsert(b, r);
         },
         [](Ccombuffer& b) {
             wire::RecordWriteRequest r;
             return wire::DecodeRecordInsert(b, r);
         },
         10},
        {"RecordUpdate v7",
         [&](Ccombuffer& b) {
             wire::RecordWriteRequest r;
             r.recordLength = 4;
             r.record = record;
             r.withPosition = true;
             r.position = orvgolden::Position();
             wire::EncodeRecordUpdate(b, r);
         },
         [](Ccombuffer& b) {
             wire::RecordWriteRequest r;
             return wire::DecodeRecordUpdate(b, r, 7);
         },
         10 + 18},
        {"RecordGet",
         [](Ccombuffer& b) {
             wire::EncodeRecordGet(b, {1, 0, 0x40, 0, 100});
         },
         [](Ccombuffer& b) {
             wire::RecordGetRequest r;
             return wire::DecodeRecordGet(b, r);
         },
         11},
        {"Hello",
         [](Ccombuffer& b) {
             // Both versions are sent, but the request is complete from its first 2 bytes on: a
             // missing or half-cut highest version does not make decoding fail.
             wire::EncodeHello(b, {3, 7});
         },
         [](Ccombuffer& b) {
             wire::HelloRequest r;
             return wire::DecodeHello(b, r);
         },
         2},
        {"DbOpen",
         [](Ccombuffer& b) {
             wire::EncodeDbOpen(b, {1, "db"});
         },
         [](Ccombuffer& b) {
             wire::DbOpenRequest r;
             return wire::DecodeDbOpen(b, r);
         },
         9},
        {"StmtOpen",
         [](Ccombuffer& b) {
             // The 17 operand bytes add up as two 2-byte numbers, a 4-byte length and the 9 bytes
             // of the text with its NUL.
             wire::EncodeStmtOpen(b, {1, 2, "select 1"});
         },
         [](Ccombuffer& b) {
             wire::StmtOpenRequest r;
             return wire::DecodeStmtOpen(b, r);
         },
         17},
    };
    for (const Case& c : cases) {
        Ccombuffer full;
        c.encode(full);
        const Bytes bytes = Content(full);
        // Makes sure the loop reaches the complete length; otherwise it would test refusals alone.
        ASSERT_GE(bytes.size(), 2 + c.completeFrom) << c.name;
        // n is the number of operand bytes kept behind the opcode, from none up to the full
        // request, so the boundary is checked from both sides. For the handle request n runs 0, 1,
        // 2, and just the last decodes.
        for (std::size_t n = 0; n + 2 <= bytes.size(); ++n) {
            Ccombuffer b =
                Message(Bytes(bytes.begin(), bytes.begin() + 2 + static_cast<long>(n)), 2);
            EXPECT_EQ(c.decode(b), n >= c.completeFrom) << c.name << " cut to " << n;
        }
    }
}

TEST(WireRequests, OperandsWithDefaults) {
    wire::FileOpenRequest open;
    Ccombuffer nameOnly = Message({}, 0);
    EXPECT_FALSE(wire::DecodeFileOpen(nameOnly, open));
    EXPECT_EQ(open.openMode, 3);

    wire::HelloRequest hello;
    // With just the lowest version sent, the highest takes its value, so the range is the single
    // version 5.
    Ccombuffer lowestOnly = Message({5, 0});
    ASSERT_TRUE(wire::DecodeHello(lowestOnly, hello));
    EXPECT_EQ(hello.lowest, 5);
    EXPECT_EQ(hello.highest, 5);
}

TEST(WireOperands, StringRule) {
    // A string is a 4-byte length, low byte first, and that many bytes; the text ends at the first
    // NUL or, without one, at the last byte. The length must be checked against what is left
    // without overflow: 4 + 0xFFFFFFFF wraps to 3 in 32 bits and would seem to fit.
    struct Case {
        Bytes bytes;
        bool present;
        std::string text;
    } cases[] = {
        {{4, 0, 0, 0, 'a', 'b', 'c', 0}, true, "abc"},
        {{4, 0, 0, 0, 'a', 0, 'c', 0}, true, "a"},   // up to the first NUL
        {{3, 0, 0, 0, 'a', 'b', 'c'}, true, "abc"},  // no NUL: every byte
        {{0, 0, 0, 0}, true, ""},                    // nothing stated
        {{5, 0, 0, 0, 'a', 'b', 'c', 0}, false, ""}, // runs past the payload
        {{0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, ""},
        {{1, 0, 0}, false, ""}, // length field cut
    };
    for (const Case& c : cases) {
        Ccombuffer b = Message(c.bytes);
        wire::Coperands in(b);
        std::string text = "unchanged";
        EXPECT_EQ(in.String(text), c.present);
        EXPECT_EQ(in.Complete(), c.present);
        if (c.present) {
            EXPECT_EQ(text, c.text);
            // The cursor moves by the stated length, not by the text found: the case that yields
            // "a" still consumes its 4 bytes, so a following operand would be read from the right
            // place.
            EXPECT_TRUE(in.AtEnd());
        }
    }
}

TEST(WireOperands, LongKeyKeeps256AndConsumesAll) {
    Bytes bytes{0x2C, 0x01}; // 300 key bytes
    for (int i = 0; i < 300; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i));
    bytes.push_back(0x77);
    Ccombuffer b = Message(bytes);
    wire::Coperands in(b);
    std::array<std::uint8_t, orv::kMaxKeyLength> key{};
    std::uint16_t length = 0;
    // The key array keeps the first 256 bytes, but the length comes back as the 300 sent and the
    // cursor passes over all of them. Code that uses this length to read the array must limit it
    // first.
    ASSERT_TRUE(in.Key(key, length));
    EXPECT_EQ(length, 300);
    EXPECT_EQ(key[255], 255);
    std::uint8_t after = 0;
    ASSERT_TRUE(in.U8(after));
    // 0x77 lies right behind the key; had the cursor stopped after 256 bytes, this would read key
    // byte 256, which is 0.
    EXPECT_EQ(after, 0x77);
}

// A failed read sticks, so a decoder can read its operands in a row and ask Complete once at the
// end. Otherwise the leftover byte 2 would be taken for a later field.
TEST(WireOperands, OnceMissingLaterOperandsAreMissingToo) {
    Ccombuffer b = Message({1, 0, 2});
    wire::Coperands in(b);
    std::uint16_t a = 0, c = 0;
    std::uint8_t d = 9;
    EXPECT_TRUE(in.U16(a));
    EXPECT_FALSE(in.U16(c)); // one byte left
    EXPECT_FALSE(in.U8(d));  // would fit, but an earlier operand was missing
    EXPECT_EQ(d, 9);
    EXPECT_FALSE(in.Complete());
}

TEST(WireRequests, StmtRunItems) {
    Ccombuffer b;
    wire::EncodeStmtRun(b, 4);
    const Bytes value{3, 0, 42, 0, 0, 0, 0, 0, 0, 0};
    wire::EncodeStmtBind(b, 0, value.data(), value.size());
    wire::EncodeStmtReset(b);
    wire::EncodeStmtExecute(b);
    // The image is opcode 0x17, statement 4, then three items. A bind is its parameter number 0
    // followed by the value as given; reset is 0xFFFF and execute 0xFFFE, so these two numbers
    // cannot name a parameter.
    EXPECT_EQ(Content(b),
              (Bytes{0x17, 0, 4, 0, 0, 0, 3, 0, 42, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFE, 0xFF}));
    b.SetReadOffset(2);
    std::uint16_t statement = 0, code = 0;
    ASSERT_TRUE(wire::DecodeStmtRun(b, statement));
    EXPECT_EQ(statement, 4);
    ASSERT_TRUE(wire::NextStmtItem(b, code));
    EXPECT_EQ(code, 0);
    // NextStmtItem reads the 2-byte code and stops, so whoever handles a bind must move past its
    // value. Left where it is, the cursor would make the next call take the value's first bytes 03
    // 00 for item code 3.
    b.SetReadOffset(b.ReadOffset() + static_cast<std::uint32_t>(value.size()));
    ASSERT_TRUE(wire::NextStmtItem(b, code));
    EXPECT_EQ(code, wire::kStmtReset);
    ASSERT_TRUE(wire::NextStmtItem(b, code));
    EXPECT_EQ(code, wire::kStmtExecute);
    EXPECT_FALSE(wire::NextStmtItem(b, code));
}

} // namespace
