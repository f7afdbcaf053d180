// The plan record of an "orv" table scan: which bounds of the chosen key come
// from which constraint values, and the direction of the scan. Planning hands
// it to SQLite as the index string, which SQLite passes unchanged to the
// filter method and prints in EXPLAIN, so it travels as text:
//
//   asc lower c0@0+4=a0,c1@4+2>a1 upper c0@0+4=a0
//
// "asc" or "desc", then the lower and the upper entries (each list left out
// when empty). An entry c<column>@<key offset>+<length><operator>a<argument>:
// the bytes of the column's record image, `length` of them from its start,
// go into the key at `key offset`, taken from filter argument `argument`
// (counted from 0); the operator is one of = > >= < <=.
#pragma once

#include <sqlite3.h>

#include <vector>

namespace orv {

// The operators of plan entries.
inline constexpr int kOpEq = SQLITE_INDEX_CONSTRAINT_EQ;
inline constexpr int kOpGt = SQLITE_INDEX_CONSTRAINT_GT;
inline constexpr int kOpLe = SQLITE_INDEX_CONSTRAINT_LE;
inline constexpr int kOpLt = SQLITE_INDEX_CONSTRAINT_LT;
inline constexpr int kOpGe = SQLITE_INDEX_CONSTRAINT_GE;

struct OrvVtabPlanEntry {
    int column = 0;
    int keyOffset = 0;
    int length = 0;
    int op = kOpEq; // EQ, GT, LE, LT or GE
    int argument = 0;

    bool operator==(const OrvVtabPlanEntry&) const = default;
};

struct OrvVtabPlan {
    bool ascending = true;
    std::vector<OrvVtabPlanEntry> lower;
    std::vector<OrvVtabPlanEntry> upper;

    bool operator==(const OrvVtabPlan&) const = default;
};

// The text form in SQLite memory (the caller frees it with sqlite3_free);
// null when memory runs out.
char* EncodeVtabPlan(const OrvVtabPlan& plan);

// Reads a text made by EncodeVtabPlan; false for any other text. Whether the
// entries fit the table and its key is for the reader to check.
bool DecodeVtabPlan(const char* text, OrvVtabPlan& plan);

} // namespace orv
