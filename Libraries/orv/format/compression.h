// Record compression of compressed files.
//
// A compressed record is a sequence of groups: a u16 literal count c, c literal
// bytes, then a u16 run length r and the one byte repeated r times. The last
// group may end after its literals. Only runs of more than 5 equal bytes are
// written as runs; a literal count of 0 starts a group that is a run at once.
#pragma once

#include "orv/os/status.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::format {

// Longest compressed record (record and chain lengths are 16-bit).
inline constexpr std::size_t kMaxCompressedLength = 65535;

// Compresses `length` bytes into `out` (replacing its contents). Answers
// OutOfMemory (101) when the compressed form would exceed 65535 bytes or
// memory runs out; `out` is then empty.
Status CompressRecord(const std::uint8_t* record, std::uint16_t length,
                      std::vector<std::uint8_t>& out);

// Expands compressed bytes into `dest` of `dest_size` bytes. `*length` receives
// the full expanded length, also the bytes that did not fit. Answers BadData (2)
// for a malformed record (a lone trailing byte, a literal count beyond the
// input, a run header cut short), BufferTooSmall (22) when the expanded record
// is longer than the destination (which then holds its first bytes), else Ok.
Status ExpandRecord(const std::uint8_t* in, std::size_t in_size, std::uint8_t* dest,
                    std::size_t dest_size, std::size_t* length);

} // namespace orv::format
