// The SQL wire value: how statement parameters travel to the server and result
// columns back. A u16 type code, then its payload (all little-endian):
//   0 NULL   (none)
//   1 text   u16 byte count, that many bytes of UTF-8, no terminator
//   2 blob   u16 byte count, that many bytes
//   3 integer  8 bytes, two's complement
//   4 double   8 bytes, IEEE 754 binary64
#pragma once

#include "orv/os/status.h"
#include "orv/sql/sql_error_log.h"
#include "orv/sql/sql_field.h"
#include "orv/wire/combuffer.h"

#include <cstddef>
#include <cstdint>

namespace orv {

enum class SqlValueType : std::uint16_t { Null = 0, Text = 1, Blob = 2, Integer = 3, Double = 4 };

// The largest text or blob a wire value carries.
inline constexpr std::size_t kMaxSqlWireBytes = 0xFFFF;

// Reads one wire value at the cursor and hands it to `target` (texts and blobs
// with SQLITE_TRANSIENT, so the target copies them). A text or blob whose count
// runs past the message takes the bytes that remain. An unknown type code is
// logged to the error log and read as NULL, the cursor staying after the code.
// A value cut inside its type code, count or number reads as NULL and the
// cursor moves to the end of the message. Returns `buffer` for chaining.
Ccombuffer& ReadSqlValue(Ccombuffer& buffer, SqlField* target);

// Writers of one wire value. A text or blob of more than 65535 bytes cannot be
// carried: nothing is written and the answer is 209 (invalid value).
void WriteSqlNull(Ccombuffer& buffer);
Status WriteSqlText(Ccombuffer& buffer, const void* bytes, std::size_t length);
Status WriteSqlBlob(Ccombuffer& buffer, const void* bytes, std::size_t length);
void WriteSqlInt64(Ccombuffer& buffer, std::int64_t value);
void WriteSqlDouble(Ccombuffer& buffer, double value);

} // namespace orv
