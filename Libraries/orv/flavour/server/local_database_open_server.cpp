// The server program's open of a local SQL database: the file itself is the
// connection's main database.
#include "orv/sql/orv_local_database.h"

#include <string>

namespace orv {

Status COrvLocalDatabase::Open() {
    Close();

    const char* requested = GetPath();
    if (requested[0] == '\0')
        return OpenTemporary();

    std::string full;
    sqlite3* connection = nullptr;
    if (const Status s = OpenFullPath(SQLITE_OPEN_READWRITE, full, connection))
        return s;
    connection_ = connection;
    ApplyConfinement();
    ReplacePath(full.c_str());
    return FinishOpen();
}

} // namespace orv
