// The client library's open of a local SQL database: it works on a private
// copy. The file is opened read-only, copied whole into a temporary database
// with SQLite's online backup and closed again at once, so the suite's own
// programs may go on writing it; the file is never written and not held open.
// The copy keeps the file's full path as its path, so the "orv" tables find
// the record files beside the file.
#include "orv/sql/orv_local_database.h"
#include "orv/sql/sql_status.h"

#include <string>

namespace orv {

Status COrvLocalDatabase::Open() {
    Close();

    const char* requested = GetPath();
    if (requested[0] == '\0')
        return OpenTemporary();

    std::string full;
    sqlite3* source = nullptr;
    if (const Status s = OpenFullPath(SQLITE_OPEN_READONLY, full, source))
        return s;

    sqlite3* copy = nullptr;
    int rc = sqlite3_open_v2("", &copy, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK || copy == nullptr) {
        SetErrorText("Failed to open temporary database with error %d: %s",
                     sqlite3_extended_errcode(copy), sqlite3_errmsg(copy));
        sqlite3_close_v2(copy);
        sqlite3_close_v2(source);
        return SqliteErrorToOrvStatus(rc, ErrorText());
    }

    Status result = status::Ok;
    if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
        backup == nullptr) {
        rc = sqlite3_extended_errcode(copy);
        SetErrorText("Failed to initiate database copy with error %d: %s", rc,
                     sqlite3_errmsg(copy));
        result = SqliteErrorToOrvStatus(rc, ErrorText());
    } else {
        const int stepped = sqlite3_backup_step(backup, -1);
        const int finished = sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE) {
            SetErrorText("Failed to copy database with error %d", stepped);
            result = SqliteErrorToOrvStatus(stepped, ErrorText());
        } else if (finished != SQLITE_OK) {
            SetErrorText("Failed to finish database copy with error %d", finished);
            result = SqliteErrorToOrvStatus(finished, ErrorText());
        }
    }
    if (const int closed = sqlite3_close(source); closed != SQLITE_OK) {
        sqlite3_close_v2(source);
        if (result == status::Ok) {
            SetErrorText("Failed to close database with error %d", closed);
            result = SqliteErrorToOrvStatus(closed, ErrorText());
        }
    }
    if (result != status::Ok) {
        sqlite3_close_v2(copy);
        return result;
    }

    connection_ = copy;
    ApplyConfinement();
    ReplacePath(full.c_str());
    return FinishOpen();
}

} // namespace orv
