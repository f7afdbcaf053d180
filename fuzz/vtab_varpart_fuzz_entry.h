// One fuzz input through the variable-part decoder of "orv" tables: the part
// is decoded into a record image of limited room, which must never be
// written beyond; what was decoded must come back unchanged through the
// writer and the reader. Shared by the libFuzzer target and by the test that
// replays the seed corpus in every build.
//
// Input: the first byte times 4 is the room, the rest the encoded part.
#pragma once

#include "orv/sql/orv_vtab_varpart.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace merovane_fuzz {

inline void RequireVarpart(bool condition) {
    if (!condition)
        __builtin_trap();
}

inline int RunVtabVarpartInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536)
        return 0;
    constexpr std::uint8_t kGuard = 0xA5;
    constexpr std::size_t kGuardBytes = 16;
    const std::size_t room = std::size_t{data[0]} * 4;
    std::vector<std::uint8_t> image(room + kGuardBytes, kGuard);
    const std::size_t count = orv::DecodeVariablePart(data + 1, size - 1, image.data(), room);
    for (std::size_t i = room; i < image.size(); ++i)
        RequireVarpart(image[i] == kGuard);
    RequireVarpart(count <= 255 * size); // no byte decodes to more than a longest run

    const std::vector<std::uint8_t> decoded(
        image.begin(), image.begin() + static_cast<long>(std::min(count, room)));
    std::vector<std::uint8_t> encoded;
    orv::EncodeVariablePart(decoded.data(), decoded.size(), encoded);
    RequireVarpart(encoded.size() <= 1 + 2 * decoded.size());
    std::vector<std::uint8_t> again(decoded.size() + 1);
    RequireVarpart(orv::DecodeVariablePart(encoded.data(), encoded.size(), again.data(),
                                           again.size()) == decoded.size());
    again.pop_back();
    RequireVarpart(again == decoded);
    return 0;
}

} // namespace merovane_fuzz
