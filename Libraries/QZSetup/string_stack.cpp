#include "QZSetup/string_stack.h"

#include <cstdlib>
#include <cstring>

namespace qzsetup {
namespace {

int g_resultSize = 0;
StackCell** g_head = nullptr;

} // namespace

void BeginCall(int resultSize, StackCell** head) {
    g_resultSize = resultSize;
    g_head = head;
}

std::string PopString() {
    if (g_head == nullptr || *g_head == nullptr)
        return {};
    StackCell* top = *g_head;
    std::string text(top->text, ::strnlen(top->text, kMaxPopped));
    *g_head = top->next;
    std::free(top);
    return text;
}

std::int32_t PopInteger() {
    const std::string text = PopString();
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++i;
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

void PushString(const std::string& text) {
    if (g_head == nullptr || g_resultSize <= 0)
        return;
    const std::size_t room = static_cast<std::size_t>(g_resultSize);
    auto* cell = static_cast<StackCell*>(std::calloc(1, STACK_CELL_SIZE(room)));
    if (cell == nullptr)
        return;
    const std::size_t length = text.size() < room - 1 ? text.size() : room - 1;
    std::memcpy(cell->text, text.data(), length);
    cell->next = *g_head;
    *g_head = cell;
}

} // namespace qzsetup
