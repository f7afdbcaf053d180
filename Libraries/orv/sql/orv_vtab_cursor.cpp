/*
 * Runs scans over an "orv" table and hands its rows to SQLite. VtabFilter decodes the plan, builds
 * a lower and an upper key and reads the first row; VtabNext reads on, either along a key, where
 * CheckRange stops the scan or jumps over gaps, or through runs of records in storage order. Both
 * ways end in TakeRecord, which lays the row out in the cursor's record, where VtabColumn checks a
 * column and decodes it. The table's cursors share one file handle, so a cursor keeps its own
 * position and sets it on the handle before reading.
 */
#include "orv/sql/orv_vtab_cursor.h"

#include "orv/sql/orv_vtab_bound.h"
#include "orv/sql/orv_vtab_varpart.h"
#include "orv/sql/sql_field.h"
#include "orv/sql/sql_status.h"

#include <algorithm>
#include <cstring>

namespace orv {
namespace {

// Adds 1 to the bytes as one unsigned big-endian number (or, `down`,
// subtracts 1); false when the carry or borrow runs past the first byte.
bool StepBytes(std::uint8_t* bytes, int length, bool down) {
    // The byte value that carries or borrows into the byte before it. Counting up, 01 FF becomes
    // 02 00; FF FF wraps to 00 00 and answers false, and the caller then has no use for the bytes.
    const std::uint8_t wrap = down ? 0x00 : 0xFF;
    for (int i = length - 1; i >= 0; --i) {
        if (bytes[i] != wrap) {
            bytes[i] = static_cast<std::uint8_t>(down ? bytes[i] - 1 : bytes[i] + 1);
            return true;
        }
        bytes[i] = down ? 0xFF : 0x00;
    }
    return false;
}

// Checks one plan entry against the table before its numbers are used as offsets into the key, the
// column image and argv. The offset is compared with keyLength minus length, so with a key of 10
// bytes and a part of 4 it may be at most 6. An equality may stand in either list, a range
// operator just in the list of its own side.
bool Fits(const OrvVtab& table, int keyLength, int argc, const OrvVtabPlanEntry& e, bool upper) {
    const OrvVtabColumn* column = table.Column(e.column);
    const bool op = e.op == kOpEq ||
                    (upper ? (e.op == kOpLt || e.op == kOpLe) : (e.op == kOpGt || e.op == kOpGe));
    return op && column != nullptr && e.length >= 1 && e.length <= column->Width() &&
           e.keyOffset >= 0 && e.keyOffset <= keyLength - e.length && e.argument >= 0 &&
           e.argument < argc;
}

} // namespace

// Sizes the row buffer and the per-column flags once; later rows reuse them.
OrvVtabCursor::OrvVtabCursor(OrvVtab& table) : sqlite3_vtab_cursor{&table} {
    if (table.recordLength > 0)
        record.assign(static_cast<std::size_t>(table.recordLength), 0);
    checked.assign(static_cast<std::size_t>(table.ColumnCount()), 0);
}

// Sets the table's message and gives the SQLite code back, so a caller can report and return in
// one statement.
int OrvVtabCursor::Failed(int code, Status status, const char* action) {
    OrvVtab& table = Table();
    table.SetError("%s: ORV error %02u %s", table.tableName.c_str(), status, action);
    return code;
}

// Uses keyNumber as an index without checking it, so Filter tests the key number first.
bool OrvVtabCursor::PlanFits(int argc) const {
    const OrvVtab& table = Table();
    const auto keyLength =
        static_cast<int>((*table.keyTable)[static_cast<std::size_t>(keyNumber)].keyLength);
    for (const OrvVtabPlanEntry& e : plan_.lower)
        if (!Fits(table, keyLength, argc, e, false))
            return false;
    for (const OrvVtabPlanEntry& e : plan_.upper)
        if (!Fits(table, keyLength, argc, e, true))
            return false;
    return true;
}

// Writes the bounds into lower_ and upper_, which the caller has filled with 00 and FF; a key part
// without a bound keeps that filling and stays open. Answers false when no row can meet the
// constraints, and the keys must not be used then.
bool OrvVtabCursor::SetBounds(sqlite3_value** argv) {
    const OrvVtab& table = Table();
    bool rows = true;
    checks_.clear();
    RecordImage image;
    for (const bool upper : {false, true}) {
        std::vector<std::uint8_t>& key = upper ? upper_ : lower_;
        for (const OrvVtabPlanEntry& e : upper ? plan_.upper : plan_.lower) {
            sqlite3_value* value = argv[e.argument];
            if (sqlite3_value_type(value) == SQLITE_NULL) {
                rows = false; // no row compares equal, above or below NULL
                continue;
            }
            const OrvVtabColumn& column = *table.Column(e.column);
            // As wide as the whole column, because the codec writes all of it, even where the key
            // takes just the first e.length bytes.
            image.assign(static_cast<std::size_t>(column.Width()), 0);
            int op = e.op;
            const BoundUse use = MakeVtabBound(column, value, op, image.data());
            if (use == BoundUse::NoRows) {
                rows = false;
                continue;
            }
            if (use == BoundUse::Skip)
                continue;
            std::uint8_t* bytes = key.data() + e.keyOffset;
            std::memcpy(bytes, image.data(), static_cast<std::size_t>(e.length));
            // Beyond the greatest (or below the least) bytes nothing lies.
            if ((op == kOpGt && !StepBytes(bytes, e.length, false)) ||
                (op == kOpLt && !StepBytes(bytes, e.length, true)))
                rows = false;
            // GT and LT were stepped to the neighbouring bytes above, so the recorded bounds are
            // inclusive on both sides and CheckRange needs no operator.
            checks_.push_back({e.keyOffset, e.length, upper});
        }
    }
    // In key order; at one offset the bound that ends the scan comes first.
    const bool ascending = plan_.ascending;
    std::stable_sort(checks_.begin(), checks_.end(), [&](const BoundCheck& a, const BoundCheck& b) {
        if (a.keyOffset != b.keyOffset)
            return a.keyOffset < b.keyOffset;
        return (a.upper == ascending) && (b.upper != ascending);
    });
    return rows;
}

std::uint16_t OrvVtabCursor::ReadSize() const {
    // A variable part is read into twice the record length, as far as a
    // record can reach.
    const OrvVtab& table = Table();
    // With a variable part a record length of 40000 asks for 80000 bytes, which is cut to 65535 so
    // that the cast to 16 bits keeps the value.
    const std::size_t size =
        static_cast<std::size_t>(table.recordLength) * (table.fixedPartLength > 0 ? 2 : 1);
    return static_cast<std::uint16_t>(std::min(size, kLongestRecord));
}

// Starts a scan and already reads its first row, as SQLite expects of this method. It may be
// called again on the same cursor, for example for the inner table of a join, so everything left
// by the former scan is reset first.
int OrvVtabCursor::Filter(int index, const char* planText, int argc, sqlite3_value** argv) {
    OrvVtab& table = Table();
    keyNumber = index;
    atEnd = false;
    // Stays in force until a start state is chosen, so after a failed start Next finds nothing to
    // read.
    state = kScanDone;
    position.pos.keyNumber = kNoKey;
    position.previous = position.current = position.next = kNoAddress;
    run_.Clear();
    runAt_ = 0;
    if (index == -1) {
        state = kScanFirst; // the whole file in storage order
        return Next();
    }
    // Made for the first key scan only: a scan in storage order reads into
    // its runs, and a cursor that only builds an insert never reads.
    if (readBuffer_.empty())
        readBuffer_.assign(ReadSize(), 0);
    if (index < 0 || table.keyTable == nullptr ||
        static_cast<std::size_t>(index) >= std::min(table.keys.size(), table.keyTable->size()))
        return Failed(SQLITE_ERROR, status::BadKeyNumber, "planning");
    // A repeated scan usually brings the same plan text, and the decoded plan is then reused. The
    // kept text is cleared before decoding, so that a failed decode cannot pass for a match on the
    // next call.
    if (planText == nullptr || planText_ != planText) {
        planText_.clear();
        if (!DecodeVtabPlan(planText, plan_))
            return Failed(SQLITE_ERROR, status::NotSupported, "planning");
        planText_ = planText;
    }
    if (!PlanFits(argc))
        return Failed(SQLITE_ERROR, status::NotSupported, "planning");

    const CKeyAdmin& key = (*table.keyTable)[static_cast<std::size_t>(index)];
    const std::size_t length = key.keyLength;
    // Open at both ends. With a key of 4 bytes and an equality on its first two, say 41 42, the
    // keys become 41 42 00 00 and 41 42 FF FF.
    lower_.assign(length, 0x00);
    upper_.assign(length, 0xFF);
    if (!SetBounds(argv)) {
        atEnd = true;
        return SQLITE_OK;
    }
    const std::vector<std::uint8_t>* start = &lower_;
    // One record at most: a key without duplicates fixed over all its bytes.
    if (!key.duplicates && length > 0 && lower_ == upper_)
        state = kScanExact;
    else if (plan_.ascending)
        state = kScanAtOrAfter;
    else {
        state = kScanAtOrBefore;
        start = &upper_;
    }
    // Never a read with a stale key.
    if (position.pos.SetKey(start->data(), static_cast<std::uint16_t>(length)) != status::Ok)
        return Failed(SQLITE_NOMEM, status::OutOfMemory, "setting position");
    // Next passes this on with the key bytes, so both have to be set before the first read.
    position.pos.keyNumber = static_cast<std::uint16_t>(index);
    return Next();
}

// Compares the key just read with the bounds. Next has already set the state to kScanNext or
// kScanPrevious, which gives the direction here. On Jump, probe_ holds the key to go on from and
// state the way to read from it.
OrvVtabCursor::Range OrvVtabCursor::CheckRange() {
    const std::size_t length = lower_.size();
    const std::uint8_t* key = position.pos.Key();
    if (position.pos.KeyLength() != length)
        return Range::In; // a position the key does not describe: nothing to check
    const bool ascending = state == kScanNext;
    const std::vector<std::uint8_t>& stop = ascending ? upper_ : lower_;
    const int beyond = std::memcmp(key, stop.data(), length);
    if (ascending ? beyond > 0 : beyond < 0)
        return Range::End;
    // Say the first key byte runs from 1 to 3, the second must be 5, and the scan ascends. Key 01
    // 07 passes the whole-key test but is beyond 5 in its second byte, so the scan goes on after
    // 01 FF. If that finds 02 01, it is short of 5, and the scan goes on at 02 05. The checks run
    // in key order, so the bytes before the offset have passed their own checks.
    for (const BoundCheck& check : checks_) {
        const std::vector<std::uint8_t>& bound = check.upper ? upper_ : lower_;
        const auto offset = static_cast<std::size_t>(check.keyOffset);
        const int c = std::memcmp(key + offset, bound.data() + offset,
                                  static_cast<std::size_t>(check.length));
        const bool stopEntry = check.upper == ascending;
        if (stopEntry && (ascending ? c > 0 : c < 0)) {
            // Every later key with these leading bytes lies beyond the bound:
            // go on after (before) all of them.
            probe_.assign(key, key + length);
            std::fill(probe_.begin() + static_cast<long>(offset), probe_.end(),
                      ascending ? 0xFF : 0x00);
            state = ascending ? kScanAfter : kScanBefore;
            return Range::Jump;
        }
        if (!stopEntry && (ascending ? c < 0 : c > 0)) {
            // Short of the bound: go on at the bound.
            probe_.assign(key, key + length);
            // Copies the bound to its end, not just this part, so that the later key parts start
            // again at their own bounds too.
            std::copy(bound.begin() + static_cast<long>(offset), bound.end(),
                      probe_.begin() + static_cast<long>(offset));
            state = ascending ? kScanAtOrAfter : kScanAtOrBefore;
            return Range::Jump;
        }
    }
    return Range::In;
}

// Lays a record out as the columns see it. A record longer than the fixed part has the rest
// decoded behind it; otherwise the bytes are copied, cut to the size of the row.
void OrvVtabCursor::TakeRecord(const std::uint8_t* bytes, std::uint16_t length) {
    const OrvVtab& table = Table();
    const auto fixed = static_cast<std::size_t>(table.fixedPartLength);
    const std::size_t room = record.size();
    std::size_t rowLength = length;
    if (fixed > 0 && length > fixed) {
        std::memcpy(record.data(), bytes, fixed);
        rowLength = fixed + DecodeVariablePart(bytes + fixed, length - fixed,
                                               record.data() + fixed, room - fixed);
    } else {
        std::memcpy(record.data(), bytes, std::min<std::size_t>(length, room));
    }
    // The buffer still holds the row before. With a record length of 100 and a row of 80 bytes,
    // the last 20 are cleared so that no old bytes show through.
    if (rowLength < room)
        std::memset(record.data() + rowLength, 0x00, room - rowLength);
    // The flags belong to the previous row; left set, they would skip the checks and defaults of
    // the new one.
    std::fill(checked.begin(), checked.end(), 0);
}

int OrvVtabCursor::Next() {
    if (atEnd)
        return SQLITE_OK;
    // Set after an exact read, which can give one row at most, so the end needs no further read.
    if (state == kScanDone) {
        atEnd = true;
        return SQLITE_OK;
    }
    if (keyNumber < 0)
        return NextStored();
    Cihandle& handle = *Table().handle;
    const auto size = static_cast<std::uint16_t>(readBuffer_.size());
    for (;;) {
        // Another cursor may have moved the shared handle since the last call, so the position is
        // set before each read, also after a jump.
        if (handle.SetPosition(position) != status::Ok)
            return Failed(SQLITE_NOMEM, status::OutOfMemory, "setting position");
        std::uint16_t length = 0;
        Status s = status::Ok;
        // With kScanOn the read goes on from the position; otherwise state itself is the search
        // mode passed to ReadByKey.
        if (state & kScanOn)
            s = (state & kScanAfter) ? handle.ReadNext(readBuffer_.data(), size, &length, 0)
                                     : handle.ReadPrevious(readBuffer_.data(), size, &length, 0);
        else
            s = handle.ReadByKey(static_cast<std::uint16_t>(keyNumber), position.pos.Key(),
                                 position.pos.KeyLength(), readBuffer_.data(), size, &length, 0,
                                 state);
        const bool found = s == status::Ok;
        // Finding no key and reaching the end of the file finish the scan normally; any other
        // status is an error.
        if (!found && s != status::KeyNotFound && s != status::EndOfFile)
            return Failed(OrvStatusToSqlite(s), s, "reading");
        if (found) {
            if (handle.position.pos.keyNumber == kNoKey)
                return Failed(OrvStatusToSqlite(status::NoCurrent), status::NoCurrent,
                              "getting position");
            // Takes the handle's new position into the cursor, so that the next call can go on
            // from this record whatever the handle is used for in between.
            if (position.pos.SetKey(handle.position.pos.Key(), handle.position.pos.KeyLength()) !=
                status::Ok)
                return Failed(SQLITE_NOMEM, status::OutOfMemory, "setting position");
            position.pos.keyNumber = handle.position.pos.keyNumber;
            position.previous = handle.position.previous;
            position.current = handle.position.current;
            position.next = handle.position.next;
        }
        const bool exact = state == kScanExact;
        // After the first read or a jump the scan simply continues in its direction, which the
        // kScanAfter bit of the old state tells.
        state = exact ? kScanDone : (state & kScanAfter) ? kScanNext : kScanPrevious;
        if (!found) {
            atEnd = true;
            return SQLITE_OK;
        }
        if (!exact) {
            const Range range = CheckRange();
            if (range == Range::End) {
                atEnd = true;
                return SQLITE_OK;
            }
            if (range == Range::Jump) {
                if (position.pos.SetKey(probe_.data(), static_cast<std::uint16_t>(probe_.size())) !=
                    status::Ok)
                    return Failed(SQLITE_NOMEM, status::OutOfMemory, "setting position");
                // The record read lies outside a bound and is not taken; the loop reads again from
                // the probe until a row fits or the range ends.
                continue;
            }
        }
        TakeRecord(readBuffer_.data(), length);
        return SQLITE_OK;
    }
}

// Serves rows from the current run and reads a new one when it is used up. A run of three rows is
// served at indexes 0, 1 and 2 with one read; the call after that fetches the next run.
int OrvVtabCursor::NextStored() {
    if (state == kScanNext && runAt_ + 1 < run_.rows.size()) {
        ++runAt_;
    } else {
        Cihandle& handle = *Table().handle;
        // The position names the last row served, which is where the handle has to go on.
        if (handle.SetPosition(position) != status::Ok)
            return Failed(SQLITE_NOMEM, status::OutOfMemory, "setting position");
        const Status s = handle.ReadStorageRun(state == kScanFirst, ReadSize(), &run_);
        state = kScanNext;
        runAt_ = 0;
        if (s == status::EndOfFile || s == status::KeyNotFound) {
            atEnd = true;
            return SQLITE_OK;
        }
        if (s != status::Ok)
            return Failed(OrvStatusToSqlite(s), s, "reading");
        if (run_.rows.empty())
            return Failed(OrvStatusToSqlite(status::NoCurrent), status::NoCurrent,
                          "getting position");
    }
    const StorageRun::Row& row = run_.rows[runAt_];
    position.pos.keyNumber = kStorageOrder;
    // A run gives the row's own address but not its neighbours in a key, so those of an earlier
    // row must not remain.
    position.previous = position.next = kNoAddress;
    position.current = row.address;
    TakeRecord(run_.Record(runAt_), row.length);
    return SQLITE_OK;
}

// Checks a column once per row and puts its DEFAULT into the row's bytes where it applies. With
// defaultAllowed false the bytes are left as they are, and a value outside the IN list is an error
// even if the column has a DEFAULT.
Status VtabCheckColumn(OrvVtabCursor& cursor, int index, bool defaultAllowed) {
    OrvVtab& table = cursor.Table();
    const auto i = static_cast<std::size_t>(index);
    if (cursor.checked[i] != 0)
        return status::Ok;
    // Set before the link is followed, so a chain of links that returned to this column would end
    // here.
    cursor.checked[i] = 1;
    const OrvVtabColumn& column = table.columns[i];
    // The linked column goes first, because its DEFAULT may change bytes that this column shares
    // with it.
    if (column.overlapLink >= 0)
        if (const Status s = VtabCheckColumn(cursor, column.overlapLink, defaultAllowed);
            s != status::Ok)
            return s;
    std::uint8_t* bytes = cursor.record.data() + column.offset;
    const auto width = static_cast<std::size_t>(column.Width());
    const auto showDefault = [&] {
        std::memcpy(bytes, column.defaultValue->data(), width);
        return status::Ok;
    };
    if (column.inValues.empty()) {
        // The size is tested first, so the comparison stays inside defaultCheck.
        if (defaultAllowed && column.defaultValue && table.defaultCheck.size() >= width &&
            std::memcmp(bytes, table.defaultCheck.data(), width) == 0)
            showDefault();
        return status::Ok;
    }
    for (const RecordImage& allowed : column.inValues)
        if (std::memcmp(bytes, allowed.data(), width) == 0)
            return status::Ok;
    if (defaultAllowed && column.defaultValue)
        return showDefault();
    table.SetError("%s: Invalid value in column %s", table.tableName.c_str(), column.name.c_str());
    return status::InvalidValue;
}

int VtabOpen(sqlite3_vtab* table, sqlite3_vtab_cursor** cursor) {
    *cursor = nullptr;
    OrvVtab& orv = OrvVtab::Of(table);
    // The cursor allocates its buffers while it is built, so running out of memory can show up
    // here; Guard turns it into an SQLite code and the output pointer stays null.
    return orv.Guard("opening", [&] {
        *cursor = new OrvVtabCursor(orv);
        return SQLITE_OK;
    });
}

int VtabClose(sqlite3_vtab_cursor* cursor) {
    // The base is a plain C struct without a virtual destructor, so the cast is needed for the
    // cursor's own members to be released.
    delete static_cast<OrvVtabCursor*>(cursor);
    return SQLITE_OK;
}

int VtabFilter(sqlite3_vtab_cursor* cursor, int index, const char* planText, int argc,
               sqlite3_value** argv) {
    auto& c = *static_cast<OrvVtabCursor*>(cursor);
    return c.Table().Guard("reading", [&] { return c.Filter(index, planText, argc, argv); });
}

int VtabNext(sqlite3_vtab_cursor* cursor) {
    auto& c = *static_cast<OrvVtabCursor*>(cursor);
    return c.Table().Guard("reading", [&] { return c.Next(); });
}

int VtabEof(sqlite3_vtab_cursor* cursor) {
    // Filter and Next have already tried to read the row, so this needs no access to the file.
    return static_cast<OrvVtabCursor*>(cursor)->atEnd ? 1 : 0;
}

int VtabColumn(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int index) {
    auto& c = *static_cast<OrvVtabCursor*>(cursor);
    OrvVtab& table = c.Table();
    const OrvVtabColumn* column = table.Column(index);
    if (column == nullptr)
        return SQLITE_OK; // a column the declarations do not describe reads as NULL
    return table.Guard("reading", [&] {
        // Has to come before the decoding, since it may replace the stored bytes with the DEFAULT.
        if (const Status s = VtabCheckColumn(c, index, true); s != status::Ok)
            return OrvStatusToSqlite(s);
        SqlResult result(context);
        std::uint8_t* bytes = c.record.data() + column->offset;
        Status s = column->codec->FromRecord(&result, bytes);
        // Bytes the codec refuses show the DEFAULT if there is one. It is written into the row, so
        // a later read of this column, or of one that overlaps it, sees the DEFAULT as well.
        if (s != status::Ok && column->defaultValue) {
            std::memcpy(bytes, column->defaultValue->data(), column->defaultValue->size());
            s = column->codec->FromRecord(&result, bytes);
        }
        if (s != status::Ok) {
            table.SetError("%s: Invalid value in column %s", table.tableName.c_str(),
                           column->name.c_str());
            return OrvStatusToSqlite(s);
        }
        return SQLITE_OK;
    });
}

// The rowid is the address of the current record, which key scans and storage-order scans both
// keep in the position.
int VtabRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
    *rowid = static_cast<OrvVtabCursor*>(cursor)->position.current;
    return SQLITE_OK;
}

} // namespace orv
