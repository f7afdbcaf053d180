// Key statistics of an "orv" table: for every key of the record file, the
// columns that make it up and what a lookup through it is expected to cost.
// They are built once, when the table is connected, from the file as it is
// then, and planning reads them without any I/O.
//
// A key's index holds one entry per distinct key value; that count is shared
// out among the key's columns: columns with a known selectivity take their
// part first, the rest is split evenly (geometrically) among the others, and
// every key column then gets the selectivity 1 / its estimated distinct
// values. A lookup costs one step per index level (ln(entries) / ln(half the
// entries of an index page)) plus 2, plus 1 for files whose records need
// unpacking.
#pragma once

#include "orv/file/key_table.h"
#include "orv/sql/orv_vtab_error.h"
#include "orv/sql/orv_vtab_spec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

struct OrvVtabKeyEntry {
    int column = 0;   // index of the column
    int position = 0; // byte offset in the record
    int width = 0;
};

struct OrvVtabKey {
    std::vector<OrvVtabKeyEntry> entries; // the key's columns in key order
    bool unique = false;                  // the key allows no duplicates
    int distinctCount = 2;                // index entries, at least 2
    double costFactor = 0.0;              // expected cost of one lookup
};

// Builds `keys` (one per entry of `keyTable`) from the columns and the index
// entry count of each key. `unpacked` is set for files with a variable part or
// compressed records. Fails with "Failed to find field for key" when a key
// byte is not the start of a column that fits the rest of its segment run;
// the statistics then stop. Sets the selectivity and distinct estimate of the
// key columns.
bool BuildKeyStatistics(const std::string& tableName, const std::vector<CKeyAdmin>& keyTable,
                        const std::vector<std::uint32_t>& entryCounts, bool unpacked,
                        std::vector<OrvVtabColumn>& columns, std::vector<OrvVtabKey>& keys,
                        OrvVtabError& error);

} // namespace orv
