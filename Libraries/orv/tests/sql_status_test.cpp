/*
 * Pins the translation between SQLite result codes and orv statuses in both directions.
 * SqliteToOrvStatus takes the outcome of a call, SqliteErrorToOrvStatus takes a failure with an
 * optional message that may carry a status of its own, and OrvStatusToSqlite goes the other way.
 * The first test also collects log lines through a global hook, which it must remove again.
 */
#include "orv/sql/sql_error_log.h"
#include "orv/sql/sql_status.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

// At namespace scope because Capture is a plain function with no context argument to carry a list.
std::vector<std::string> g_lines;
void Capture(const char* line) {
    g_lines.emplace_back(line);
}

// Rows and success give 0, the end of the rows and an interrupt give 9, and a violated unique or
// primary key gives 5. None of these may write a log line.
TEST(SqlStatus, ResultsThatAreNotFailures) {
    g_lines.clear();
    orv::SetSqlErrorLog(&Capture);
    struct Case {
        int code;
        orv::Status status;
    };
    const Case cases[] = {
        {SQLITE_OK, 0},
        {SQLITE_ROW, 0},
        {SQLITE_INTERRUPT, 9},
        {SQLITE_DONE, 9},
        {SQLITE_CONSTRAINT, 5},
        {SQLITE_CONSTRAINT_UNIQUE, 5},
        {SQLITE_CONSTRAINT_PRIMARYKEY, 5},
        {SQLITE_CONSTRAINT_ROWID, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::SqliteToOrvStatus(c.code), c.status) << c.code;
    // Checked before the next call, which is expected to log.
    EXPECT_TRUE(g_lines.empty());

    // An unexpected code is logged with its extended number, 266 being 10 + 1 * 256.
    EXPECT_EQ(orv::SqliteToOrvStatus(SQLITE_IOERR_READ), 79u);
    // Removed before the ASSERT below, which can leave the test early and would otherwise keep the
    // hook installed for later tests.
    orv::SetSqlErrorLog(nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "Unexpected SQLite error 266");
}

// With no message the code alone decides. Extended codes follow their primary one, as
// SQLITE_BUSY_TIMEOUT does, and a constraint gives 209 here where SqliteToOrvStatus gives 5.
TEST(SqlStatus, FailuresByCode) {
    struct Case {
        int code;
        orv::Status status;
    };
    const Case cases[] = {
        {SQLITE_PERM, 94},
        {SQLITE_BUSY, 85},
        {SQLITE_BUSY_TIMEOUT, 85},
        {SQLITE_LOCKED, 84},
        {SQLITE_NOMEM, 101},
        {SQLITE_IOERR, 2},
        {SQLITE_IOERR_SHORT_READ, 2},
        {SQLITE_CORRUPT, 2},
        {SQLITE_FULL, 208},
        {SQLITE_CANTOPEN, 12},
        {SQLITE_CONSTRAINT, 209},
        {SQLITE_CONSTRAINT_TRIGGER, 209},
        {SQLITE_MISMATCH, 209},
        {SQLITE_MISUSE, 1},
        {SQLITE_NOTADB, 30},
        {SQLITE_ERROR, 79},
        {SQLITE_AUTH, 79},
        {SQLITE_READONLY, 79},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::SqliteErrorToOrvStatus(c.code, nullptr), c.status) << c.code;
}

// The number counts only after " ORV error " with its leading space. In the second case "error 1"
// is passed over and "02" is read as 2. 4294967380 is 2^32 + 84, which 32 bits would cut down to
// 84.
TEST(SqlStatus, OrvStatusCarriedInTheTextOnlyWhenKnown) {
    struct Case {
        const char* text;
        orv::Status status;
    };
    const Case cases[] = {
        {"sales: ORV error 84 reading", 84},
        {"Failed to run statement with error 1: t: ORV error 02 opening x", 2},
        {"t: ORV error 206 reading", 206},
        {"t: ORV error 401 reading", 79}, // "more data" is no failure
        {"t: ORV error 00 reading", 79},  // success is no failure either
        {"t: ORV error 77 reading", 79},  // no such status
        {"t: ORV error 4294967380", 79},  // wraps to 84 if read carelessly
        {"t: ORV error x", 79},
        {"t: ORV error", 79},
        {"t:ORV error 84", 79},
        {"", 79},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::SqliteErrorToOrvStatus(SQLITE_ERROR, c.text), c.status) << c.text;
    // Without a carried status the code decides.
    EXPECT_EQ(orv::SqliteErrorToOrvStatus(SQLITE_BUSY, "t: ORV error 401"), 85u);
}

// This is not an inverse of the other mappings: 9 becomes SQLITE_ERROR, not SQLITE_DONE, and 2,
// 206 and 207 share one code.
TEST(SqlStatus, ModuleResultsFromOrvStatuses) {
    struct Case {
        orv::Status status;
        int code;
    };
    const Case cases[] = {
        {0, SQLITE_OK},
        {2, SQLITE_CORRUPT_VTAB},
        {206, SQLITE_CORRUPT_VTAB},
        {207, SQLITE_CORRUPT_VTAB},
        {5, SQLITE_CONSTRAINT_UNIQUE},
        {12, SQLITE_CANTOPEN},
        {30, SQLITE_NOTADB},
        {84, SQLITE_LOCKED},
        {85, SQLITE_BUSY},
        {94, SQLITE_PERM},
        {95, SQLITE_IOERR},
        {99, SQLITE_IOERR},
        {101, SQLITE_NOMEM},
        {201, SQLITE_AUTH},
        {209, SQLITE_CONSTRAINT_VTAB},
        {4, SQLITE_ERROR},
        {9, SQLITE_ERROR},
        {401, SQLITE_ERROR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::OrvStatusToSqlite(c.status), c.code) << c.status;
    // An extended code keeps the primary code in its low byte: 267 is 11 + 1 * 256, 2067 is 19 + 8
    // * 256 and 2323 is 19 + 9 * 256.
    EXPECT_EQ(SQLITE_CORRUPT_VTAB, 267);
    EXPECT_EQ(SQLITE_CONSTRAINT_UNIQUE, 2067);
    EXPECT_EQ(SQLITE_CONSTRAINT_VTAB, 2323);
}

} // namespace
