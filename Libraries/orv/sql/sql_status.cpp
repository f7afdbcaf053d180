/*
 * Maps codes in both directions through fixed switches, with no state of its own. A status leaving
 * the module becomes a SQLite code, which is coarser, so the way back first looks for the exact
 * number in the error text and uses the code only as a fallback. The two directions are therefore
 * not inverses. The mapping for non-failures ignores texts and logs what it does not expect.
 */
#include "orv/sql/sql_status.h"

#include "orv/sql/sql_error_log.h"

#include <sqlite3.h>

#include <cstring>

namespace orv {
namespace {

constexpr const char* kOrvErrorMarker = ": ORV error ";

// The status a text carries after its first ": ORV error ", or 0 when there is
// none or the number is not one the module reports.
Status CarriedStatus(const char* text) {
    if (text == nullptr)
        return status::Ok;
    const char* marker = std::strstr(text, kOrvErrorMarker);
    if (marker == nullptr)
        return status::Ok;
    const char* digits = marker + std::strlen(kOrvErrorMarker);
    // Without digits after the marker this stays 0, which the caller reads as no carried status.
    // The text ": ORV error 84 in t" gives 84, as parsing stops at the blank.
    Status value = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        value = value * 10 + static_cast<Status>(*digits - '0');
        // Checked after each digit, so a long digit string is dropped before the accumulation can
        // overflow.
        if (value > 100000)
            return status::Ok;
    }
    if (value == status::MoreData || !IsKnownStatus(value))
        return status::Ok;
    return value;
}

} // namespace

Status SqliteToOrvStatus(int code) {
    // Extended codes keep their primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE, 2067,
    // reduces to 19, SQLITE_CONSTRAINT.
    switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
        return status::Ok;
    case SQLITE_INTERRUPT:
    case SQLITE_DONE:
        return status::EndOfFile;
    case SQLITE_CONSTRAINT:
        return status::DuplicateKey;
    default:
        LogSqlError("Unexpected SQLite error %d", code);
        return status::OsError;
    }
}

Status SqliteErrorToOrvStatus(int code, const char* text) {
    // Must come before the switch: a duplicate key leaves the module as a constraint code, which
    // the switch alone would turn into InvalidValue.
    if (const Status carried = CarriedStatus(text); carried != status::Ok)
        return carried;
    switch (code & 0xFF) {
    case SQLITE_PERM:
        return status::AccessDenied;
    case SQLITE_BUSY:
        return status::FileInUse;
    case SQLITE_LOCKED:
        return status::RecordLocked;
    case SQLITE_NOMEM:
        return status::OutOfMemory;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
        return status::BadData;
    case SQLITE_FULL:
        return status::FileFull;
    case SQLITE_CANTOPEN:
        return status::FileNotFound;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
        return status::InvalidValue;
    case SQLITE_MISUSE:
        return status::NotSupported;
    case SQLITE_NOTADB:
        return status::NotRecordFile;
    default:
        return status::OsError;
    }
}

// Several statuses share a code, so without the number in the error text the origin is lost:
// NoConnection goes out as SQLITE_IOERR and would come back as BadData.
int OrvStatusToSqlite(Status status) {
    switch (status) {
    case status::Ok:
        return SQLITE_OK;
    case status::BadData:
    case status::CrcErrorDisk:
    case status::CrcErrorCache:
        return SQLITE_CORRUPT_VTAB;
    case status::DuplicateKey:
        return SQLITE_CONSTRAINT_UNIQUE;
    case status::FileNotFound:
        return SQLITE_CANTOPEN;
    case status::NotRecordFile:
        return SQLITE_NOTADB;
    case status::RecordLocked:
        return SQLITE_LOCKED;
    case status::FileInUse:
        return SQLITE_BUSY;
    case status::AccessDenied:
        return SQLITE_PERM;
    case 95: // not raised by this library; mapped like a lost connection
    case status::NoConnection:
        return SQLITE_IOERR;
    case status::OutOfMemory:
        return SQLITE_NOMEM;
    case status::ClientNotInitialised:
        return SQLITE_AUTH;
    case status::InvalidValue:
        return SQLITE_CONSTRAINT_VTAB;
    default:
        return SQLITE_ERROR;
    }
}

} // namespace orv
