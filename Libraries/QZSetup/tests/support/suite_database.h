// Suite databases for the tests: an SQL database file with a schema version
// and the table merovane_setup that holds the suite's version.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace qztest {

// Creates `path` with the schema version `version` and, unless `value` is
// null, the table merovane_setup holding the row 'company' and (unless
// `versionRow` is false) the row 'version' with the SQL value `value`; then
// runs `more`.
inline void MakeSuite(const std::string& path, int version, const char* value,
                      bool versionRow = true, const std::string& more = "") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = "PRAGMA user_version=" + std::to_string(version) + ";";
    if (value != nullptr) {
        sql += "CREATE TABLE merovane_setup(id TEXT PRIMARY KEY, value TEXT);";
        sql += "INSERT INTO merovane_setup VALUES('company', 'Example');";
        if (versionRow)
            sql += std::string("INSERT INTO merovane_setup VALUES('version', ") + value + ");";
    }
    sql += more;
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

} // namespace qztest
