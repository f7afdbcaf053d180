// Records for the tests that change a record file from two processes (this
// one and the lock helper), and the hex text the helper's commands take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvtest {

// 40 bytes: key 0 is the number (bytes 0-3, high byte first); key 1 (byte 4)
// takes few values, so its duplicate chains grow long, and changes with the
// version, so an update moves the record in that key's index.
inline std::vector<std::uint8_t> ProcessRecord(std::uint32_t key, std::uint32_t version) {
    std::vector<std::uint8_t> r(40);
    r[0] = static_cast<std::uint8_t>(key >> 24);
    r[1] = static_cast<std::uint8_t>(key >> 16);
    r[2] = static_cast<std::uint8_t>(key >> 8);
    r[3] = static_cast<std::uint8_t>(key);
    r[4] = static_cast<std::uint8_t>((key + version) % 5);
    for (std::size_t i = 5; i < r.size(); ++i)
        r[i] = static_cast<std::uint8_t>(key + version * 31 + i);
    return r;
}

inline std::string HexText(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

} // namespace orvtest
