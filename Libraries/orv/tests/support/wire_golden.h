// Golden byte images of the ORV wire protocol's replies, with the values they
// carry. Both ends test against them: the server's encoders must write these
// bytes, and the client's decoders must read these values back from them.
// Include as "orv/tests/support/wire_golden.h".
#pragma once

#include "orv/file/key_table.h"
#include "orv/file/position.h"
#include "orv/format/file_definition.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvgolden {

using Bytes = std::vector<std::uint8_t>;

// ---- The values ----

// Key 0, previous 0x1000, current 0x1040, next 0x1080, key bytes "AB".
inline orv::PositionRecord Position() {
    orv::PositionRecord p;
    p.pos.keyNumber = 0;
    const std::uint8_t key[] = {'A', 'B'};
    p.pos.SetKey(key, 2);
    p.previous = 0x1000;
    p.current = 0x1040;
    p.next = 0x1080;
    return p;
}

inline constexpr std::uint32_t kLocked = 0x1040;
inline const std::string kRecord = "hello";

// One key of 8 bytes at offset 0, modifiable, no duplicates.
inline orv::CKeyAdmin Key() {
    orv::CKeyAdmin k;
    k.keyNumber = 0;
    k.firstSegment = 0;
    k.duplicateIndex = orv::kNoDuplicateIndex;
    k.duplicates = 0;
    k.modifiable = 1;
    k.entrySize = 14;
    k.keyLength = 8;
    k.entriesPerPage = 36;
    k.keyFlags = orv::kSegModifiable;
    k.segmentCount = 1;
    k.segmentPosition[0] = 0;
    k.segmentLength[0] = 8;
    return k;
}

inline constexpr std::uint16_t kHandle = 1;
inline constexpr std::uint16_t kFlags = 0;
inline constexpr std::uint16_t kRecordLength = 64;
inline constexpr std::uint32_t kRecordCount = 0x00012345;
inline constexpr std::uint16_t kParameters = 2;
inline constexpr std::uint16_t kColumns = 3;

// Record length 64, page size 512, one key, 3 records, no flags, 4 pages;
// one segment: position 0, length 8, modifiable, 3 index entries.
inline orv::FileDefinition Definition() {
    orv::FileDefinition d;
    d.recordLength = 64;
    d.pageSize = 512;
    d.keyCount = 1;
    d.recordCount = 3;
    d.flags = 0;
    d.pageCount = 4;
    d.segments.push_back({0, 8, orv::kSegModifiable, 3});
    return d;
}

// ---- The images (reply payloads, without the frame's length field) ----

inline const Bytes kStatusOk = {0x00, 0x00, 0x00, 0x00};
inline const Bytes kStatusNotSupported = {0x01, 0x00, 0x00, 0x00};
inline const Bytes kStatusHelloRefused = {0xCD, 0x00, 0x00, 0x00};
inline const Bytes kStatusEndOfFile = {0x09, 0x00, 0x00, 0x00};

// Status 3 with the text "File not open {FileClose:7:3}".
inline const std::string kNotOpenText = "File not open {FileClose:7:3}";
inline const Bytes kFailureNotOpen = {0x03, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 'F', 'i',
                                      'l',  'e',  ' ',  'n',  'o',  't',  ' ',  'o',  'p', 'e',
                                      'n',  ' ',  '{',  'F',  'i',  'l',  'e',  'C',  'l', 'o',
                                      's',  'e',  ':',  '7',  ':',  '3',  '}',  0x00};
// Status 79 with no text known: the empty string.
inline const Bytes kFailureEmptyText = {0x4F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

// P of Position().
inline const Bytes kPosition = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x40, 0x10, 0x00,
                                0x00, 0x80, 0x10, 0x00, 0x00, 0x02, 0x00, 'A',  'B'};
// KD of Key().
inline const Bytes kKeyDescriptor = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00,
                                     0x01, 0x00, 0x0E, 0x00, 0x08, 0x00, 0x24, 0x00,
                                     0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00};

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// FileOpen: handle 1, flags 0, record length 64, one key and its KD.
inline const Bytes kFileOpenReply =
    Join({kStatusOk, {0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01, 0x00}, kKeyDescriptor});
// RecordCount: 0x00012345.
inline const Bytes kRecordCountReply = Join({kStatusOk, {0x45, 0x23, 0x01, 0x00}});
// RecordRead / RecordGet and batch frames: length 5, P, locked 0x1040, "hello".
inline Bytes RecordReply(std::uint32_t status) {
    return Join({{static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8), 0, 0},
                 {0x05, 0x00},
                 kPosition,
                 {0x40, 0x10, 0x00, 0x00},
                 {'h', 'e', 'l', 'l', 'o'}});
}
inline const Bytes kRecordReply = RecordReply(0);
inline const Bytes kRecordReplyMore = RecordReply(401);
// Status 22: the same layout, the record cut to a buffer of 3 bytes.
inline const Bytes kRecordReplyCut = Join(
    {{0x16, 0x00, 0x00, 0x00}, {0x03, 0x00}, kPosition, {0x40, 0x10, 0x00, 0x00}, {'h', 'e', 'l'}});
// RecordFind, RecordInsert: P.
inline const Bytes kPositionReply = Join({kStatusOk, kPosition});
// RecordDelete, RecordUpdate: P and the locked record 0x1040.
inline const Bytes kPositionLockReply = Join({kStatusOk, kPosition, {0x40, 0x10, 0x00, 0x00}});
// FileStat: FD of Definition().
inline const Bytes kFileStatReply = Join({kStatusOk,
                                          {0x40, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x03,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00},
                                          {0x01, 0x00},
                                          {0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}});
// StmtOpen: 2 parameters, 3 columns.
inline const Bytes kStmtOpenReply = Join({kStatusOk, {0x02, 0x00, 0x03, 0x00}});
// The status that opens a StmtRun row frame while the batch goes on.
inline const Bytes kRowStatusMore = {0x91, 0x01, 0x00, 0x00};

} // namespace orvgolden
