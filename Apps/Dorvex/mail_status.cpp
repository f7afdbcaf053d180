/*
 * Creates, reads and updates the mail sender's status rows over the shared connection g_database,
 * leaving the conversion of times to SQLite's date functions. The rows must be created first,
 * because an UPDATE of a missing row changes nothing and reports no error. Statements that contain
 * a row name are built by sqlite3_mprintf and freed by SqlText on every way out.
 */
#include "mail_status.h"

#include "daemon_database.h"
#include "event_log.h"

#include <sqlite3.h>

namespace {

// OR IGNORE skips a row only through a uniqueness constraint on the name column; times stored by
// earlier runs then survive.
constexpr char kCreateRows[] =
    "INSERT OR IGNORE INTO dx_config (\"name\", \"value\") VALUES ('QZMail.Active', 0),\t   "
    "('QZMail.Sent'  , 0),\t   ('QZMail.Unsent', 0),\t   ('QZMail.Failed', 0);";

// Datetime text sorts in order of time, so a plain comparison is enough. The initial 0 sorts below
// such text and gives false.
constexpr char kPollActive[] = "SELECT \"value\" > datetime('now', '-7 days') FROM dx_config "
                               "WHERE \"name\" = 'QZMail.Active';";

// A statement text from a format with the row's name (never quoted wrongly).
struct SqlText {
    char* text;
    explicit SqlText(char* t) : text(t) {}
    ~SqlText() { sqlite3_free(text); }
    // A copy would free the same text a second time.
    SqlText(const SqlText&) = delete;
    SqlText& operator=(const SqlText&) = delete;
};

} // namespace

void create_mail_status_rows() {
    if (g_database == nullptr)
        return;
    char* error = nullptr;
    const int rc = sqlite3_exec(g_database, kCreateRows, nullptr, nullptr, &error);
    if (rc != SQLITE_OK)
        log_error("QZMail: Failed to create config with error %d: %s", rc,
                  error ? error : sqlite3_errmsg(g_database));
    sqlite3_free(error);
}

std::int64_t read_mail_status_time(const char* name) {
    if (g_database == nullptr)
        return -1;
    // The doubled percent sign leaves strftime its own '%s', and %q doubles single quotes in name.
    const SqlText sql(sqlite3_mprintf(
        "SELECT strftime('%%s', \"value\") FROM dx_config WHERE \"name\" = 'QZMail.%q';", name));
    sqlite3_stmt* stmt = nullptr;
    int rc = sql.text ? sqlite3_prepare_v2(g_database, sql.text, -1, &stmt, nullptr) : SQLITE_NOMEM;
    if (rc != SQLITE_OK) {
        log_error("QZMail: Failed to read config %s (prepare) with error %d: %s", name, rc,
                  sqlite3_errmsg(g_database));
        return -1;
    }
    std::int64_t time = -1;
    rc = sqlite3_step(stmt);
    // SQLITE_DONE means that the row is missing: time stays -1 and nothing is logged. A value
    // SQLite cannot read as a time gives NULL, which is returned as 0.
    if (rc == SQLITE_ROW)
        time = sqlite3_column_int64(stmt, 0);
    else if (rc != SQLITE_DONE)
        log_error("QZMail: Failed to read config %s (step) with error %d: %s", name, rc,
                  sqlite3_errmsg(g_database));
    sqlite3_finalize(stmt);
    return time;
}

void write_mail_status_time(const char* name, std::int64_t time) {
    if (g_database == nullptr)
        return;
    // Since -1 stands for now, a failed result of read_mail_status_time must not be passed back
    // here. As an example of a real time, 86400 is stored as '1970-01-02 00:00:00'.
    char* statement = nullptr;
    if (time == -1)
        statement = sqlite3_mprintf(
            "UPDATE dx_config SET \"value\" = datetime('now') WHERE \"name\" = 'QZMail.%q';", name);
    else if (time == 0)
        statement = sqlite3_mprintf(
            "UPDATE dx_config SET \"value\" = 0 WHERE \"name\" = 'QZMail.%q';", name);
    else
        statement = sqlite3_mprintf("UPDATE dx_config SET \"value\" = datetime(%lld, "
                                    "'unixepoch') WHERE \"name\" = 'QZMail.%q';",
                                    static_cast<long long>(time), name);
    const SqlText sql(statement);
    char* error = nullptr;
    const int rc =
        sql.text ? sqlite3_exec(g_database, sql.text, nullptr, nullptr, &error) : SQLITE_NOMEM;
    if (rc != SQLITE_OK)
        log_error("QZMail: Failed to update config %s with error %d: %s", name, rc,
                  error ? error : sqlite3_errmsg(g_database));
    sqlite3_free(error);
}

bool mail_active_recently() {
    if (g_database == nullptr)
        return false;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(g_database, kPollActive, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        log_error("QZMail: Failed to poll config (prepare) with error %d: %s", rc,
                  sqlite3_errmsg(g_database));
        return false;
    }
    bool active = false;
    rc = sqlite3_step(stmt);
    // Unlike in read_mail_status_time, a missing row is logged as a failure here.
    if (rc == SQLITE_ROW)
        active = sqlite3_column_int(stmt, 0) != 0;
    else
        log_error("QZMail: Failed to poll config (step) with error %d: %s", rc,
                  sqlite3_errmsg(g_database));
    sqlite3_finalize(stmt);
    return active;
}
