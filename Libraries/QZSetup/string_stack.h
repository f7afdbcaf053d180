// The library's side of the host's string stack: pops and pushes on the stack
// of one call.
//
// Every export makes one Cstringstack from its result size and head pointer
// and works through it alone, so nothing of a call is kept beyond it and
// calls on several host threads at once never see each other's stack.
#pragma once

#include "QZSetup/qzsetup.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qzsetup {

// A popped text keeps at most this many characters.
inline constexpr std::size_t kMaxPopped = 1023;

class Cstringstack {
public:
    Cstringstack(int resultSize, StackCell** head) : resultSize_(resultSize), head_(head) {}

    // The top cell's text, cut to 1023 characters; the cell is unlinked and
    // freed. Empty without a head pointer or with an empty stack.
    std::string PopString();

    // PopString read as a signed 32-bit number: an optional '-', then decimal
    // digits up to the first other character, wrapping in 32 bits. 0 when no
    // digit follows.
    std::int32_t PopInteger();

    // Pushes a cell of STACK_CELL_SIZE(L) zero-filled bytes with at most L - 1
    // characters of `text`. Nothing is pushed without a head pointer, with L of
    // 0 or less, or when the cell cannot be allocated.
    void PushString(const std::string& text);

private:
    int resultSize_;
    StackCell** head_;
};

} // namespace qzsetup
