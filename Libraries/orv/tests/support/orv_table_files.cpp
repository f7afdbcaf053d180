/*
 * Makes record files and SQLite databases for tests, and opens connections that have the orv
 * virtual table module registered. The registered module is a copy whose create and connect
 * callbacks also remember the resulting table, so a test can reach the object behind its SQL. That
 * pointer is shared by the whole program: it follows the latest connect on any connection and is
 * cleared when any of them is destroyed.
 */
#include "support/orv_table_files.h"

#include "orv/handle/ihandle.h"
#include "orv/sql/orv_module.h"

namespace orvtest {
namespace {

// Borrowed: SQLite disconnects or destroys the table through the module, so use the pointer only
// while that table stays connected.
orv::OrvVtab* g_lastTable = nullptr;

int RememberingConnect(sqlite3* db, void* clientData, int argc, const char* const* argv,
                       sqlite3_vtab** table, char** error) {
    const int rc = orv::VtabConnect(db, clientData, argc, argv, table, error);
    // A failed connect clears the pointer, so a test does not mistake an earlier table for the new
    // one.
    g_lastTable = rc == SQLITE_OK ? &orv::OrvVtab::Of(*table) : nullptr;
    return rc;
}

sqlite3_module MakeModule() {
    sqlite3_module module = orv::OrvModule();
    module.xCreate = RememberingConnect;
    module.xConnect = RememberingConnect;
    return module;
}

// SQLite keeps the pointer it is given rather than a copy, so the module must outlive every
// connection that registers it.
const sqlite3_module g_module = MakeModule();

} // namespace

orv::Status MakeRecordFile(const std::string& path, const orv::FileDefinition& definition,
                           const std::vector<std::string>& records,
                           std::vector<std::uint32_t>* addresses) {
    orv::Cihandle handle;
    // No forced writes: the file is closed before anyone reads it.
    orv::Status s =
        handle.OpenOrCreate(path, orv::kDefaultHandleOpenMode | orv::kOpenNoWriteThrough,
                            &definition, nullptr, nullptr, nullptr, nullptr);
    for (const std::string& record : records) {
        // This also catches a failed open. The first error ends the loop and is returned, and
        // addresses then holds just the records inserted before it.
        if (s != orv::status::Ok)
            break;
        s = handle.Insert(reinterpret_cast<const std::uint8_t*>(record.data()),
                          static_cast<std::uint16_t>(record.size()), 0);
        if (s == orv::status::Ok && addresses != nullptr)
            addresses->push_back(handle.position.current);
    }
    handle.Close();
    return s;
}

bool MakeSqlDatabase(const std::string& path, int version) {
    sqlite3* db = nullptr;
    const std::string sql = "PRAGMA user_version=" + std::to_string(version);
    // SQLite creates the file lazily; setting the version is what writes the database header.
    const bool made = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return made;
}

int ExecSql(sqlite3* db, const std::string& sql, std::string* error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (error != nullptr)
        *error = message != nullptr ? message : "";
    sqlite3_free(message);
    // The extended code tells more than the plain one: a unique violation gives 2067 instead of
    // 19.
    return rc == SQLITE_OK ? rc : sqlite3_extended_errcode(db);
}

OrvTableConnection::OrvTableConnection(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_create_module_v2(db_, orv::kOrvModuleName, &g_module, nullptr, nullptr);
}

OrvTableConnection::~OrvTableConnection() {
    // Unlike sqlite3_close, this accepts unfinished statements and puts off the release until they
    // are finalized.
    sqlite3_close_v2(db_);
    g_lastTable = nullptr;
}

int OrvTableConnection::Exec(const std::string& sql, std::string* error) const {
    return ExecSql(db_, sql, error);
}

std::string OrvTableConnection::QueryPlan(const std::string& sql) const {
    std::string plan;
    sqlite3_stmt* statement = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(db_, explain.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return std::string("prepare failed: ") + sqlite3_errmsg(db_);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        if (!plan.empty())
            plan += '\n';
        // Column 3 is the readable detail text; the columns before it number and link the plan's
        // nodes.
        plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    }
    sqlite3_finalize(statement);
    return plan;
}

orv::OrvVtab* OrvTableConnection::LastTable() {
    return g_lastTable;
}

const sqlite3_module& OrvTableConnection::Module() {
    return g_module;
}

} // namespace orvtest
