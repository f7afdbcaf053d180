// Column declarations of an "orv" table: each module argument after the
// record length describes one column, a field at a fixed byte offset of the
// record, for example
//   NAME CHAR(30)
//   AMOUNT DECIMAL(9,2) UNSIGNED
//   KIND CHAR(1) CHECK (KIND IN ('A','B','C')) DEFAULT 'A' DENSITY 3
//   CODE CHAR(2) OFFSET 10 SELECTIVITY 50
// The text before the first of " UNSIGNED ", " CHECK (", " DEFAULT " and
// " OFFSET " (tried in that order) is declared to SQLite; the rest is read
// here only. Keywords are upper case and stand between blanks; the end of the
// declaration counts as the blank after " UNSIGNED".
//
// Types (matched at the start of the type text, case-sensitively, in this
// order; INTEGER reads as INT):
//   TIMESTAMP      time stamp, 4 bytes whatever the width says
//   DATETIME(w)    date and time, w bytes (12 without a width)
//   DATE_TO_DAYS   date as a day number, 8 bytes
//   DATE           date, 8 bytes
//   TIME(w)        time, w bytes (4 without a width)
//   DECIMAL(w,d), SMALLINT(w), INT(w)
//                  w digits (1 to 29) with d implied decimals (0 to w),
//                  signed unless UNSIGNED; without a width SMALLINT is a
//                  2-byte binary number and the others a 4-byte one
//   CHAR(w)        text of w bytes (a width is required)
// The width and decimals are read only inside the type's own parentheses,
// which follow the type word.
//
// Keywords: OFFSET n places the column at byte n (counted from 0) and the
// following columns after it; CHECK (... IN (literals)) lists the allowed
// values; DEFAULT literal is what a column shows when its bytes are all '0'
// characters (or hold a value outside its list); SELECTIVITY x says an
// equality keeps 100/x rows, DENSITY x that it keeps 1/x of them. Every
// column must lie inside the record.
#pragma once

#include "orv/field/orv_field.h"
#include "orv/sql/orv_vtab_error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

using RecordImage = std::vector<std::uint8_t>;

// SQLite's type affinity of a column, which decides how SQL converts a value
// before comparing it with the column.
enum class SqlAffinity { Blob, Text, Numeric, Integer, Real };

// The affinity SQLite gives a declared type (the text after the column's
// name, constraints such as COLLATE or NOT NULL may follow the type).
SqlAffinity AffinityOfDeclaredType(std::string_view type);

struct OrvVtabColumn {
    std::unique_ptr<OrvField> codec; // its width is the field's byte count
    std::string name;
    int offset = 0;                          // in the record image, from 0
    std::vector<RecordImage> inValues;       // images of the allowed values
    std::optional<RecordImage> defaultValue; // image of the DEFAULT value
    double selectivity = 0.0;                // share of rows an equality keeps; 0 unknown
    double distinctEstimate = 0.0;           // estimated distinct values; 0 not derived
    int overlapLink = -1; // a later column holding these bytes, with IN or DEFAULT

    // What planning needs to know about how the value relates to its bytes.
    // Binary and signed numbers do not sort by their bytes.
    bool bytesOrdered = true;
    // Declared with a collation other than BINARY: SQLite's order of the
    // values is not the order of their bytes.
    bool collated = false;
    // The bytes overlap a column with a DEFAULT, whose value can replace them
    // when the row is read: the value shown may differ from the bytes stored.
    bool defaultShown = false;
    // How SQL converts a value it compares with the column.
    SqlAffinity affinity = SqlAffinity::Numeric;

    int Width() const { return static_cast<int>(codec->Width()); }
    int End() const { return offset + Width(); }
};

// The length of the part of `spec` that is declared to SQLite.
std::size_t VtabSpecLength(const char* spec);

// Reads the column declarations of one table in the order they are given.
class OrvVtabSpecReader {
public:
    // `tableName` begins every message; columns must end within
    // `recordLength` bytes; `rowCount` (at least 1) scales SELECTIVITY.
    OrvVtabSpecReader(std::string tableName, int recordLength, double rowCount);

    // Reads `spec` as the next column. On failure the error is set and the
    // column is not kept; a reader that failed reads nothing more.
    bool Read(const char* spec);
    // After the last declaration: marks the columns whose value a DEFAULT
    // may replace.
    void Finish();

    const OrvVtabError& Error() const { return error_; }
    std::vector<OrvVtabColumn>& Columns() { return columns_; }
    // The width of the widest column with a DEFAULT and no IN list.
    int DefaultCheckWidth() const { return defaultCheckWidth_; }

private:
    bool ReadLiterals(OrvVtabColumn& column, const char* list);
    bool ReadDefault(OrvVtabColumn& column, const char* literal);
    void LinkOverlaps();

    std::string tableName_;
    int recordLength_;
    double rowCount_;
    std::int64_t runningOffset_ = 0;
    int defaultCheckWidth_ = 0;
    std::vector<OrvVtabColumn> columns_;
    OrvVtabError error_;
};

} // namespace orv
