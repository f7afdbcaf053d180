// The server program's open of a local SQL database.
#include "orv/library/orv_library.h"
#include "orv/sql/orv_local_database.h"
#include "orv/sql/orv_module.h"
#include "orv/sql/sql_status.h"
#include "platform/path.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace orv {

Status COrvLocalDatabase::Open() {
    Close();

    const char* requested = GetPath();
    if (requested[0] == '\0') {
        // A private temporary database: no module, no busy timeout, no version.
        const int rc = sqlite3_open_v2("", &connection_, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK && connection_ != nullptr) {
            ApplyConfinement();
            return status::Ok;
        }
        SetErrorText("Failed to open temporary database with error %d: %s",
                     sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_));
        return SqliteErrorToOrvStatus(rc, ErrorText());
    }

    const std::optional<std::string> full = platform::full_path(requested, kPathBuffer);
    if (!full) {
        SetErrorText("Failed to open database \"%s\": path too long", requested);
        return status::BadFileName;
    }

    sqlite3* connection = nullptr;
    const int rc = sqlite3_open_v2(full->c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        SetErrorText("Failed to open database \"%s\" with error %d: %s", full->c_str(),
                     sqlite3_extended_errcode(connection), sqlite3_errmsg(connection));
        sqlite3_close_v2(connection);
        return SqliteErrorToOrvStatus(rc, ErrorText());
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    connection_ = connection;
    ApplyConfinement();
    ReplacePath(full->c_str());

    // This connection's reference, dropped when SQLite ends the registration.
    OrvInit();
    if (const char* update = std::getenv("ORVSQL_UPDATE"); update != nullptr && update[0] == 'Y')
        EnableOrvInserts();
    if (const int registered = RegisterOrvModule(connection_, this); registered != SQLITE_OK) {
        SetErrorText("Failed to register ORV module with error %d: %s",
                     sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_));
        return SqliteErrorToOrvStatus(registered, ErrorText());
    }

    sqlite3_stmt* statement = nullptr;
    const int prepared =
        sqlite3_prepare_v2(connection_, "PRAGMA user_version;", -1, &statement, nullptr);
    if (prepared != SQLITE_OK) {
        SetErrorText("Failed to compile statement with error %d: %s",
                     sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_));
        sqlite3_finalize(statement);
        return SqliteErrorToOrvStatus(prepared, ErrorText());
    }
    Status result = status::Ok;
    if (const int stepped = sqlite3_step(statement); stepped != SQLITE_ROW) {
        SetErrorText("Failed to run statement with error %d: %s",
                     sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_));
        result = SqliteErrorToOrvStatus(stepped, ErrorText());
    } else if (const int version = sqlite3_column_int(statement, 0); version != kSchemaVersion) {
        SetErrorText("Database \"%s\" version mismatch (found %d, expected %d)", GetPath(), version,
                     kSchemaVersion);
        // The text names a path, which decides nothing: the table's answer, 209.
        result = SqliteErrorToOrvStatus(SQLITE_MISMATCH, nullptr);
    }
    sqlite3_finalize(statement);
    return result;
}

} // namespace orv
