// Record files and SQL connections for tests of "orv" tables.
#pragma once

#include "orv/format/file_definition.h"
#include "orv/os/status.h"
#include "orv/sql/orv_vtab.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvtest {

// Creates the record file `path` from `definition` (positions from 1) and
// inserts `records` in order. The first failing status, or 0. `addresses`
// (when given) receives the record address of each record inserted.
orv::Status MakeRecordFile(const std::string& path, const orv::FileDefinition& definition,
                           const std::vector<std::string>& records,
                           std::vector<std::uint32_t>* addresses = nullptr);

// Creates the SQL database file `path` with schema version `version` (the
// SQL layer opens version 2); false when SQLite fails.
bool MakeSqlDatabase(const std::string& path, int version = 2);

// Runs `sql` on `db` to its end: SQLite's extended result code, the message
// in `error` (empty on success).
int ExecSql(sqlite3* db, const std::string& sql, std::string* error = nullptr);

// An SQLite connection on `path` (created when missing) with the "orv" module
// registered without client data, as a program that registers it itself
// would; closed with the object. The module's create and connect are wrapped
// so that tests can look at the table made last.
class OrvTableConnection {
public:
    explicit OrvTableConnection(const std::string& path);
    ~OrvTableConnection();
    OrvTableConnection(const OrvTableConnection&) = delete;
    OrvTableConnection& operator=(const OrvTableConnection&) = delete;

    sqlite3* Db() const { return db_; }
    // Runs `sql`; SQLite's extended result code, the message in `error`.
    int Exec(const std::string& sql, std::string* error = nullptr) const;
    // The rows of EXPLAIN QUERY PLAN `sql`, their detail texts joined by '\n'.
    std::string QueryPlan(const std::string& sql) const;

    // The table SQLite connected last through any wrapped module (null when
    // it failed); valid while that table stays connected.
    static orv::OrvVtab* LastTable();
    // The wrapped module, to register on other connections.
    static const sqlite3_module& Module();

private:
    sqlite3* db_ = nullptr;
};

} // namespace orvtest
