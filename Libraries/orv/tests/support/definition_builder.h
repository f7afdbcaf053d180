// Builds file definitions for tests from keys written as lists of segments.
#pragma once

#include "orv/file/key_table.h"
#include "orv/format/file_definition.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace orvtest {

struct Seg {
    std::uint16_t position, length, flags; // position counted from 1
};
using Key = std::vector<Seg>;

// The segments of each key follow one another; all but a key's last carry
// the "another segment follows" bit.
inline orv::FileDefinition Definition(std::uint16_t recordLength, std::uint16_t pageSize,
                                      std::uint16_t flags, std::initializer_list<Key> keys) {
    orv::FileDefinition def;
    def.recordLength = recordLength;
    def.pageSize = pageSize;
    def.flags = flags;
    def.keyCount = static_cast<std::uint16_t>(keys.size());
    for (const Key& key : keys) {
        for (std::size_t i = 0; i < key.size(); ++i) {
            const std::uint16_t more = i + 1 < key.size() ? orv::kSegMore : 0;
            def.segments.push_back(
                {key[i].position, key[i].length, static_cast<std::uint16_t>(key[i].flags | more)});
        }
    }
    return def;
}

} // namespace orvtest
