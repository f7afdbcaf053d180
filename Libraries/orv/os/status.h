// ORV status codes: the one number every record-file, handle, client and SQL
// operation returns, and that the server sends as the status of every reply.
#pragma once

#include <cstdint>

namespace orv {

using Status = unsigned int;

namespace status {
inline constexpr Status Ok = 0;
inline constexpr Status NotSupported = 1;      // operation or read mode not supported
inline constexpr Status BadData = 2;           // damaged page, chain, directory or record
inline constexpr Status NotOpen = 3;           // file (or OS handle) not open
inline constexpr Status KeyNotFound = 4;       // exact read missed; record to change is gone
inline constexpr Status DuplicateKey = 5;      // duplicate in a key without duplicates
inline constexpr Status BadKeyNumber = 6;      // key number out of range
inline constexpr Status NoCurrent = 8;         // no current record or key
inline constexpr Status EndOfFile = 9;         // nothing more in the direction read
inline constexpr Status KeyNotModifiable = 10; // update changes a fixed key
inline constexpr Status BadFileName = 11;      // empty name, path too long, no name object
inline constexpr Status FileNotFound = 12;     // file or path not found
inline constexpr Status IndexTooDeep = 13;     // index deeper than 16 levels
inline constexpr Status KeyTooLong = 21;       // key longer than 256 bytes
inline constexpr Status BufferTooSmall = 22;   // data cut to the buffer
inline constexpr Status TooManySegments = 26;  // too many segments for the page size
inline constexpr Status SlotTooLarge = 28;     // slot larger than the page allows
inline constexpr Status NotRecordFile = 30;    // first bytes of page 0 wrong
inline constexpr Status SegmentFlagsDiffer = 45;
inline constexpr Status OsError = 79;          // any other operating-system error
inline constexpr Status NoRecordAtAddress = 82;
inline constexpr Status RecordLocked = 84;     // locked by another handle, or lock table full
inline constexpr Status FileInUse = 85;        // sharing violation or exclusive elsewhere
inline constexpr Status AccessDenied = 94;
inline constexpr Status NoConnection = 99;     // no connection, name kind unsupported, bad reply
inline constexpr Status OutOfMemory = 101;
inline constexpr Status ClientNotInitialised = 201;
inline constexpr Status HelloRefused = 205;    // hello missing or protocol version refused
inline constexpr Status CrcErrorDisk = 206;    // CRC error in a page read from disk
inline constexpr Status CrcErrorCache = 207;   // CRC error in a page held in the cache
inline constexpr Status FileFull = 208;        // page limit reached
inline constexpr Status InvalidValue = 209;    // invalid field value
inline constexpr Status ConnectionBusy = 210;
inline constexpr Status NoReply = 400;         // no reply received in time
inline constexpr Status MoreData = 401;        // a further reply of the same request follows
} // namespace status

// True for the codes of the table above.
bool IsKnownStatus(Status s);

} // namespace orv
