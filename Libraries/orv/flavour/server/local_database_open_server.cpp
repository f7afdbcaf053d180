// The server program's open of a local SQL database: the file itself is the
// connection's main database.
#include "orv/sql/orv_local_database.h"
#include "orv/sql/sql_status.h"
#include "platform/path.h"

#include <optional>
#include <string>

namespace orv {

Status COrvLocalDatabase::Open() {
    Close();

    const char* requested = GetPath();
    if (requested[0] == '\0')
        return OpenTemporary();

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
    return FinishOpen();
}

} // namespace orv
