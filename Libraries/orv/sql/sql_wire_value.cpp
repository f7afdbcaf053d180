/*
 * Moves single SQL values between a message buffer and the field interface. Reading takes the type
 * code first, and that code decides both how many bytes follow and which setter of the target is
 * called; each path that returns has called one setter, so the target is not left with an older
 * value. Writing mirrors this, type code before payload. The buffer's read offset is the only
 * position kept, so consecutive values are read by calling the reader again.
 */
#include "orv/sql/sql_wire_value.h"

#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>

namespace orv {
namespace {

// A value cut short by the end of the message: NULL, and the rest is consumed.
Ccombuffer& CutShort(Ccombuffer& buffer, SqlField* target) {
    // With nothing left to read, later values expected from the same message come out as NULL too,
    // instead of being decoded from the leftover bytes.
    buffer.SetReadOffset(buffer.Length());
    target->SetNull();
    return buffer;
}

Status WriteSized(Ccombuffer& buffer, SqlValueType type, const void* bytes, std::size_t length) {
    // Refused before the type code is written, since the u16 count could not hold the length:
    // 65536 would be sent as 0 and its bytes read as further values.
    if (length > kMaxSqlWireBytes)
        return status::InvalidValue;
    buffer.WriteU16(static_cast<std::uint16_t>(type));
    buffer.WriteU16(static_cast<std::uint16_t>(length));
    buffer.WriteBytes(bytes, length);
    return status::Ok;
}

} // namespace

Ccombuffer& ReadSqlValue(Ccombuffer& buffer, SqlField* target) {
    std::uint16_t type = 0;
    if (!buffer.ReadU16(type))
        return CutShort(buffer, target);
    switch (static_cast<SqlValueType>(type)) {
    case SqlValueType::Null:
        target->SetNull();
        break;
    case SqlValueType::Text:
    case SqlValueType::Blob: {
        std::uint16_t count = 0;
        if (!buffer.ReadU16(count))
            return CutShort(buffer, target);
        // With a count of 10 and 4 bytes left, 4 are taken, which also keeps the pointer below
        // within the message.
        const std::uint32_t taken = count < buffer.Remaining() ? count : buffer.Remaining();
        // An empty payload still needs a pointer: SQLite reads a null one as NULL.
        static const char kEmpty[1] = {0};
        const char* bytes =
            taken > 0 ? reinterpret_cast<const char*>(buffer.Data() + buffer.ReadOffset()) : kEmpty;
        if (type == static_cast<std::uint16_t>(SqlValueType::Text))
            target->SetText(bytes, static_cast<int>(taken), SQLITE_TRANSIENT);
        else
            target->SetBlob(bytes, static_cast<int>(taken), SQLITE_TRANSIENT);
        // The bytes were used in place through a raw pointer, which does not move the cursor, so
        // it is advanced by hand, by the bytes taken and not by the announced count.
        buffer.SetReadOffset(buffer.ReadOffset() + taken);
        break;
    }
    case SqlValueType::Integer: {
        std::uint64_t bits = 0;
        if (!buffer.ReadU64(bits))
            return CutShort(buffer, target);
        target->SetInt64(static_cast<std::int64_t>(bits));
        break;
    }
    case SqlValueType::Double: {
        std::uint64_t bits = 0;
        if (!buffer.ReadU64(bits))
            return CutShort(buffer, target);
        target->SetDouble(std::bit_cast<double>(bits));
        break;
    }
    default:
        // The payload size of an unknown type cannot be told, so nothing is skipped; a following
        // read would take its type code from that payload.
        LogSqlError("Unexpected column type received: %d", static_cast<int>(type));
        target->SetNull();
        break;
    }
    return buffer;
}

void WriteSqlNull(Ccombuffer& buffer) {
    buffer.WriteU16(static_cast<std::uint16_t>(SqlValueType::Null));
}

Status WriteSqlText(Ccombuffer& buffer, const void* bytes, std::size_t length) {
    return WriteSized(buffer, SqlValueType::Text, bytes, length);
}

Status WriteSqlBlob(Ccombuffer& buffer, const void* bytes, std::size_t length) {
    return WriteSized(buffer, SqlValueType::Blob, bytes, length);
}

void WriteSqlInt64(Ccombuffer& buffer, std::int64_t value) {
    buffer.WriteU16(static_cast<std::uint16_t>(SqlValueType::Integer));
    buffer.WriteU64(static_cast<std::uint64_t>(value));
}

void WriteSqlDouble(Ccombuffer& buffer, double value) {
    buffer.WriteU16(static_cast<std::uint16_t>(SqlValueType::Double));
    // The bit pattern travels, not a converted number, so -0.0 and NaN payloads are kept; 1.0 is
    // sent as 0x3FF0000000000000.
    buffer.WriteU64(std::bit_cast<std::uint64_t>(value));
}

} // namespace orv
