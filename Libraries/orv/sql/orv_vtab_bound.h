// Bounds of an "orv" table scan made from the values SQL compares a key
// column with.
//
// SQL compares a column's value with a constraint value after the column's
// affinity; the key compares stored bytes. A bound is applied only where the
// two agree. The value, after the affinity, is written into the column's
// bytes with the column's codec and read back; when the codec refuses it, or
// the value read back is not the value SQL compares (a text with trailing
// blanks, a fraction in a whole-number field, a date in another form), no
// stored row can show that value: an equality then matches no row, and a
// range bound is left out (SQLite checks ranges itself), never an error.
//
// A number compared with a text column is not bounded at all: when it comes
// from a column of numeric affinity SQL compares the text as a number ('042'
// equals 42), and the value alone does not tell. SQLite then checks such
// constraints itself (planning does not let it skip them, see
// orv_vtab_planner.h); the same holds for every value on a column without
// affinity.
//
// Texts are stored padded with blanks, but SQL compares them without the
// padding, so a text that goes on with bytes below the blank sorts before its
// own prefix in the key. A lower range bound on a text is therefore padded
// with zero bytes (and GT becomes GE), and an upper range bound is cut before
// the first byte below the blank (and LT becomes LE): the range may then hold
// a few more rows, which SQLite's own check removes. Equalities are exact.
#pragma once

#include "orv/sql/orv_vtab_spec.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace orv {

// A value as SQL compares it (BINARY collation).
struct SqlComparable {
    int type = SQLITE_NULL; // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or NULL
    std::int64_t integer = 0;
    double real = 0.0;
    std::string bytes; // of a text or blob

    // `value` after `affinity`, as a comparison applies it.
    static SqlComparable Of(sqlite3_value* value, SqlAffinity affinity);
    // Whether SQL's = holds between the two.
    bool operator==(const SqlComparable& other) const;
};

enum class BoundUse {
    Apply,  // the image bounds the key
    Skip,   // a range bound that cannot be applied: leave it out
    NoRows, // an equality no stored value can meet
};

// Makes the bound of `column` for `value` under operator `op` (EQ, GT, GE,
// LT or LE) into `image`, as wide as the column. `op` may change: GT to GE
// and LT to LE where the text rules above widen the bound. A NULL value is
// not handled here (no row meets it).
BoundUse MakeVtabBound(const OrvVtabColumn& column, sqlite3_value* value, int& op,
                       std::uint8_t* image);

} // namespace orv
