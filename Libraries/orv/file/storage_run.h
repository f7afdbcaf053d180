// Records read together in storage order: the occupied slots of one data page
// from a starting point on, each with its address, read in one read bracket.
// A table scan takes a page's records at once instead of one bracket per
// record; what it sees of the page is what the page held at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

struct StorageRun {
    struct Row {
        std::uint32_t address = 0;
        std::size_t offset = 0; // of the record's bytes in `bytes`
        std::uint16_t length = 0;
    };

    // A run stops taking records once its bytes reach this (it always takes
    // its first record).
    static constexpr std::size_t kByteLimit = 256 * 1024;

    std::vector<std::uint8_t> bytes;
    std::vector<Row> rows;

    void Clear() {
        bytes.clear();
        rows.clear();
    }
    const std::uint8_t* Record(std::size_t i) const { return bytes.data() + rows[i].offset; }
};

} // namespace orv
