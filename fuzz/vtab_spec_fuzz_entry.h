// One fuzz input through the column declarations of an "orv" table: the
// declarations are read into columns, key statistics are built over them
// and a query is planned. Shared by the libFuzzer target and by the test
// that replays the seed corpus in every build.
//
// Input: text; the first line is the record length (decimal), every further
// line one column declaration.
#pragma once

#include "orv/sql/orv_vtab_plan.h"
#include "orv/sql/orv_vtab_planner.h"
#include "orv/sql/orv_vtab_spec.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace merovane_fuzz {

// Builds a table description from arbitrary text and traps when a derived value leaves its bounds.
// RunVtabSpecInput drives the run: Lines splits the input, the reader turns lines into columns,
// KeysOver derives two keys from those columns, and Plan requests an index choice and decodes the
// answer. The order matters, since each stage reads what the one before it stored. Refused
// declarations or keys end the run normally, provided an error was recorded; a broken expectation
// ends in Require's trap.
inline void Require(bool condition) {
    if (!condition)
        __builtin_trap();
}

// Starts with one empty line, so lines[0] exists even for empty input. A trailing newline adds an
// empty last line, which is then read as a declaration.
inline std::vector<std::string> Lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back().push_back(static_cast<char>(data[i]));
    }
    return lines;
}

inline const char* NoCollation(sqlite3_index_info*, int) {
    return nullptr;
}

// Right-hand values of every kind, and unknown ones.
inline int SomeValueType(sqlite3_index_info*, int index) {
    // The test for 3 modulo 4 comes first: index 3 gives 0 although 3 is divisible by 3, index 6
    // gives text and index 5 gives integer.
    return index % 4 == 3 ? 0 : (index % 3 == 0 ? SQLITE_TEXT : SQLITE_INTEGER);
}

// A key over the first bytes of the record and one over the first column,
// with and without duplicates.
inline std::vector<orv::CKeyAdmin> KeysOver(const std::vector<orv::OrvVtabColumn>& columns,
                                            int recordLength) {
    std::vector<orv::CKeyAdmin> keys(2);
    const int first = std::min(recordLength, 4);
    keys[0].segmentCount = 2;
    keys[0].segmentPosition[0] = 0;
    keys[0].segmentLength[0] = static_cast<std::uint16_t>(first);
    keys[0].segmentPosition[1] = static_cast<std::uint16_t>(first);
    // Both segments stay inside the record: length 6 gives segments of 4 and 2 bytes, while length
    // 3 gives 3 and then an empty segment at position 3.
    keys[0].segmentLength[1] = static_cast<std::uint16_t>(std::min(recordLength - first, 4));
    keys[0].entriesPerPage = 3;
    keys[1].duplicates = 1;
    keys[1].segmentCount = 1;
    // Without columns there is nothing to copy, and the segment keeps the position and length it
    // was constructed with.
    if (!columns.empty()) {
        keys[1].segmentPosition[0] = static_cast<std::uint16_t>(columns[0].offset);
        keys[1].segmentLength[0] = static_cast<std::uint16_t>(columns[0].Width());
    }
    keys[1].entriesPerPage = 40;
    return keys;
}

inline void Plan(orv::OrvVtab& table) {
    using Constraint = sqlite3_index_info::sqlite3_index_constraint;
    // With 2 columns c runs from -1 to 2, which makes 12 constraints. With more than 6 columns,
    // index 6 is a real column.
    const int n = std::min(table.ColumnCount(), 6);
    std::vector<Constraint> constraints;
    for (int c = -1; c <= n; ++c) { // the rowid and one column too many as well
        constraints.push_back({c, SQLITE_INDEX_CONSTRAINT_EQ, 1, 0});
        constraints.push_back({c, SQLITE_INDEX_CONSTRAINT_GT, 1, 0});
        constraints.push_back({c, SQLITE_INDEX_CONSTRAINT_LE, 1, 0});
    }
    std::vector<sqlite3_index_info::sqlite3_index_constraint_usage> usage(constraints.size());
    std::vector<sqlite3_index_info::sqlite3_index_orderby> order = {{0, 1}, {1, 1}};
    sqlite3_index_info info{};
    info.nConstraint = static_cast<int>(constraints.size());
    // The pointers are taken only after the vectors are filled; growing one later would leave info
    // pointing at freed storage.
    info.aConstraint = constraints.data();
    info.aConstraintUsage = usage.data();
    info.nOrderBy = static_cast<int>(order.size());
    info.aOrderBy = order.data();
    Require(orv::PlanBestIndex(table, &info, NoCollation, SomeValueType) == SQLITE_OK);
    Require(info.estimatedRows >= 1);
    Require(info.idxNum >= -1 && info.idxNum < static_cast<int>(table.keys.size()));
    if (info.idxStr == nullptr)
        return;
    orv::OrvVtabPlan plan;
    Require(orv::DecodeVtabPlan(info.idxStr, plan));
    // The entries are checked after this call, so the decoded plan must not point into the string.
    sqlite3_free(info.idxStr);
    for (const auto* list : {&plan.lower, &plan.upper})
        for (const orv::OrvVtabPlanEntry& e : *list) {
            const orv::OrvVtabColumn* column = table.Column(e.column);
            Require(column != nullptr && e.length >= 1 && e.length <= column->Width());
            Require(e.argument >= 0 && e.argument < info.nConstraint);
        }
}

inline int RunVtabSpecInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::vector<std::string> lines = Lines(data, size);
    // Six characters cannot overflow the conversion. "999999" is clamped to 65535, "abc" and "-5"
    // to 1; the upper limit also lets KeysOver narrow lengths to 16 bits without loss.
    const long long declared = std::atoll(lines[0].substr(0, 6).c_str());
    const int recordLength = static_cast<int>(std::clamp(declared, 1LL, 65535LL));

    auto table = std::make_unique<orv::OrvVtab>();
    table->tableName.assign(1, 't');
    table->recordLength = recordLength;
    table->rowCount = 1000;
    table->fullScanCost = 3000;
    orv::OrvVtabSpecReader reader("t", recordLength, table->rowCount);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const char* spec = lines[i].c_str(); // a NUL ends the declaration
        Require(orv::VtabSpecLength(spec) <= std::strlen(spec));
        if (!reader.Read(spec)) {
            // A refusal is a valid outcome, but only with an error set and a text to show.
            Require(reader.Error().Failed() && !reader.Error().text.empty());
            return 0;
        }
    }
    reader.Finish();
    Require(reader.DefaultCheckWidth() <= recordLength);
    table->columns = std::move(reader.Columns());
    const int count = table->ColumnCount();
    for (int i = 0; i < count; ++i) {
        const orv::OrvVtabColumn& c = table->columns[static_cast<std::size_t>(i)];
        Require(c.offset >= 0 && c.Width() >= 1 && c.End() <= recordLength);
        for (const orv::RecordImage& image : c.inValues)
            Require(image.size() == c.codec->Width());
        Require(!c.defaultValue || c.defaultValue->size() == c.codec->Width());
        // Links point only to later columns, so following them must end. With 3 columns, column 1
        // may hold -1 or 2.
        Require(c.overlapLink == -1 || (c.overlapLink > i && c.overlapLink < count));
        Require(std::isfinite(c.selectivity) && c.selectivity >= 0.0);
    }

    const std::vector<orv::CKeyAdmin> keys = KeysOver(table->columns, recordLength);
    orv::OrvVtabError error;
    // The columns must be final here, because the statistics are computed over them and Plan later
    // uses both columns and keys.
    if (!orv::BuildKeyStatistics("t", keys, {7, 100000}, false, table->columns, table->keys,
                                 error)) {
        Require(error.Failed());
        return 0;
    }
    for (const orv::OrvVtabKey& key : table->keys)
        Require(std::isfinite(key.costFactor) && key.costFactor >= 3.0);
    Plan(*table);
    return 0;
}

} // namespace merovane_fuzz
