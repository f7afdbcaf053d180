/*
 * Copies a key into the position's own buffer; the length is set last, so a failed growth leaves
 * the old key readable.
 */
#include "orv/file/position.h"

#include <algorithm>
#include <new>

namespace orv {

Status Clogpos::SetKey(const std::uint8_t* bytes, std::uint16_t length) {
    if (length > key_.size()) {
        // A length of 33 gives 64.
        const std::size_t rounded = (static_cast<std::size_t>(length) + 31) / 32 * 32;
        try {
            key_.resize(rounded);
        } catch (const std::bad_alloc&) {
            return status::OutOfMemory;
        }
    }
    if (length > 0)
        std::copy(bytes, bytes + length, key_.begin());
    length_ = length;
    return status::Ok;
}

} // namespace orv
