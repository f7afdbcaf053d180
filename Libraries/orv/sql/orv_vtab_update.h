// Inserts into an "orv" table. The module has no update method until the
// process enables inserts (EnableOrvInserts, orv_module.h); then INSERT adds
// a record to the record file, and INSERT OR REPLACE rewrites the record that
// has the new record's primary key (key 0) when that key allows no
// duplicates. DELETE and UPDATE are always refused as read-only.
//
// A new record starts as '0' characters; each non-NULL value is written with
// its column's codec. Then, on the finished record, every column that got a
// value is checked (after the wider column it lies in, where that one has a
// value check), and so is every column with an IN list whose bytes a value
// wrote over: a value outside an IN list refuses the row before anything is
// written, whatever order columns that share bytes come in. A NULL leaves
// '0' characters, which read back as the column's DEFAULT where it has one.
//
// There are no transactions: each row of a multi-row INSERT is written when
// SQLite hands it over, and a failing row leaves the rows before it.
#pragma once

#include <sqlite3.h>

namespace orv {

// SQLite's update method. The rowid of an inserted or rewritten row is its
// record address.
int VtabUpdate(sqlite3_vtab* table, int argc, sqlite3_value** argv, sqlite3_int64* rowid);

} // namespace orv
