/*
 * Builds record-file requests byte by byte and takes the replies apart again, without the protocol
 * encoders. The request functions chain a ByteWriter, with the opcode first and a 16-bit count
 * ahead of variable bytes. The parsers run a Cursor over the payload, whose first four bytes are a
 * status that decides whether fields or a text follow. Running short is remembered in the cursor,
 * so a parser checks for it once, at its end.
 */
#include "support/record_wire.h"

namespace orvstest {

namespace {

// Reads forward through a payload it only refers to, so the payload must outlive it. Once ok is
// false it stays false, and a read that would pass the end returns zero or nothing and leaves the
// position alone.
struct Cursor {
    const Bytes& b;
    std::size_t at = 0;
    bool ok = true;

    std::uint32_t Take(int n) {
        if (at + static_cast<std::size_t>(n) > b.size()) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        // The low byte comes first: 0x91 0x01 gives 0x91 + 0x01 * 256 = 401. Four bytes are the
        // most that fit the result.
        for (int i = 0; i < n; ++i)
            v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
        at += static_cast<std::size_t>(n);
        return v;
    }
    Bytes TakeBytes(std::size_t n) {
        if (at + n > b.size()) {
            ok = false;
            return {};
        }
        Bytes out(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        at += n;
        return out;
    }
    Pos TakePos() {
        Pos p;
        p.key = static_cast<std::uint16_t>(Take(2));
        p.previous = Take(4);
        p.current = Take(4);
        p.next = Take(4);
        p.keyBytes = TakeBytes(Take(2));
        return p;
    }
    std::string TakeString() {
        const std::uint32_t n = Take(4);
        Bytes text = TakeBytes(n);
        // The count includes the NUL, so even an empty text has a count of 1. The first two tests
        // also keep back() from being called on an empty vector.
        if (!ok || n == 0 || text.back() != 0) {
            ok = false;
            return {};
        }
        return std::string(text.begin(), text.end() - 1);
    }
};

} // namespace

Bytes OpenRequest(const std::string& name, std::uint8_t mode) {
    return ByteWriter().u16(0).u8(mode).str(name);
}

Bytes CloseRequest(std::uint16_t handle) {
    return ByteWriter().u16(1).u16(handle);
}

Bytes CountRequest(std::uint16_t handle) {
    return ByteWriter().u16(3).u16(handle);
}

Bytes ReadRequest(std::uint16_t handle, std::uint16_t key, std::uint8_t lock, std::uint8_t mode,
                  std::uint16_t bufferSize, const Bytes& keyBytes) {
    return ByteWriter()
        .u16(4)
        .u16(handle)
        .u16(key)
        .u8(lock)
        .u8(mode)
        .u16(bufferSize)
        .u16(static_cast<std::uint16_t>(keyBytes.size()))
        .bytes(keyBytes);
}

Bytes FindRequest(std::uint16_t handle, std::uint16_t key, std::uint8_t mode,
                  const Bytes& keyBytes) {
    return ByteWriter()
        .u16(5)
        .u16(handle)
        .u16(key)
        .u8(mode)
        .u16(static_cast<std::uint16_t>(keyBytes.size()))
        .bytes(keyBytes);
}

Bytes InsertRequest(std::uint16_t handle, const Bytes& record, std::uint16_t positionKey) {
    return ByteWriter()
        .u16(7)
        .u16(handle)
        .u16(positionKey)
        .u16(static_cast<std::uint16_t>(record.size()))
        .bytes(record);
}

Bytes GetRequest(std::uint16_t handle, std::uint16_t key, std::uint32_t address, std::uint8_t lock,
                 std::uint16_t bufferSize) {
    return ByteWriter().u16(9).u16(handle).u16(key).u32(address).u8(lock).u16(bufferSize);
}

Bytes UnlockRequest(std::uint16_t handle) {
    return ByteWriter().u16(10).u16(handle);
}

Bytes StatRequest(std::uint16_t handle) {
    return ByteWriter().u16(12).u16(handle);
}

// Writes what TakePos reads, field for field, so a change of layout has to be made in both. With
// no key bytes it is 16 bytes long.
Bytes PosBytes(const Pos& p) {
    return ByteWriter()
        .u16(p.key)
        .u32(p.previous)
        .u32(p.current)
        .u32(p.next)
        .u16(static_cast<std::uint16_t>(p.keyBytes.size()))
        .bytes(p.keyBytes);
}

Reply ParseRecordReply(const Bytes& payload, bool* ok) {
    Cursor c{payload};
    Reply r;
    r.status = c.Take(4);
    // These statuses bring the record fields with them; every other one is followed by a text.
    if (r.status == 0 || r.status == 22 || r.status == 401) {
        r.hasFields = true;
        r.length = static_cast<std::uint16_t>(c.Take(2));
        r.pos = c.TakePos();
        r.locked = c.Take(4);
        // The record's length stands ahead of the position but its bytes come last, so the length
        // is kept until here.
        r.record = c.TakeBytes(r.length);
    } else {
        r.text = c.TakeString();
    }
    // Leftover bytes count as a mismatch just as missing ones do. A caller that passes null gets
    // the reply without this verdict.
    if (ok)
        *ok = c.ok && c.at == payload.size();
    return r;
}

Reply ParsePositionReply(const Bytes& payload, bool withLock, bool* ok) {
    Cursor c{payload};
    Reply r;
    r.status = c.Take(4);
    if (r.status == 0) {
        r.hasFields = true;
        r.pos = c.TakePos();
        // Without withLock the field stays 0, and four lock bytes that are present anyway make the
        // result not ok.
        if (withLock)
            r.locked = c.Take(4);
    } else {
        r.text = c.TakeString();
    }
    if (ok)
        *ok = c.ok && c.at == payload.size();
    return r;
}

std::uint32_t StatusOf(const Bytes& payload) {
    Cursor c{payload};
    return c.Take(4);
}

Bytes Failure(std::uint32_t status, const std::string& text) {
    return ByteWriter().u32(status).str(text);
}

} // namespace orvstest
