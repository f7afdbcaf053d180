// The ORV wire protocol as both ends speak it: frames, opcodes, the version
// handshake, the layout of every request and reply, and an operand reader that
// knows which operands a request really carried.
//
// Frame: u16 payload length n, then n payload bytes (little-endian throughout).
// A length of 0 from the client ends the session; 0xFFFF is a keep-alive with
// no payload. The server never sends either, so a reply payload is 1..65534
// bytes.
//
// Request payload: u16 opcode, then its operands. Reply payload: u32 status;
// status 0, 22 (a cut record) and 401 (more frames of the same answer follow)
// carry the opcode's reply fields, other statuses mostly a string S with a
// text. Compound operands: S (u32 length = text length + 1, text, NUL), P
// (position record), KD (key descriptor) and FD (file definition), written and
// read through Ccombuffer.
//
// The request encoders write the opcode and the operands; the decoders read
// the operands after the opcode, which the dispatcher has already read, and
// answer false when an operand that has no default was missing: such a request
// must not be acted on.
#pragma once

#include "orv/file/key_table.h"
#include "orv/file/position.h"
#include "orv/format/file_definition.h"
#include "orv/os/status.h"
#include "orv/wire/combuffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::wire {

// ---- Frames ----

inline constexpr std::size_t kFrameHeaderSize = 2;
inline constexpr std::uint16_t kEndFrame = 0;
inline constexpr std::uint16_t kKeepAliveFrame = 0xFFFF;
inline constexpr std::uint32_t kMaxPayload = 65534;

// True for a payload length a frame may carry (1..65534).
inline constexpr bool IsPayloadLength(std::size_t n) {
    return n >= 1 && n <= kMaxPayload;
}
// The length field of a frame.
std::uint16_t FrameLength(const std::uint8_t* header);
// Appends a frame (length field and payload) to `out`; false, and nothing
// appended, when the payload length is not 1..65534.
bool AppendFrame(std::vector<std::uint8_t>& out, const std::uint8_t* payload, std::size_t n);
// Appends the two-byte frames that carry no payload.
void AppendEndFrame(std::vector<std::uint8_t>& out);
void AppendKeepAlive(std::vector<std::uint8_t>& out);

// ---- Versions ----

inline constexpr std::uint16_t kLowestVersion = 3;
inline constexpr std::uint16_t kHighestVersion = 7;
// From this highest client version on, files opened afterwards read ahead and
// RecordDelete / RecordUpdate carry the client's position.
inline constexpr std::uint16_t kPositionVersion = 6;

// The server accepts a client range that overlaps its own.
inline constexpr bool HelloAccepted(std::uint16_t lowest, std::uint16_t highest) {
    return highest >= kLowestVersion && lowest <= kHighestVersion;
}

// ---- Opcodes ----

enum class Opcode : std::uint16_t {
    FileOpen = 0,
    FileClose = 1,
    FileCreate = 2,
    RecordCount = 3,
    RecordRead = 4,
    RecordFind = 5,
    RecordDelete = 6,
    RecordInsert = 7,
    RecordUpdate = 8,
    RecordGet = 9,
    RecordUnlock = 10,
    Hello = 11,
    FileStat = 12,
    FilesShared = 13,
    FilesExclusive = 14,
    EndSession = 15,
    DbOpen = 18,
    DbClose = 19,
    DbInterrupt = 20,
    StmtOpen = 21,
    StmtClose = 22,
    StmtRun = 23,
};

// The request's name ("RecordRead"), or null for an unassigned opcode.
const char* OpcodeName(std::uint16_t opcode);
// Opcodes 16, 17 and 24 and above.
bool IsUnassigned(std::uint16_t opcode);

// ---- Statuses the protocol layer itself produces ----

inline constexpr Status kMalformed = status::NotSupported; // a request missing an operand
inline constexpr const char* kMalformedText = "Malformed request";
// Texts of refusals the server's sessions send and its clients tell apart.
inline constexpr const char* kOutOfMemoryText = "Out of memory";
inline constexpr const char* kDatabaseAlreadyOpenText = "Database already open";
inline constexpr const char* kInvalidDatabasePathText = "Invalid database path";
inline constexpr std::uint16_t kDefaultOpenMode = 3;
inline constexpr std::uint32_t kNoLockedRecord = 0xFFFFFFFFu;
// StmtRun item codes other than a parameter index.
inline constexpr std::uint16_t kStmtReset = 0xFFFF;
inline constexpr std::uint16_t kStmtExecute = 0xFFFE;

// ---- Operand reader ----

// Reads a request's operands in order from a message. Once an operand is
// missing every later one is missing too, so a cut request is never read from
// the bytes of an earlier field. Complete() tells whether every operand that
// was asked for was present.
class Coperands {
public:
    explicit Coperands(Ccombuffer& message) : message_(message) {}

    bool U8(std::uint8_t& out);
    bool U16(std::uint16_t& out);
    bool U32(std::uint32_t& out);
    // Operands with a default: a payload that ends before them takes the
    // default and stays complete.
    void U8Or(std::uint8_t& out, std::uint8_t fallback);
    void U16Or(std::uint16_t& out, std::uint16_t fallback);
    // S: absent when the length field is missing or its stated length runs
    // past the payload; otherwise the bytes up to the first NUL within the
    // stated length (all of them when there is none).
    bool String(std::string& out);
    // u16 key length and that many key bytes: the first 256 are kept, all are
    // consumed; absent when the bytes run past the payload.
    bool Key(std::array<std::uint8_t, kMaxKeyLength>& out, std::uint16_t& length);
    // `n` bytes in place (valid until the message changes); absent when fewer remain.
    bool Bytes(std::uint32_t n, const std::uint8_t*& out);
    bool Position(PositionRecord& out);
    // FD into an in-memory image of `capacity` bytes (see Ccombuffer::ReadFileDefinition).
    bool FileDefinition(std::uint8_t* image, std::size_t capacity);

    bool Complete() const { return complete_; }
    bool AtEnd() const { return message_.Remaining() == 0; }

private:
    bool Fail() { return complete_ = false; }

    Ccombuffer& message_;
    bool complete_ = true;
};

// ---- Requests ----

struct FileOpenRequest {
    std::uint8_t openMode = kDefaultOpenMode;
    std::string name;
};

struct FileCreateRequest {
    std::string name;
    // The definition as an in-memory image (header and at most 24 entries).
    std::array<std::uint8_t, kFileDefinitionImageSize> definition{};
};

// Requests whose only operand is a handle: FileClose, RecordCount,
// RecordUnlock, FileStat (file handles), DbClose, DbInterrupt (database
// handles) and StmtClose (statement handles).
struct HandleRequest {
    std::uint16_t handle = 0;
};

struct RecordReadRequest {
    std::uint16_t handle = 0;
    std::uint16_t key = 0;
    std::uint8_t lockFlag = 0;
    std::uint8_t readMode = 0;
    std::uint16_t bufferSize = 0;
    std::uint16_t keyLength = 0; // as sent; at most 256 bytes are kept
    std::array<std::uint8_t, kMaxKeyLength> keyBytes{};
    std::uint16_t KeptKeyLength() const {
        return keyLength < kMaxKeyLength ? keyLength : kMaxKeyLength;
    }
};

struct RecordFindRequest {
    std::uint16_t handle = 0;
    std::uint16_t key = 0;
    std::uint8_t readMode = 0;
    std::uint16_t keyLength = 0;
    std::array<std::uint8_t, kMaxKeyLength> keyBytes{};
    std::uint16_t KeptKeyLength() const {
        return keyLength < kMaxKeyLength ? keyLength : kMaxKeyLength;
    }
};

struct RecordDeleteRequest {
    std::uint16_t handle = 0;
    std::uint32_t address = 0;
    bool withPosition = false; // highest client version 6 or more
    PositionRecord position;
};

// RecordInsert (no position ever) and RecordUpdate.
struct RecordWriteRequest {
    std::uint16_t handle = 0;
    std::uint16_t positionKey = 0;
    std::uint16_t recordLength = 0;
    const std::uint8_t* record = nullptr; // decoded: points into the message
    bool withPosition = false;            // RecordUpdate of a version-6 client
    PositionRecord position;
};

struct RecordGetRequest {
    std::uint16_t handle = 0;
    std::uint16_t key = 0;
    std::uint32_t address = 0;
    std::uint8_t lockFlag = 0;
    std::uint16_t bufferSize = 0;
};

struct HelloRequest {
    std::uint16_t lowest = 0;
    std::uint16_t highest = 0; // equal to lowest when the payload ends before it
};

struct DbOpenRequest {
    std::uint16_t database = 0;
    std::string path;
};

struct StmtOpenRequest {
    std::uint16_t database = 0;
    std::uint16_t statement = 0;
    std::string sql;
};

// Encoders: opcode and operands.
void EncodeFileOpen(Ccombuffer& b, const FileOpenRequest& r);
void EncodeFileCreate(Ccombuffer& b, const FileCreateRequest& r);
void EncodeHandleRequest(Ccombuffer& b, Opcode op, const HandleRequest& r);
void EncodeRecordRead(Ccombuffer& b, const RecordReadRequest& r);
void EncodeRecordFind(Ccombuffer& b, const RecordFindRequest& r);
void EncodeRecordDelete(Ccombuffer& b, const RecordDeleteRequest& r);
void EncodeRecordInsert(Ccombuffer& b, const RecordWriteRequest& r);
void EncodeRecordUpdate(Ccombuffer& b, const RecordWriteRequest& r);
void EncodeRecordGet(Ccombuffer& b, const RecordGetRequest& r);
void EncodeHello(Ccombuffer& b, const HelloRequest& r);
// FilesShared, FilesExclusive and EndSession: the opcode alone.
void EncodeBare(Ccombuffer& b, Opcode op);
void EncodeDbOpen(Ccombuffer& b, const DbOpenRequest& r);
void EncodeStmtOpen(Ccombuffer& b, const StmtOpenRequest& r);
// StmtRun: the statement handle, then items appended one by one.
void EncodeStmtRun(Ccombuffer& b, std::uint16_t statement);
// A bind item: the parameter index (0-based) followed by an encoded SQL value.
void EncodeStmtBind(Ccombuffer& b, std::uint16_t index, const std::uint8_t* value, std::size_t n);
void EncodeStmtReset(Ccombuffer& b);
void EncodeStmtExecute(Ccombuffer& b);

// Decoders: the operands after the opcode. False when a required operand
// was missing. `highest` is the client's highest protocol version.
bool DecodeFileOpen(Ccombuffer& b, FileOpenRequest& r);
bool DecodeFileCreate(Ccombuffer& b, FileCreateRequest& r);
bool DecodeHandleRequest(Ccombuffer& b, HandleRequest& r);
bool DecodeRecordRead(Ccombuffer& b, RecordReadRequest& r);
bool DecodeRecordFind(Ccombuffer& b, RecordFindRequest& r);
bool DecodeRecordDelete(Ccombuffer& b, RecordDeleteRequest& r, std::uint16_t highest);
bool DecodeRecordInsert(Ccombuffer& b, RecordWriteRequest& r);
bool DecodeRecordUpdate(Ccombuffer& b, RecordWriteRequest& r, std::uint16_t highest);
bool DecodeRecordGet(Ccombuffer& b, RecordGetRequest& r);
bool DecodeHello(Ccombuffer& b, HelloRequest& r);
bool DecodeDbOpen(Ccombuffer& b, DbOpenRequest& r);
bool DecodeStmtOpen(Ccombuffer& b, StmtOpenRequest& r);
// The statement handle of a StmtRun; the items follow at the cursor.
bool DecodeStmtRun(Ccombuffer& b, std::uint16_t& statement);
// The next StmtRun item code; false when the payload has ended. A code below
// the parameter count is followed by an SQL value at the cursor.
bool NextStmtItem(Ccombuffer& b, std::uint16_t& code);

// ---- Replies ----

// Status alone (205, 1, the answer of FilesShared/FilesExclusive, 9 at the
// end of a StmtRun, and status 0 of requests without reply fields).
void WriteStatus(Ccombuffer& b, Status s);
// A failing status with its text (the empty string when none is known).
void WriteFailure(Ccombuffer& b, Status s, std::string_view text);
// FileOpen: u16 handle, u16 file flags, u16 record length, u16 key count, KD per key.
void WriteFileOpenReply(Ccombuffer& b, std::uint16_t handle, std::uint16_t flags,
                        std::uint16_t recordLength, const CKeyAdmin* keys, std::uint16_t keyCount);
void WriteRecordCountReply(Ccombuffer& b, std::uint32_t count);
// RecordRead / RecordGet and every frame of a read-ahead batch: status (0, 22
// or 401), u16 record length, P, R locked record, the record bytes.
void WriteRecordReply(Ccombuffer& b, Status s, const PositionRecord& position, std::uint32_t locked,
                      const std::uint8_t* record, std::uint16_t length);
// Payload bytes of a record reply before the record bytes.
std::uint32_t RecordReplyOverhead(const PositionRecord& position);
// RecordFind and RecordInsert: status 0 and P.
void WritePositionReply(Ccombuffer& b, const PositionRecord& position);
// RecordDelete and RecordUpdate: status 0 and P, R locked record.
void WritePositionLockReply(Ccombuffer& b, const PositionRecord& position, std::uint32_t locked);
// FileStat: status 0 and FD from an in-memory definition image.
void WriteFileStatReply(Ccombuffer& b, const std::uint8_t* image, std::size_t size);
// StmtOpen: status 0, u16 parameter count, u16 column count.
void WriteStmtOpenReply(Ccombuffer& b, std::uint16_t parameters, std::uint16_t columns);
// A StmtRun row frame starts with its status (401 or 0); the SQL layer
// appends one value per column.
void WriteRowStatus(Ccombuffer& b, Status s);

// Reply decoders (the client's side). Each reads from the cursor; false when
// a field is missing.
bool ReadStatus(Ccombuffer& b, Status& s);
// The S after a failing status; empty when the reply ends without one.
std::string ReadFailureText(Ccombuffer& b);

struct FileOpenReply {
    std::uint16_t handle = 0;
    std::uint16_t flags = 0;
    std::uint16_t recordLength = 0;
    std::uint16_t keyCount = 0;
    std::vector<CKeyAdmin> keys;
};
struct RecordReply {
    std::uint16_t length = 0;
    PositionRecord position;
    std::uint32_t locked = kNoLockedRecord;
    std::vector<std::uint8_t> record;
};
struct PositionLockReply {
    PositionRecord position;
    std::uint32_t locked = kNoLockedRecord;
};
struct StmtOpenReply {
    std::uint16_t parameters = 0;
    std::uint16_t columns = 0;
};

// The fields after a status 0 (or 22/401 for records).
bool ReadFileOpenReply(Ccombuffer& b, FileOpenReply& r);
bool ReadRecordCountReply(Ccombuffer& b, std::uint32_t& count);
bool ReadRecordReply(Ccombuffer& b, RecordReply& r);
bool ReadPositionReply(Ccombuffer& b, PositionRecord& position);
bool ReadPositionLockReply(Ccombuffer& b, PositionLockReply& r);
bool ReadFileStatReply(Ccombuffer& b, std::uint8_t* image, std::size_t capacity);
bool ReadStmtOpenReply(Ccombuffer& b, StmtOpenReply& r);

} // namespace orv::wire
