// The file definition: what a new record file is built from.
//
// This is the plain in-memory form: record length, page size, file flags and
// the keys, each a list of segments. Positions count from 1, as callers give
// them when they create a file.
#pragma once

#include <cstdint>
#include <vector>

namespace orv::format {

struct SegmentDefinition {
    std::uint16_t position = 1; // first byte of the segment in the record, counted from 1
    std::uint16_t length = 0;
    // Segment flags (kSegDuplicates, kSegModifiable, ...): every segment of a
    // key carries the same flags. Whether another segment follows comes from
    // the key's list, not from bit 4 here.
    std::uint16_t flags = 0;
};

struct KeyDefinition {
    std::vector<SegmentDefinition> segments;
};

struct FileDefinition {
    // The fixed part of a record; in compressed files the expanded length.
    std::uint16_t record_length = 0;
    std::uint16_t page_size = 0;
    std::uint16_t flags = 0; // file flags (kFileVariable, kFileCompressed, ...)
    std::vector<KeyDefinition> keys;
};

} // namespace orv::format
