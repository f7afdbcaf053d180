// One fuzz input through the update server's Cookie field check: the input is
// the field's value. The check's answers are compared with a plain scan for the
// first "session_id=" followed by letters or digits: for a fixed id, for the
// id that scan finds, and for that id with one character more or less.
// Shared by the libFuzzer target and by the test that replays the seed corpus
// in every build.
//
// Returns 0 when every answer agrees with the scan, 1 when one does not.
#pragma once

#include "update_session_id.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merovane_fuzz {

inline bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The value of the first "session_id=" that one or more letters or digits
// follow: all the letters and digits there.
inline std::optional<std::string> FirstSessionId(std::string_view cookie) {
    constexpr std::string_view kName = "session_id=";
    for (std::size_t at = cookie.find(kName); at != std::string_view::npos;
         at = cookie.find(kName, at + 1)) {
        std::size_t end = at + kName.size();
        while (end < cookie.size() && IsAsciiAlnum(cookie[end]))
            ++end;
        if (end > at + kName.size())
            return std::string(cookie.substr(at + kName.size(), end - at - kName.size()));
    }
    return std::nullopt;
}

inline int RunUpdateCookieInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view cookie(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> first = FirstSessionId(cookie);
    const std::string fixed = "abcdefghijklmnopqrstuvwxyzABCDEF";
    if (session_cookie_matches(cookie, fixed) != (first && *first == fixed))
        return 1;
    if (session_cookie_matches(cookie, "")) // no id before the first /prepare
        return 1;
    if (!first)
        return 0;
    if (!session_cookie_matches(cookie, *first) || session_cookie_matches(cookie, *first + "0") ||
        session_cookie_matches(cookie, first->substr(1)))
        return 1;
    return 0;
}

} // namespace merovane_fuzz
