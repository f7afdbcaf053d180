// Cursors of an "orv" table: a scan in storage order or along a key of the
// record file, with the bounds the plan (orv_vtab_plan.h) makes from the
// constraint values, and the columns of the current record.
//
// All cursors of a table read through the table's one handle; each keeps its
// own position and lends it to the handle before every read, so cursors of a
// self-join, or a scan and an insert, never disturb each other.
//
// A key scan starts at its lower bound (or, descending, its upper bound) and
// stops at the first key beyond the other. Bounds on later key parts are
// checked on each key read: a key short of a bound jumps straight to the
// bound, and a key beyond one jumps to the next value of the parts before it,
// each with one keyed read (a skip scan). A unique key fixed by equalities is
// read exactly once. How constraint values become bounds: orv_vtab_bound.h.
//
// A scan in storage order takes the records of one data page at a time, in one
// read of the engine, and serves its rows from them.
//
// Records of files with a variable part are decoded into the record image
// (orv_vtab_varpart.h); a row shorter than the record image reads as zero
// bytes beyond its end. A column's value comes from its codec after its value
// check: stored bytes that are all '0' characters, or outside the column's
// IN list, show the column's DEFAULT where it has one.
#pragma once

#include "orv/file/idxfile.h"
#include "orv/file/position.h"
#include "orv/file/storage_run.h"
#include "orv/sql/orv_vtab.h"
#include "orv/sql/orv_vtab_plan.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// Read modes of a scan: those of the key index, and reading on from the
// current record (16 with kReadNext forward, with kReadPrevious backward).
inline constexpr int kScanExact = kReadExact;
inline constexpr int kScanBefore = kReadPrevious;
inline constexpr int kScanAtOrBefore = kReadExact | kReadPrevious;
inline constexpr int kScanAfter = kReadNext;
inline constexpr int kScanAtOrAfter = kReadExact | kReadNext;
inline constexpr int kScanFirst = kReadFirst;
inline constexpr int kScanOn = 16;
inline constexpr int kScanNext = kScanOn | kScanAfter;
inline constexpr int kScanPrevious = kScanOn | kScanBefore;
inline constexpr int kScanDone = -1;

class OrvVtabCursor : public sqlite3_vtab_cursor {
public:
    explicit OrvVtabCursor(OrvVtab& table);

    OrvVtab& Table() const { return OrvVtab::Of(pVtab); }

    RecordImage record;                // the current row as the columns see it
    std::vector<std::uint8_t> checked; // per column: checked for this row
    PositionRecord position;           // the cursor's own
    int keyNumber = -1;                // the key scanned, -1 for storage order
    int state = kScanDone;             // read mode of the next read
    bool atEnd = true;

    // One bound entry whose bytes the scan checks, in the order they are
    // checked.
    struct BoundCheck {
        int keyOffset;
        int length;
        bool upper;
    };

private:
    friend int VtabFilter(sqlite3_vtab_cursor*, int, const char*, int, sqlite3_value**);
    friend int VtabNext(sqlite3_vtab_cursor*);
    int Filter(int index, const char* planText, int argc, sqlite3_value** argv);
    int Next();
    // Next of a scan in storage order: the next row of the run, or the next
    // run once this one is used up.
    int NextStored();
    // Whether the plan text fits the table, the key and the arguments.
    bool PlanFits(int argc) const;
    // Sets the bounds from the arguments; false when no row can match.
    bool SetBounds(sqlite3_value** argv);
    // After a key read: whether the key is in range; otherwise the position
    // and state of the jump to make, or the end.
    enum class Range { In, Jump, End };
    Range CheckRange();
    // The longest record a read takes for this table.
    std::uint16_t ReadSize() const;
    // Makes the row's record image from the bytes read.
    void TakeRecord(const std::uint8_t* bytes, std::uint16_t length);
    // Sets "<table>: ORV error <status> <action>" and answers `code`.
    int Failed(int code, Status status, const char* action);

    std::vector<std::uint8_t> lower_, upper_, probe_;
    std::string planText_;
    OrvVtabPlan plan_;
    std::vector<BoundCheck> checks_;
    std::vector<std::uint8_t> readBuffer_;
    // A scan in storage order reads a page's records at a time.
    StorageRun run_;
    std::size_t runAt_ = 0;
};

// SQLite's cursor methods.
int VtabOpen(sqlite3_vtab* table, sqlite3_vtab_cursor** cursor);
int VtabClose(sqlite3_vtab_cursor* cursor);
int VtabFilter(sqlite3_vtab_cursor* cursor, int index, const char* planText, int argc,
               sqlite3_value** argv);
int VtabNext(sqlite3_vtab_cursor* cursor);
int VtabEof(sqlite3_vtab_cursor* cursor);
int VtabColumn(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column);
// The address of the cursor's own current record.
int VtabRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid);

// Checks column `column` of the cursor's row (after the column it overlaps
// with, where it has one): 0, or 209 with the table's message "<table>:
// Invalid value in column <name>" for a value outside the column's IN list.
// With `defaultAllowed` a column's DEFAULT replaces '0' characters (without
// an IN list) or a value outside the list; the record image then holds it.
Status VtabCheckColumn(OrvVtabCursor& cursor, int column, bool defaultAllowed);

} // namespace orv
