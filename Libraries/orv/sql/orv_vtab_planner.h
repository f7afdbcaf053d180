// Query planning of an "orv" table: SQLite's best-index method. For each
// combination of constraints and ORDER BY that SQLite considers, every key of
// the record file is costed as a key-driven scan against a full scan in
// storage order, from the statistics made at connect time (no I/O). The
// chosen key's bounds go to the filter method as the plan record.
//
// Only what the key order decides exactly is handed to the key:
// - constraints on real columns with EQ, GT, GE, LT or LE that SQLite
//   compares with BINARY; constraints on the rowid are SQLite's;
// - a column whose shown value may differ from its stored bytes (a DEFAULT
//   can replace them) takes no part in bounds or ORDER BY;
// - binary and signed number columns, whose bytes do not sort by value, are
//   used for equality only and never deliver an ORDER BY, and neither do
//   columns declared with a collation other than BINARY;
// - SQLite is told to skip its own check (omit) only for an equality whose
//   bound covers the whole column, and on a text column only when the value
//   is a text known when planning: a number compared with a text column may
//   come from a column of numeric affinity, which makes SQL compare the
//   text as a number (orv_vtab_bound.h).
#pragma once

#include "orv/sql/orv_vtab.h"

#include <sqlite3.h>

#include <vector>

namespace orv {

// The collation SQLite compares constraint `index` with (null for BINARY).
using ConstraintCollation = const char* (*)(sqlite3_index_info* info, int index);

// The type of a constraint's right-hand value where SQLite knows it when
// planning (SQLITE_TEXT, SQLITE_INTEGER, ...), 0 where it does not.
using ConstraintValueType = int (*)(sqlite3_index_info* info, int index);

// SQLite's best-index method; asks sqlite3_vtab_collation for collations and
// sqlite3_vtab_rhs_value for right-hand values.
// SQLITE_OK, or SQLITE_NOMEM with the table's message when memory runs out.
int VtabBestIndex(sqlite3_vtab* table, sqlite3_index_info* info);

// The same with the lookups given, so that hand-filled index information can
// be planned. Nothing is thrown: when memory runs out the
// answer is SQLITE_NOMEM with the table's message "<table>: ORV error 101
// planning".
int PlanBestIndex(OrvVtab& table, sqlite3_index_info* info, ConstraintCollation collation,
                  ConstraintValueType valueType);

// The strict order of usable constraints a and b (indexes into the index
// information): EQ before GE and GT before the rest, then the smaller column
// offset, then the wider column, then the lower index.
bool CompareConstraints(const OrvVtab& table, const sqlite3_index_info& info, int a, int b);

// Sorts constraint indexes by CompareConstraints.
void SortConstraints(const OrvVtab& table, const sqlite3_index_info& info,
                     std::vector<int>& constraints);

} // namespace orv
