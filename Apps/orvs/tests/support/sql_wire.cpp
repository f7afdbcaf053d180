/*
 * Builds SQL request payloads field by field and takes row frames apart again, so tests can
 * compare exact bytes and decoded values. A value is a 16-bit type followed by a body that depends
 * on it; SqlWireBytes writes that form and ReadValue reads it back. ParseRowFrame runs a Reader
 * over one payload and lets the status decide whether values or a failure text follow.
 */
#include "support/sql_wire.h"

#include "support/record_wire.h"

#include <cstring>

namespace orvstest {

namespace {

// A cursor over bytes it only refers to, so the payload must outlive it. Each read checks the
// remaining length first and leaves its output alone on failure, though a failed wider read may
// already have moved past its first bytes.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : bytes_(bytes) {}
    bool u16(std::uint16_t& v) {
        if (at_ + 2 > bytes_.size())
            return false;
        // Low byte first: 0x91 0x01 gives 0x0191, which is 401.
        v = static_cast<std::uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
        at_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t low = 0, high = 0;
        if (!u16(low) || !u16(high))
            return false;
        // The cast comes before the shift because a 16-bit value would be promoted to signed int
        // and could be shifted into its sign bit.
        v = low | (static_cast<std::uint32_t>(high) << 16);
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t low = 0, high = 0;
        if (!u32(low) || !u32(high))
            return false;
        v = low | (static_cast<std::uint64_t>(high) << 32);
        return true;
    }
    bool take(std::size_t n, std::string& out) {
        if (at_ + n > bytes_.size())
            return false;
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

bool ReadValue(Reader& in, SqlWire& v) {
    if (!in.u16(v.type))
        return false;
    std::uint64_t bits = 0;
    std::uint16_t length = 0;
    switch (v.type) {
    case 0:
        return true;
    case 1:
    case 2:
        return in.u16(length) && in.take(length, v.bytes);
    case 3:
        if (!in.u64(bits))
            return false;
        v.integer = static_cast<std::int64_t>(bits);
        return true;
    case 4:
        if (!in.u64(bits))
            return false;
        std::memcpy(&v.real, &bits, sizeof bits);
        return true;
    // An unknown type gives no body length, so nothing after it could be located.
    default:
        return false;
    }
}

} // namespace

std::ostream& operator<<(std::ostream& out, const SqlWire& v) {
    switch (v.type) {
    case 0:
        return out << "NULL";
    case 1:
        return out << "text(" << v.bytes.size() << ") '" << v.bytes.substr(0, 40) << "'";
    case 2:
        return out << "blob(" << v.bytes.size() << ")";
    case 3:
        return out << "int " << v.integer;
    case 4:
        return out << "real " << v.real;
    default:
        return out << "type " << v.type;
    }
}

Bytes SqlWireBytes(const SqlWire& v) {
    ByteWriter w;
    w.u16(v.type);
    std::uint64_t bits = 0;
    switch (v.type) {
    case 1:
    case 2:
        // The prefix has 16 bits, so at most 65535 bytes can be described.
        w.u16(static_cast<std::uint16_t>(v.bytes.size())).bytes(v.bytes.data(), v.bytes.size());
        break;
    case 3:
        bits = static_cast<std::uint64_t>(v.integer);
        // Low half first, as Reader::u64 expects: -2 goes out as 0xFFFFFFFE, then 0xFFFFFFFF.
        w.u32(static_cast<std::uint32_t>(bits)).u32(static_cast<std::uint32_t>(bits >> 32));
        break;
    case 4:
        std::memcpy(&bits, &v.real, sizeof bits);
        w.u32(static_cast<std::uint32_t>(bits)).u32(static_cast<std::uint32_t>(bits >> 32));
        break;
    default:
        break;
    }
    return w;
}

Bytes DbOpenRequest(std::uint16_t database, const std::string& path) {
    return ByteWriter().u16(18).u16(database).str(path);
}

Bytes DbCloseRequest(std::uint16_t database) {
    return ByteWriter().u16(19).u16(database);
}

Bytes DbInterruptRequest(std::uint16_t database) {
    return ByteWriter().u16(20).u16(database);
}

Bytes StmtOpenRequest(std::uint16_t database, std::uint16_t statement, const std::string& sql) {
    return ByteWriter().u16(21).u16(database).u16(statement).str(sql);
}

Bytes StmtCloseRequest(std::uint16_t statement) {
    return ByteWriter().u16(22).u16(statement);
}

Bytes StmtRunRequest(std::uint16_t statement, const Bytes& items) {
    return ByteWriter().u16(23).u16(statement).bytes(items);
}

Bytes BindItem(std::uint16_t index, const SqlWire& value) {
    return ByteWriter().u16(index).bytes(SqlWireBytes(value));
}

Bytes ResetItem() {
    // The marker sits where BindItem puts its index.
    return ByteWriter().u16(0xFFFF);
}

Bytes RunItem() {
    return ByteWriter().u16(0xFFFE);
}

RowFrame ParseRowFrame(const Bytes& payload, bool* ok) {
    RowFrame frame;
    Reader in(payload);
    bool good = in.u32(frame.status);
    if (good && (frame.status == 0 || frame.status == 401)) {
        while (good && !in.done()) {
            SqlWire v;
            good = ReadValue(in, v);
            // Stored even when the read failed, so a malformed frame can end in a partly filled
            // entry.
            frame.values.push_back(v);
        }
    } else if (good && !in.done()) {
        std::uint32_t length = 0;
        frame.hasText = true;
        // The length counts the closing NUL: "no" is sent as 3, two characters and a zero byte.
        // Requiring at least 1 keeps length - 1 from wrapping around.
        good = in.u32(length) && length >= 1 && in.take(length - 1, frame.text);
        std::string nul;
        good = good && in.take(1, nul) && nul[0] == '\0' && in.done();
    }
    if (ok != nullptr)
        *ok = good;
    return frame;
}

std::vector<std::uint32_t> Statuses(const std::vector<Bytes>& frames) {
    std::vector<std::uint32_t> out;
    for (const Bytes& frame : frames)
        out.push_back(StatusOf(frame));
    return out;
}

Bytes StmtOpenReply(std::uint16_t parameters, std::uint16_t columns) {
    return ByteWriter().u32(0).u16(parameters).u16(columns);
}

} // namespace orvstest
