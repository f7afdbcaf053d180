// One fuzz input through the reader of web request targets (the company in
// the query, the online id in the path) and the reader of a system file's
// online-id field. Shared by the libFuzzer target and by the test that replays
// the seed corpus in every build.
//
// Input: the target's bytes; their first 8 bytes are also read as an id field.
#pragma once

#include "system_file.h"
#include "web_target.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace merovane_fuzz {

inline int RunWebTargetInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const WebTarget parsed = parse_web_target(target);
    // A company comes only from a query, and an online id only when the query
    // named no company above 0.
    if (parsed.company != 0 && target.find('?') == target.npos)
        __builtin_trap();
    if (parsed.company > 0 && parsed.online_id != 0)
        __builtin_trap();
    // An id field is at most 8 digits: never more than 99999999 either way.
    const int id = parse_online_id(target);
    if (id > 99999999 || id < -99999999)
        __builtin_trap();
    return 0;
}

} // namespace merovane_fuzz
