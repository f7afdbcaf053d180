// What a record file keeps and changes of each handle attached to it: the
// handle's position (key number, key bytes, previous, current and next record)
// and its open-mode byte. Record operations move the position; record locks
// are owned by the handle object. The handle layer's Cihandle builds on it.
#pragma once

#include "orv/file/position.h"

#include <cstdint>

namespace orv {

// Open-mode bits of a handle and of the file it opened (3 by default).
inline constexpr std::uint8_t kDefaultHandleOpenMode = 3;
inline constexpr std::uint8_t kOpenExclusive = 0x04;      // exclusive in this process
inline constexpr std::uint8_t kOpenNoWriteThrough = 0x08; // updates are not forced to disk
inline constexpr std::uint8_t kOpenRecovery = 0x10;       // page numbers and CRCs not checked

class Cfilehandle {
public:
    virtual ~Cfilehandle() = default;

    PositionRecord position;
    std::uint8_t openMode = kDefaultHandleOpenMode;
};

} // namespace orv
