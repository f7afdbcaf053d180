// Translation between SQLite result codes and ORV status codes.
#pragma once

#include "orv/os/status.h"

namespace orv {

// For SQLite results that are not failures, by the code's low byte: OK and ROW
// give 0, INTERRUPT and DONE 9, CONSTRAINT 5. Anything else is written to the
// error log as "Unexpected SQLite error %d" and gives 79.
Status SqliteToOrvStatus(int code);

// For failures. When `text` holds ": ORV error " followed by the number of a
// known ORV status other than 0 and 401, that status is the answer: the "orv"
// module puts the record-file status of a failing table there. Any other
// number is not trusted (SQL a client sends can plant such a text) and the
// code's low byte decides: PERM 94, BUSY 85, LOCKED 84, NOMEM 101, IOERR and
// CORRUPT 2, FULL 208, CANTOPEN 12, CONSTRAINT and MISMATCH 209, MISUSE 1,
// NOTADB 30, anything else 79. `text` may be null.
Status SqliteErrorToOrvStatus(int code, const char* text);

// The SQLite result a method of the "orv" module returns for an ORV status.
int OrvStatusToSqlite(Status status);

} // namespace orv
