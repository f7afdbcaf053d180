// Hand-made record-file requests and a plain reading of record replies for
// the session tests. Written from the byte layouts directly (not through the
// protocol encoders) so that the tests check the encoders too.
#pragma once

#include "support/session_harness.h"

#include <cstdint>
#include <string>

namespace orvstest {

// Requests (payloads, opcode first).
Bytes OpenRequest(const std::string& name, std::uint8_t mode = 3);
Bytes CloseRequest(std::uint16_t handle);
Bytes CountRequest(std::uint16_t handle);
Bytes ReadRequest(std::uint16_t handle, std::uint16_t key, std::uint8_t lock, std::uint8_t mode,
                  std::uint16_t bufferSize, const Bytes& keyBytes);
Bytes FindRequest(std::uint16_t handle, std::uint16_t key, std::uint8_t mode,
                  const Bytes& keyBytes);
Bytes InsertRequest(std::uint16_t handle, const Bytes& record, std::uint16_t positionKey = 0);
Bytes GetRequest(std::uint16_t handle, std::uint16_t key, std::uint32_t address, std::uint8_t lock,
                 std::uint16_t bufferSize);
Bytes UnlockRequest(std::uint16_t handle);
Bytes StatRequest(std::uint16_t handle);

// The fields of a position record and of a record reply.
struct Pos {
    std::uint16_t key = 0;
    std::uint32_t previous = 0, current = 0, next = 0;
    Bytes keyBytes;
};
Bytes PosBytes(const Pos& p);

struct Reply {
    std::uint32_t status = 0;
    bool hasFields = false; // status 0, 22 or 401 of a record reply
    std::uint16_t length = 0;
    Pos pos;
    std::uint32_t locked = 0;
    Bytes record;
    std::string text; // the S of a failure
};
// Reads a RecordRead / RecordGet reply; `ok` is false when the bytes do not
// match the layout exactly (too short or bytes left over).
Reply ParseRecordReply(const Bytes& payload, bool* ok = nullptr);
// Reads status and P (RecordFind, RecordInsert) or status, P and R (delete, update).
Reply ParsePositionReply(const Bytes& payload, bool withLock, bool* ok = nullptr);
std::uint32_t StatusOf(const Bytes& payload);
// Status and S.
Bytes Failure(std::uint32_t status, const std::string& text);

} // namespace orvstest
