/*
 * Appends values to a message and reads them back in the same layout. Writers obtain space from
 * Grow, which extends the storage and moves length_ on, then fill the bytes it returned. Readers
 * compare Remaining() with the size they need before touching data_, then advance readOffset_.
 * Writing and reading thus share the storage but keep separate positions.
 */
#include "orv/wire/combuffer.h"

#include "orv/format/bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace orv {

using format::GetU16;
using format::GetU32;
using format::PutU16;
using format::PutU32;

std::uint8_t* Ccombuffer::Grow(std::size_t k) {
    if (k > std::numeric_limits<std::uint32_t>::max() - length_)
        throw std::bad_alloc(); // the message could not be held
    Reserve(static_cast<std::uint32_t>(length_ + k));
    // Taken after Reserve, because growing may move the storage. The pointer holds only until the
    // next growth.
    std::uint8_t* at = data_ + length_;
    length_ += static_cast<std::uint32_t>(k);
    return at;
}

void Ccombuffer::WriteU8(std::uint8_t v) {
    // Reserve grows to exactly the size asked, so a run of single bytes would reallocate on each
    // call. A full buffer of 64 bytes goes to 128 here, and Grow(1) then finds room.
    if (length_ == capacity_) {
        if (capacity_ > std::numeric_limits<std::uint32_t>::max() - kByteGrowth)
            throw std::bad_alloc();
        Reserve(length_ + kByteGrowth);
    }
    *Grow(1) = v;
}

void Ccombuffer::WriteU16(std::uint16_t v) {
    PutU16(Grow(2), v);
}

void Ccombuffer::WriteU32(std::uint32_t v) {
    PutU32(Grow(4), v);
}

void Ccombuffer::WriteU64(std::uint64_t v) {
    std::uint8_t* p = Grow(8);
    PutU32(p, static_cast<std::uint32_t>(v));
    PutU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void Ccombuffer::WriteBytes(const void* bytes, std::size_t n) {
    std::uint8_t* p = Grow(n);
    if (n > 0)
        std::memcpy(p, bytes, n);
}

void Ccombuffer::WriteString(std::string_view text) {
    // Keeps the image within 32 bits: the longest accepted text, 2^32 - 6 bytes, gives 2^32 - 1
    // with its length field and NUL.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max() - 4)
        throw std::bad_alloc();
    const auto n = static_cast<std::uint32_t>(text.size() + 1);
    std::uint8_t* p = Grow(4 + static_cast<std::size_t>(n));
    PutU32(p, n);
    if (!text.empty())
        std::memcpy(p + 4, text.data(), text.size());
    p[4 + text.size()] = 0;
}

bool Ccombuffer::ReadU8(std::uint8_t& out) {
    if (Remaining() < 1)
        return false;
    out = data_[readOffset_++];
    return true;
}

bool Ccombuffer::ReadU16(std::uint16_t& out) {
    if (Remaining() < 2)
        return false;
    out = GetU16(data_ + readOffset_);
    readOffset_ += 2;
    return true;
}

bool Ccombuffer::ReadU32(std::uint32_t& out) {
    if (Remaining() < 4)
        return false;
    out = GetU32(data_ + readOffset_);
    readOffset_ += 4;
    return true;
}

bool Ccombuffer::ReadU64(std::uint64_t& out) {
    if (Remaining() < 8)
        return false;
    const std::uint8_t* p = data_ + readOffset_;
    out = static_cast<std::uint64_t>(GetU32(p)) | (static_cast<std::uint64_t>(GetU32(p + 4)) << 32);
    readOffset_ += 8;
    return true;
}

std::uint32_t Ccombuffer::ReadBytes(void* destination, std::uint32_t room, std::uint32_t n) {
    const std::uint32_t copied = std::min({n, room, Remaining()});
    if (copied > 0)
        std::memcpy(destination, data_ + readOffset_, copied);
    // Moves by n, not by copied: with n 300, room 256 and 400 bytes left, 256 are copied and the
    // cursor moves 300.
    Skip(n);
    return copied;
}

const char* Ccombuffer::ReadString() {
    std::uint32_t n = 0;
    if (!ReadU32(n))
        return nullptr;
    // A length of 0 cannot hold the terminator: no string.
    if (n == 0 || n > Remaining())
        return nullptr;
    const std::uint8_t* text = data_ + readOffset_;
    // n counts the NUL, so "abc" arrives with n = 4 and text[3] must be 0.
    if (text[n - 1] != 0)
        return nullptr;
    readOffset_ += n;
    return reinterpret_cast<const char*>(text);
}

} // namespace orv
