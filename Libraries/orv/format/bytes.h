// Byte-level access to record-file fields.
//
// 16-bit fields are little-endian. Every 32-bit page number, record address and
// count in a record file is stored halves-swapped: high 16 bits first, then the
// low 16 bits, each half little-endian (read as a little-endian word, the stored
// value is the true value rotated left by 16). 24-bit page numbers are stored as
// their high byte followed by their low 16 bits little-endian.
#pragma once

#include <cstdint>

namespace orv::format {

inline constexpr std::uint32_t kNone32 = 0xFFFFFFFFu; // no page, no address
inline constexpr std::uint32_t kNone24 = 0xFFFFFFu;   // no page in a 24-bit link

inline constexpr std::uint32_t SwapHalves(std::uint32_t v) { return (v << 16) | (v >> 16); }

inline std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
// Halves-swapped 32-bit field.
inline std::uint32_t GetSwapped(const std::uint8_t* p) { return SwapHalves(GetU32(p)); }
inline void PutSwapped(std::uint8_t* p, std::uint32_t v) { PutU32(p, SwapHalves(v)); }
// 24-bit page number: high byte, then low 16 bits little-endian.
inline std::uint32_t GetU24(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 16) | GetU16(p + 1);
}
inline void PutU24(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    PutU16(p + 1, static_cast<std::uint16_t>(v));
}

} // namespace orv::format
