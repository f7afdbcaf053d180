// Key statistics built directly from key tables: which columns cover a key,
// and what a lookup costs.
#include "orv/sql/orv_vtab_key.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

using orv::CKeyAdmin;
using orv::OrvVtabColumn;

// Specs are read in the given order, because a column without OFFSET starts where the one before
// it ends: B in "A CHAR(4)", "B CHAR(2)" lies at 4. A spec that fails is reported with its text,
// and reading goes on.
std::vector<OrvVtabColumn> Columns(const std::vector<const char*>& specs) {
    orv::OrvVtabSpecReader reader("t", 40, 100);
    for (const char* spec : specs)
        EXPECT_TRUE(reader.Read(spec)) << reader.Error().text;
    // Finish closes the reading, so it comes after the last Read and before the columns are taken.
    reader.Finish();
    return std::move(reader.Columns());
}

// A key over (0-based position, length) segments.
CKeyAdmin KeyOf(std::vector<std::pair<int, int>> segments, bool duplicates = false,
                int entriesPerPage = 40) {
    // The loop fills the segment arrays at segmentCount, so it relies on a new CKeyAdmin starting
    // with a count of 0.
    CKeyAdmin key;
    key.duplicates = duplicates ? 1 : 0;
    key.entriesPerPage = static_cast<std::uint16_t>(entriesPerPage);
    for (const auto& [position, length] : segments) {
        key.segmentPosition[key.segmentCount] = static_cast<std::uint16_t>(position);
        key.segmentLength[key.segmentCount] = static_cast<std::uint16_t>(length);
        ++key.segmentCount;
    }
    return key;
}

// Reduces a key to the column index of each entry, in entry order, so that a case can state its
// result as a plain list.
std::vector<int> EntryColumns(const orv::OrvVtabKey& key) {
    std::vector<int> columns;
    for (const auto& e : key.entries)
        columns.push_back(e.column);
    return columns;
}

TEST(OrvVtabKey, ColumnsCoverTheKeyInKeyOrder) {
    // A at 0 (4), A2 at 0 (2), A2B at 0 (2), B at 4 (2), C at 10 (3).
    std::vector<OrvVtabColumn> columns =
        Columns({"A CHAR(4)", "A2 CHAR(2) OFFSET 0", "A2B CHAR(2) OFFSET 0", "B CHAR(2) OFFSET 4",
                 "C CHAR(3) OFFSET 10"});
    // A is too wide for the segment (0, 2) alone. A2 and A2B both fit it, and the first declared
    // wins, index 1. Over (0, 6), A takes bytes 0-3 and B takes 4-5, giving 0 and 3.
    const struct {
        const char* name;
        CKeyAdmin key;
        std::vector<int> columns;
    } cases[] = {
        {"one wide column over two touching segments", KeyOf({{0, 2}, {2, 2}}), {0}},
        {"a column no wider than the segment, the first declared", KeyOf({{0, 2}}), {1}},
        {"columns after each other", KeyOf({{0, 6}}), {0, 3}},
        {"segments apart, in key order", KeyOf({{10, 3}, {0, 4}}), {4, 0}},
        {"the same bytes twice", KeyOf({{0, 4}, {0, 4}}), {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<orv::OrvVtabKey> keys;
        orv::OrvVtabError error;
        ASSERT_TRUE(orv::BuildKeyStatistics("t", {c.key}, {10}, false, columns, keys, error))
            << error.text;
        EXPECT_EQ(EntryColumns(keys[0]), c.columns);
    }
}

TEST(OrvVtabKey, UncoveredKeyBytesStopTheStatistics) {
    std::vector<OrvVtabColumn> columns = Columns({"A CHAR(4)", "B CHAR(2)", "C CHAR(3) OFFSET 10"});
    // Messages count positions from 1 and name the part still uncovered. For (0, 5), A takes four
    // bytes, and B is too wide for the one left, hence position 5, size 1. C starts at 10 but is
    // wider than the two bytes of (10, 2).
    const struct {
        std::vector<CKeyAdmin> keys;
        const char* text;
    } cases[] = {
        {{KeyOf({{1, 3}})}, "t: Failed to find field for key 1 (position 2, size 3)"},
        {{KeyOf({{0, 5}})}, "t: Failed to find field for key 1 (position 5, size 1)"},
        {{KeyOf({{0, 4}}), KeyOf({{0, 4}, {6, 4}})},
         "t: Failed to find field for key 2 (position 7, size 4)"},
        {{KeyOf({{10, 2}})}, "t: Failed to find field for key 1 (position 11, size 2)"},
    };
    for (const auto& c : cases) {
        std::vector<orv::OrvVtabKey> keys;
        orv::OrvVtabError error;
        EXPECT_FALSE(orv::BuildKeyStatistics("t", c.keys, {10, 10}, false, columns, keys, error));
        EXPECT_EQ(error.code, SQLITE_ERROR);
        EXPECT_EQ(error.text, c.text);
    }
}

TEST(OrvVtabKey, CostOfALookup) {
    // The cost is log(entries) / log(half the entries per page) + 2, with at least one level, and
    // 1 more for unpacked records. For 400 entries and 40 a page this is log 400 / log 20 = 2
    // levels, so 4, or 5 unpacked. With 3 a page the base is 2, so 8 entries take 3 levels and
    // cost 5.
    const struct {
        const char* name;
        std::uint32_t entries;
        int entriesPerPage;
        bool unpacked;
        int distinct;
        double cost;
    } cases[] = {
        {"one level", 20, 40, false, 20, 3.0},
        {"two levels", 400, 40, false, 400, 4.0},
        {"a part level", 100, 40, false, 100, std::log(100.0) / std::log(20.0) + 2},
        {"unpacked records", 400, 40, true, 400, 5.0},
        {"fewer than 2 entries count as 2", 0, 40, false, 2, 3.0},
        // Fewer than 4 entries a page still halve the entries at each level.
        {"3 entries a page", 8, 3, false, 8, 5.0},
        {"1 entry a page", 8, 1, false, 8, 5.0},
        {"no entries a page", 8, 0, false, 8, 5.0},
        {"more entries than an int holds", 0xFFFFFFFF, 40, false, 0x7FFFFFFF,
         std::log(2147483647.0) / std::log(20.0) + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // BuildKeyStatistics writes the selectivity into the columns, so each case starts from new
        // ones.
        std::vector<OrvVtabColumn> columns = Columns({"A CHAR(4)"});
        std::vector<orv::OrvVtabKey> keys;
        orv::OrvVtabError error;
        ASSERT_TRUE(orv::BuildKeyStatistics("t", {KeyOf({{0, 4}}, true, c.entriesPerPage)},
                                            {c.entries}, c.unpacked, columns, keys, error));
        EXPECT_FALSE(keys[0].unique);
        EXPECT_EQ(keys[0].distinctCount, c.distinct);
        EXPECT_DOUBLE_EQ(keys[0].costFactor, c.cost);
        // The selectivity is checked against the limited count: 0 entries count as 2 and give 0.5.
        EXPECT_DOUBLE_EQ(columns[0].selectivity, 1.0 / c.distinct);
    }
}

} // namespace
