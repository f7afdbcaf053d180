/*
 * Opens the process's SQLite connection, creates its tables and closes it again.
 * open_daemon_database comes first, since create_request_store and close_daemon_database work on
 * the g_database it sets and do nothing while that is null. Failures are logged, not returned, so
 * callers carry on and can only test the pointer.
 */
#include "daemon_database.h"

#include "event_log.h"

#include <climits>
#include <sqlite3.h>

sqlite3* g_database = nullptr;

// IF NOT EXISTS lets this run at every start: existing tables and their rows stay as they are,
// even if the columns here change.
const char kDaemonTablesSql[] =
    "CREATE TABLE IF NOT EXISTS dx_config (\t\"name\" TEXT NOT NULL PRIMARY KEY,\t\"value\");"
    "CREATE TABLE IF NOT EXISTS dx_log (\t\"time\" INTEGER NOT NULL,\t\"message\" TEXT NOT "
    "NULL,\t\"event_type\" INTEGER NOT NULL,\t\"event_id\" INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS dx_log_by_time ON dx_log (\t\"time\");";

const char kRequestStoreSql[] =
    "CREATE TABLE IF NOT EXISTS dx_requests (\t\"guid\" TEXT NOT NULL PRIMARY KEY,\t\"created\" "
    "INTEGER NOT NULL,\t\"status\" INTEGER,\t\"response\" TEXT);"
    "CREATE INDEX IF NOT EXISTS dx_requests_by_created ON dx_requests (\t\"created\");";

void open_daemon_database(std::uint32_t timeout_seconds) {
    // Serialized threading for the library as a whole (refused once SQLite is
    // initialised, so the connection also asks for its own full mutex).
    sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(kDaemonDatabaseName, &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite usually gives a handle even when the open fails; storing it before rc is checked lets
    // close_daemon_database release it.
    g_database = db;
    if (rc == SQLITE_OK) {
        // The product in 64 bits: a large Timeout must not wrap into a short or
        // negative (disabled) busy timeout.
        std::uint64_t ms = static_cast<std::uint64_t>(timeout_seconds) * 1000;
        // 15 seconds give 15000 ms; from 2147484 seconds on, the product passes INT_MAX and is
        // capped.
        sqlite3_busy_timeout(db, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        char* error = nullptr;
        rc = sqlite3_exec(db, kDaemonTablesSql, nullptr, nullptr, &error);
        if (rc != SQLITE_OK)
            log_error("Failed to initialise database tables with error %d: %s", rc,
                      error ? error : sqlite3_errmsg(db));
        // error stays null on success, which sqlite3_free accepts.
        sqlite3_free(error);
    } else {
        log_error("Failed to open database \"%s\" with error %d: %s", kDaemonDatabaseName, rc,
                  db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
}

void create_request_store() {
    if (g_database == nullptr)
        return;
    char* error = nullptr;
    int rc = sqlite3_exec(g_database, kRequestStoreSql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK)
        log_error("Failed to initialise table with error %d: %s", rc,
                  error ? error : sqlite3_errmsg(g_database));
    sqlite3_free(error);
}

void close_daemon_database() {
    if (g_database == nullptr)
        return;
    sqlite3_close(g_database);
    g_database = nullptr;
}
