// SQL database files for the session's SQL tests.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace orvstest {

// Creates the database file `path` with the schema version the server opens
// (2) and runs `sql` on it. Raises std::runtime_error with SQLite's message.
inline void MakeSuiteDatabase(const std::string& path, const std::string& sql = "",
                              int version = 2) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    const std::string all = "PRAGMA user_version=" + std::to_string(version) + ";" + sql;
    char* error = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, all.c_str(), nullptr, nullptr, &error);
    const std::string text = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(path + ": " + text);
}

} // namespace orvstest
