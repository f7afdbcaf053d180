// Growable byte buffer. Storage grows only when asked (Reserve), to exactly the
// size asked, and added bytes are zero; clearing keeps the storage.
#pragma once

#include <cstdint>

namespace orv {

class Cdbuffer {
public:
    Cdbuffer() = default;
    virtual ~Cdbuffer();
    Cdbuffer(const Cdbuffer&) = delete;
    Cdbuffer& operator=(const Cdbuffer&) = delete;
    Cdbuffer(Cdbuffer&& other) noexcept;
    Cdbuffer& operator=(Cdbuffer&& other) noexcept;

    // Grows the storage to exactly n bytes when n exceeds the capacity (content
    // kept, new bytes zero); otherwise does nothing. Throws std::bad_alloc.
    void Reserve(std::uint32_t n);

    std::uint8_t* Data() { return data_; }
    const std::uint8_t* Data() const { return data_; }
    std::uint32_t Capacity() const { return capacity_; }
    std::uint32_t Length() const { return length_; }
    // Sets the content length, at most the capacity.
    void SetLength(std::uint32_t n) { length_ = n < capacity_ ? n : capacity_; }
    void Clear() { length_ = 0; }

protected:
    std::uint8_t* data_ = nullptr;
    std::uint32_t capacity_ = 0;
    std::uint32_t length_ = 0;
};

} // namespace orv
