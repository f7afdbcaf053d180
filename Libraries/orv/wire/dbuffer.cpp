/*
 * Owns one heap block that grows by realloc and changes hands by move, leaving the source empty so
 * that the block is freed once.
 */
#include "orv/wire/dbuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace orv {

Cdbuffer::~Cdbuffer() {
    std::free(data_);
}

Cdbuffer::Cdbuffer(Cdbuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

Cdbuffer& Cdbuffer::operator=(Cdbuffer&& other) noexcept {
    // Self-assignment would free the block and then keep the dangling pointer.
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

void Cdbuffer::Reserve(std::uint32_t n) {
    if (n <= capacity_)
        return;
    // Kept apart from data_ so that a failed realloc leaves the old block owned and intact.
    void* grown = std::realloc(data_, n);
    if (grown == nullptr)
        throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    std::memset(data_ + capacity_, 0, n - capacity_);
    capacity_ = n;
}

} // namespace orv
