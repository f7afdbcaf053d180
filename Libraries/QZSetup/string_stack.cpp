/*
 * Works directly on the host's linked cells through the caller's head pointer: popping frees the
 * top cell, pushing allocates a new one with calloc.
 */
#include "QZSetup/string_stack.h"

#include <cstdlib>
#include <cstring>

namespace qzsetup {

std::string Cstringstack::PopString() {
    if (head_ == nullptr || *head_ == nullptr)
        return {};
    StackCell* top = *head_;
    // The text is copied before the cell is freed, and strnlen bounds the scan.
    std::string text(top->text, ::strnlen(top->text, kMaxPopped));
    *head_ = top->next;
    std::free(top);
    return text;
}

std::int32_t Cstringstack::PopInteger() {
    const std::string text = PopString();
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++i;
    // Unsigned arithmetic makes overflow wrap: "4294967297" gives 1.
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

void Cstringstack::PushString(const std::string& text) {
    if (head_ == nullptr || resultSize_ <= 0)
        return;
    const std::size_t room = static_cast<std::size_t>(resultSize_);
    auto* cell = static_cast<StackCell*>(std::calloc(1, STACK_CELL_SIZE(room)));
    if (cell == nullptr)
        return;
    // One byte stays zero as the terminator: a result size of 5 keeps four characters.
    const std::size_t length = text.size() < room - 1 ? text.size() : room - 1;
    std::memcpy(cell->text, text.data(), length);
    cell->next = *head_;
    *head_ = cell;
}

} // namespace qzsetup
