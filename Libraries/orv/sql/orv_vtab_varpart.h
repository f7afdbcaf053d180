// The variable part of a record as "orv" tables read and write it: the bytes
// of the record image after the file's fixed part, stored in a small run
// encoding.
//
// The encoded part starts with the marker byte 0x01; a part that is empty or
// starts with another byte holds no bytes. After the marker every byte other
// than 0x10 stands for itself; 0x10 0x00 stands for one byte 0x10; and after a
// byte b that stood for itself, 0x10 n (n from 3 to 255) says that b repeats
// until the run holds n bytes b. The writer shrinks runs of three or more
// equal bytes (other than 0x10) to three bytes, a run longer than 255 to
// several, and never counts 0x10 in a run:
//   AAAAAB -> 01 'A' 10 05 'B'     AAB -> 01 'A' 'A' 'B'     10 -> 01 10 00
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

inline constexpr std::uint8_t kVariablePartMarker = 0x01;
inline constexpr std::uint8_t kVariablePartEscape = 0x10;

// Decodes `size` encoded bytes into `out`, storing at most `room` bytes;
// answers how many bytes the part decodes to (also those not stored). A count
// n of 1 or 2 after 0x10 makes the run n bytes long.
std::size_t DecodeVariablePart(const std::uint8_t* encoded, std::size_t size, std::uint8_t* out,
                               std::size_t room);

// Appends the encoding of `size` bytes (marker first) to `out`.
void EncodeVariablePart(const std::uint8_t* bytes, std::size_t size,
                        std::vector<std::uint8_t>& out);

} // namespace orv
