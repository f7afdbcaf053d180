/*
 * Builds and frees a page buffer and its data as one block, whose size both paths must compute
 * alike.
 */
#include "orv/page/page_buffer.h"

#include "orv/page/page_memory.h"

#include <new>

namespace orv {

CPageBuffer* CPageBuffer::Make(std::uint16_t capacity) {
    std::uint8_t* piece = PageMemory::Take(DataOffset() + capacity);
    return new (piece) CPageBuffer(capacity);
}

void CPageBuffer::Destroy(CPageBuffer* b) {
    // Taken before the destructor ends the life of capacity_, because Give still needs the size.
    const std::size_t size = DataOffset() + b->capacity_;
    b->~CPageBuffer();
    PageMemory::Give(reinterpret_cast<std::uint8_t*>(b), size);
}

} // namespace orv
