/*
 * Translates between request and reply structures and their message bytes, and wraps payloads in
 * length-prefixed frames. Request encoders begin with a u16 opcode and reply writers with a u32
 * status, but the matching decoders read neither: the caller takes the opcode or status off first,
 * which leaves the cursor on the operands. Most decoders run their fields through Coperands, which
 * stops reading after the first miss, so a single check at the end covers the whole sequence.
 * Fields carry no tags, so each encoder and its decoder must keep the same order and widths.
 */
#include "orv/wire/protocol.h"

#include "orv/format/bytes.h"

#include <algorithm>
#include <cstring>

namespace orv::wire {

namespace {

// Indexed by opcode number, so the order is fixed: FileOpen is 0, Hello 11, DbOpen 18. The null
// entries hold places 16 and 17 so that later names keep their numbers.
constexpr const char* kNames[] = {
    "FileOpen",     "FileClose",    "FileCreate",     "RecordCount", "RecordRead",   "RecordFind",
    "RecordDelete", "RecordInsert", "RecordUpdate",   "RecordGet",   "RecordUnlock", "Hello",
    "FileStat",     "FilesShared",  "FilesExclusive", "EndSession",  nullptr,        nullptr,
    "DbOpen",       "DbClose",      "DbInterrupt",    "StmtOpen",    "StmtClose",    "StmtRun",
};

void WriteOpcode(Ccombuffer& b, Opcode op) {
    b.WriteU16(static_cast<std::uint16_t>(op));
}

} // namespace

// ---- Frames ----

std::uint16_t FrameLength(const std::uint8_t* header) {
    return format::GetU16(header);
}

bool AppendFrame(std::vector<std::uint8_t>& out, const std::uint8_t* payload, std::size_t n) {
    // A refused length leaves out untouched, so the caller can go on using the stream built so
    // far.
    if (!IsPayloadLength(n))
        return false;
    // An offset rather than a pointer, because resize may move the storage. For the same reason
    // payload must not point into out.
    const std::size_t at = out.size();
    out.resize(at + kFrameHeaderSize + n);
    format::PutU16(out.data() + at, static_cast<std::uint16_t>(n));
    std::memcpy(out.data() + at + kFrameHeaderSize, payload, n);
    return true;
}

void AppendEndFrame(std::vector<std::uint8_t>& out) {
    // FrameLength reads these two bytes as 0; no payload follows.
    out.push_back(0);
    out.push_back(0);
}

void AppendKeepAlive(std::vector<std::uint8_t>& out) {
    // FrameLength reads this as 65535, which a receiver must test for before taking the value as a
    // byte count.
    out.push_back(0xFF);
    out.push_back(0xFF);
}

// ---- Opcodes ----

const char* OpcodeName(std::uint16_t opcode) {
    // Null both for the gaps in the table and for numbers past its end, 24 and up, so callers must
    // check before printing.
    return opcode < std::size(kNames) ? kNames[opcode] : nullptr;
}

bool IsUnassigned(std::uint16_t opcode) {
    return OpcodeName(opcode) == nullptr;
}

// ---- Operand reader ----

bool Coperands::U8(std::uint8_t& out) {
    // While complete_ is false nothing is read, so a later operand is never taken from the bytes
    // of one that was cut short. A short read goes through Fail.
    return complete_ && (message_.ReadU8(out) || Fail());
}

bool Coperands::U16(std::uint16_t& out) {
    return complete_ && (message_.ReadU16(out) || Fail());
}

bool Coperands::U32(std::uint32_t& out) {
    return complete_ && (message_.ReadU32(out) || Fail());
}

void Coperands::U8Or(std::uint8_t& out, std::uint8_t fallback) {
    // A missing optional operand takes the fallback without calling Fail, so its absence alone
    // does not spoil the message.
    if (!complete_ || !message_.ReadU8(out))
        out = fallback;
}

void Coperands::U16Or(std::uint16_t& out, std::uint16_t fallback) {
    if (!complete_ || !message_.ReadU16(out))
        out = fallback;
}

bool Coperands::String(std::string& out) {
    std::uint32_t n = 0;
    if (!U32(n))
        return false;
    // Checked before any byte is looked at; on failure out keeps its old value and the cursor
    // stays behind the length field.
    if (n > message_.Remaining())
        return Fail();
    const char* text = reinterpret_cast<const char*>(message_.Data() + message_.ReadOffset());
    // Unlike Ccombuffer::ReadString, the NUL is optional: length 4 with "abc" and a NUL, or length
    // 3 with "abc" alone, both give "abc". Text ends at the first NUL, but the cursor still passes
    // all n bytes.
    const void* nul = n > 0 ? std::memchr(text, 0, n) : nullptr;
    out.assign(text, nul ? static_cast<const char*>(nul) - text : n);
    message_.SetReadOffset(message_.ReadOffset() + n);
    return true;
}

bool Coperands::Key(std::array<std::uint8_t, kMaxKeyLength>& out, std::uint16_t& length) {
    if (!U16(length))
        return false;
    if (length > message_.Remaining())
        return Fail();
    // Copies at most kMaxKeyLength bytes while length keeps the declared value: for 300, out
    // receives 256 bytes, the cursor moves 300 and length stays 300. Code that walks out must
    // therefore limit length itself.
    message_.ReadBytes(out.data(), kMaxKeyLength, length);
    return true;
}

bool Coperands::Bytes(std::uint32_t n, const std::uint8_t*& out) {
    if (!complete_)
        return false;
    if (n > message_.Remaining())
        return Fail();
    // Points into the message instead of copying, so the result lasts only until the buffer
    // changes or is destroyed.
    out = message_.Data() + message_.ReadOffset();
    message_.SetReadOffset(message_.ReadOffset() + n);
    return true;
}

bool Coperands::Position(PositionRecord& out) {
    return complete_ && (message_.ReadPosition(out) || Fail());
}

bool Coperands::FileDefinition(std::uint8_t* image, std::size_t capacity) {
    return complete_ && (message_.ReadFileDefinition(image, capacity) || Fail());
}

// ---- Request encoders ----

void EncodeFileOpen(Ccombuffer& b, const FileOpenRequest& r) {
    WriteOpcode(b, Opcode::FileOpen);
    b.WriteU8(r.openMode);
    b.WriteString(r.name);
}

void EncodeFileCreate(Ccombuffer& b, const FileCreateRequest& r) {
    WriteOpcode(b, Opcode::FileCreate);
    b.WriteString(r.name);
    b.WriteFileDefinition(r.definition.data(), r.definition.size());
}

void EncodeHandleRequest(Ccombuffer& b, Opcode op, const HandleRequest& r) {
    WriteOpcode(b, op);
    b.WriteU16(r.handle);
}

void EncodeRecordRead(Ccombuffer& b, const RecordReadRequest& r) {
    WriteOpcode(b, Opcode::RecordRead);
    b.WriteU16(r.handle);
    b.WriteU16(r.key);
    b.WriteU8(r.lockFlag);
    b.WriteU8(r.readMode);
    b.WriteU16(r.bufferSize);
    // Length field and byte count come from the same call, so the receiver finds exactly as many
    // key bytes as announced.
    b.WriteU16(r.KeptKeyLength());
    b.WriteBytes(r.keyBytes.data(), r.KeptKeyLength());
}

void EncodeRecordFind(Ccombuffer& b, const RecordFindRequest& r) {
    WriteOpcode(b, Opcode::RecordFind);
    b.WriteU16(r.handle);
    b.WriteU16(r.key);
    b.WriteU8(r.readMode);
    b.WriteU16(r.KeptKeyLength());
    b.WriteBytes(r.keyBytes.data(), r.KeptKeyLength());
}

void EncodeRecordDelete(Ccombuffer& b, const RecordDeleteRequest& r) {
    WriteOpcode(b, Opcode::RecordDelete);
    b.WriteU16(r.handle);
    b.WriteU32(r.address);
    // Nothing in the message says whether a position follows. The receiver decides by protocol
    // version in DecodeRecordDelete, so withPosition has to agree with the version in use.
    if (r.withPosition)
        b.WritePosition(r.position);
}

namespace {

void EncodeRecordWrite(Ccombuffer& b, Opcode op, const RecordWriteRequest& r, bool position) {
    WriteOpcode(b, op);
    b.WriteU16(r.handle);
    b.WriteU16(r.positionKey);
    b.WriteU16(r.recordLength);
    b.WriteBytes(r.record, r.record ? r.recordLength : 0);
    if (position)
        b.WritePosition(r.position);
}

bool DecodeRecordWrite(Ccombuffer& b, RecordWriteRequest& r, bool position) {
    Coperands in(b);
    in.U16(r.handle);
    in.U16(r.positionKey);
    in.U16(r.recordLength);
    // Needs recordLength from the line above. If that read failed, Bytes does nothing, so a stale
    // length is never used. On success r.record points into b, which must stay unchanged while r
    // is in use.
    in.Bytes(r.recordLength, r.record);
    r.withPosition = position;
    if (position)
        in.Position(r.position);
    return in.Complete();
}

} // namespace

void EncodeRecordInsert(Ccombuffer& b, const RecordWriteRequest& r) {
    // An insert carries no position whatever r.withPosition says, and DecodeRecordInsert expects
    // none in any version.
    EncodeRecordWrite(b, Opcode::RecordInsert, r, false);
}

void EncodeRecordUpdate(Ccombuffer& b, const RecordWriteRequest& r) {
    EncodeRecordWrite(b, Opcode::RecordUpdate, r, r.withPosition);
}

void EncodeRecordGet(Ccombuffer& b, const RecordGetRequest& r) {
    WriteOpcode(b, Opcode::RecordGet);
    b.WriteU16(r.handle);
    b.WriteU16(r.key);
    b.WriteU32(r.address);
    b.WriteU8(r.lockFlag);
    b.WriteU16(r.bufferSize);
}

void EncodeHello(Ccombuffer& b, const HelloRequest& r) {
    WriteOpcode(b, Opcode::Hello);
    b.WriteU16(r.lowest);
    b.WriteU16(r.highest);
}

void EncodeBare(Ccombuffer& b, Opcode op) {
    WriteOpcode(b, op);
}

void EncodeDbOpen(Ccombuffer& b, const DbOpenRequest& r) {
    WriteOpcode(b, Opcode::DbOpen);
    b.WriteU16(r.database);
    b.WriteString(r.path);
}

void EncodeStmtOpen(Ccombuffer& b, const StmtOpenRequest& r) {
    WriteOpcode(b, Opcode::StmtOpen);
    b.WriteU16(r.database);
    b.WriteU16(r.statement);
    b.WriteString(r.sql);
}

void EncodeStmtRun(Ccombuffer& b, std::uint16_t statement) {
    // Opens a list of items that the caller appends behind it with EncodeStmtBind, EncodeStmtReset
    // and EncodeStmtExecute.
    WriteOpcode(b, Opcode::StmtRun);
    b.WriteU16(statement);
}

void EncodeStmtBind(Ccombuffer& b, std::uint16_t index, const std::uint8_t* value, std::size_t n) {
    // The index shares its u16 slot with kStmtReset and kStmtExecute, so a parameter index must
    // never equal either. The value goes out without a length, so its own bytes have to tell the
    // receiver where it ends.
    b.WriteU16(index);
    b.WriteBytes(value, n);
}

void EncodeStmtReset(Ccombuffer& b) {
    b.WriteU16(kStmtReset);
}

void EncodeStmtExecute(Ccombuffer& b) {
    b.WriteU16(kStmtExecute);
}

// ---- Request decoders ----

bool DecodeFileOpen(Ccombuffer& b, FileOpenRequest& r) {
    Coperands in(b);
    in.U8Or(r.openMode, kDefaultOpenMode);
    in.String(r.name);
    return in.Complete();
}

bool DecodeFileCreate(Ccombuffer& b, FileCreateRequest& r) {
    Coperands in(b);
    in.String(r.name);
    // The image does not store how many entries arrived, so anything left from earlier use would
    // look like part of the definition.
    r.definition.fill(0);
    in.FileDefinition(r.definition.data(), r.definition.size());
    return in.Complete();
}

bool DecodeHandleRequest(Ccombuffer& b, HandleRequest& r) {
    Coperands in(b);
    in.U16(r.handle);
    return in.Complete();
}

bool DecodeRecordRead(Ccombuffer& b, RecordReadRequest& r) {
    Coperands in(b);
    in.U16(r.handle);
    in.U16(r.key);
    in.U8(r.lockFlag);
    in.U8(r.readMode);
    in.U16(r.bufferSize);
    in.Key(r.keyBytes, r.keyLength);
    return in.Complete();
}

bool DecodeRecordFind(Ccombuffer& b, RecordFindRequest& r) {
    Coperands in(b);
    in.U16(r.handle);
    in.U16(r.key);
    in.U8(r.readMode);
    in.Key(r.keyBytes, r.keyLength);
    return in.Complete();
}

bool DecodeRecordDelete(Ccombuffer& b, RecordDeleteRequest& r, std::uint16_t highest) {
    Coperands in(b);
    in.U16(r.handle);
    in.U32(r.address);
    // highest is the protocol version that decides the layout: from kPositionVersion on the
    // position is required, and a message without it fails to decode.
    r.withPosition = highest >= kPositionVersion;
    if (r.withPosition)
        in.Position(r.position);
    return in.Complete();
}

bool DecodeRecordInsert(Ccombuffer& b, RecordWriteRequest& r) {
    return DecodeRecordWrite(b, r, false);
}

bool DecodeRecordUpdate(Ccombuffer& b, RecordWriteRequest& r, std::uint16_t highest) {
    return DecodeRecordWrite(b, r, highest >= kPositionVersion);
}

bool DecodeRecordGet(Ccombuffer& b, RecordGetRequest& r) {
    Coperands in(b);
    in.U16(r.handle);
    in.U16(r.key);
    in.U32(r.address);
    in.U8(r.lockFlag);
    in.U16(r.bufferSize);
    return in.Complete();
}

bool DecodeHello(Ccombuffer& b, HelloRequest& r) {
    Coperands in(b);
    in.U16(r.lowest);
    // The fallback is evaluated after lowest was read, so a message with the single version 3
    // becomes the range 3 to 3.
    in.U16Or(r.highest, r.lowest);
    return in.Complete();
}

bool DecodeDbOpen(Ccombuffer& b, DbOpenRequest& r) {
    Coperands in(b);
    in.U16(r.database);
    in.String(r.path);
    return in.Complete();
}

bool DecodeStmtOpen(Ccombuffer& b, StmtOpenRequest& r) {
    Coperands in(b);
    in.U16(r.database);
    in.U16(r.statement);
    in.String(r.sql);
    return in.Complete();
}

bool DecodeStmtRun(Ccombuffer& b, std::uint16_t& statement) {
    Coperands in(b);
    in.U16(statement);
    return in.Complete();
}

bool NextStmtItem(Ccombuffer& b, std::uint16_t& code) {
    // False when fewer than two bytes are left, which ends the item list. After a parameter index
    // the caller must read the value from b before calling again, or value bytes would be taken
    // for a code.
    return b.ReadU16(code);
}

// ---- Reply encoders ----

void WriteStatus(Ccombuffer& b, Status s) {
    b.WriteU32(s);
}

void WriteFailure(Ccombuffer& b, Status s, std::string_view text) {
    b.WriteU32(s);
    b.WriteString(text);
}

void WriteFileOpenReply(Ccombuffer& b, std::uint16_t handle, std::uint16_t flags,
                        std::uint16_t recordLength, const CKeyAdmin* keys, std::uint16_t keyCount) {
    b.WriteU32(status::Ok);
    b.WriteU16(handle);
    b.WriteU16(flags);
    b.WriteU16(recordLength);
    // The count goes first because descriptors vary in size with their segments. keys must hold at
    // least keyCount elements.
    b.WriteU16(keyCount);
    for (std::uint16_t k = 0; k < keyCount; ++k)
        b.WriteKeyDescriptor(keys[k]);
}

void WriteRecordCountReply(Ccombuffer& b, std::uint32_t count) {
    b.WriteU32(status::Ok);
    b.WriteU32(count);
}

void WriteRecordReply(Ccombuffer& b, Status s, const PositionRecord& position, std::uint32_t locked,
                      const std::uint8_t* record, std::uint16_t length) {
    b.WriteU32(s);
    // The length stands ahead of the position while the record bytes come last; ReadRecordReply
    // relies on this split.
    b.WriteU16(length);
    b.WritePosition(position);
    b.WriteU32(locked);
    b.WriteBytes(record, record ? length : 0);
}

std::uint32_t RecordReplyOverhead(const PositionRecord& position) {
    const std::uint32_t key = std::min(position.pos.KeyLength(), kMaxKeyLength);
    // Size of a record reply without its record: status, length, position with key, lock value.
    // That is 26 bytes plus the key, so 36 for a 10-byte key and at most 282. Change it together
    // with WriteRecordReply and WritePosition.
    return 4 + 2 + (2 + 4 + 4 + 4 + 2 + key) + 4;
}

void WritePositionReply(Ccombuffer& b, const PositionRecord& position) {
    b.WriteU32(status::Ok);
    b.WritePosition(position);
}

void WritePositionLockReply(Ccombuffer& b, const PositionRecord& position, std::uint32_t locked) {
    b.WriteU32(status::Ok);
    b.WritePosition(position);
    b.WriteU32(locked);
}

void WriteFileStatReply(Ccombuffer& b, const std::uint8_t* image, std::size_t size) {
    b.WriteU32(status::Ok);
    b.WriteFileDefinition(image, size);
}

void WriteStmtOpenReply(Ccombuffer& b, std::uint16_t parameters, std::uint16_t columns) {
    b.WriteU32(status::Ok);
    b.WriteU16(parameters);
    b.WriteU16(columns);
}

void WriteRowStatus(Ccombuffer& b, Status s) {
    b.WriteU32(s);
}

// ---- Reply decoders ----

bool ReadStatus(Ccombuffer& b, Status& s) {
    std::uint32_t v = 0;
    if (!b.ReadU32(v))
        return false;
    s = v;
    return true;
}

std::string ReadFailureText(Ccombuffer& b) {
    std::string text;
    Coperands in(b);
    // The result is ignored on purpose: a missing or cut text gives an empty string.
    in.String(text);
    return text;
}

bool ReadFileOpenReply(Ccombuffer& b, FileOpenReply& r) {
    Coperands in(b);
    in.U16(r.handle);
    in.U16(r.flags);
    in.U16(r.recordLength);
    in.U16(r.keyCount);
    // Checked before the count is used, so a cut reply does not size the list from a stale
    // keyCount. The descriptors are then read from b directly, going on where the operand reader
    // stopped.
    if (!in.Complete())
        return false;
    r.keys.assign(r.keyCount, CKeyAdmin{});
    for (CKeyAdmin& key : r.keys)
        if (!b.ReadKeyDescriptor(key))
            return false;
    return true;
}

bool ReadRecordCountReply(Ccombuffer& b, std::uint32_t& count) {
    return b.ReadU32(count);
}

bool ReadRecordReply(Ccombuffer& b, RecordReply& r) {
    Coperands in(b);
    in.U16(r.length);
    in.Position(r.position);
    in.U32(r.locked);
    const std::uint8_t* bytes = nullptr;
    // Bytes also fails after any earlier miss, so this one test covers length, position and lock
    // value too.
    if (!in.Bytes(r.length, bytes))
        return false;
    // Copied out so that the reply stays valid after the buffer is reused.
    r.record.assign(bytes, bytes + r.length);
    return true;
}

bool ReadPositionReply(Ccombuffer& b, PositionRecord& position) {
    return b.ReadPosition(position);
}

bool ReadPositionLockReply(Ccombuffer& b, PositionLockReply& r) {
    Coperands in(b);
    in.Position(r.position);
    in.U32(r.locked);
    return in.Complete();
}

bool ReadFileStatReply(Ccombuffer& b, std::uint8_t* image, std::size_t capacity) {
    return b.ReadFileDefinition(image, capacity);
}

bool ReadStmtOpenReply(Ccombuffer& b, StmtOpenReply& r) {
    Coperands in(b);
    in.U16(r.parameters);
    in.U16(r.columns);
    return in.Complete();
}

} // namespace orv::wire
