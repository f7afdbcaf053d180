#include "orv/page/page_buffer.h"

namespace orv {

CPageBuffer::CPageBuffer(std::uint16_t capacity)
    : data_(new std::uint8_t[capacity]()), capacity_(capacity) {}

CPageBuffer::~CPageBuffer() = default;

} // namespace orv
