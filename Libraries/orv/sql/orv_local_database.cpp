/*
 * Runs SQL on a SQLite connection in this process and turns SQLite's results into ORV statuses. A
 * database is opened either from a file, with OpenFullPath and FinishOpen as the shared parts, or
 * as a private temporary one with OpenTemporary. Its statements reach the connection through their
 * owner and are prepared, bound, stepped, read and reset. Close and the last Finalize may come in
 * either order, because SQLite keeps a closed connection alive until its statements are finalized.
 */
#include "orv/sql/orv_local_database.h"

#include "orv/library/orv_library.h"
#include "orv/sql/orv_module.h"
#include "orv/sql/orv_vtab.h"
#include "orv/sql/sql_field.h"
#include "orv/sql/sql_status.h"
#include "platform/path.h"

#include <cstdlib>
#include <optional>
#include <strings.h>

namespace orv {
namespace {

bool Named(const char* name, const char* expected) {
    return name != nullptr && ::strcasecmp(name, expected) == 0;
}

// Refuses every ATTACH but that of an empty name, which is a private
// temporary database: plain VACUUM attaches one of those for its copy, while
// VACUUM INTO attaches its target file. A file name SQLite only learns when
// the statement runs arrives as null and is refused too.
//
// Refuses as well what reaches beyond the connection: the two-argument form
// of fts3_tokenizer takes a blob that SQLite uses as the address of a
// tokenizer module, so a bound blob would make the process call an address
// of the caller's choosing; and the pragmas that set the folders of the whole
// process (temporary files, and the data folder of relative database names).
int ConfinementAuthorizer(void*, int action, const char* first, const char* second, const char*,
                          const char*) {
    switch (action) {
    case SQLITE_ATTACH:
        return first != nullptr && first[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_FUNCTION:
        return Named(second, "fts3_tokenizer") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
        return Named(first, "temp_store_directory") || Named(first, "data_store_directory")
                   ? SQLITE_DENY
                   : SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

} // namespace

// A null path is kept as an empty one, and the text is copied into SQLite memory.
COrvLocalDatabase::COrvLocalDatabase(const char* path, Cfhandlefactory* factory)
    : factory_(factory), path_(sqlite3_mprintf("%s", path != nullptr ? path : "")) {}

COrvLocalDatabase::~COrvLocalDatabase() {
    COrvLocalDatabase::Close();
    sqlite3_free(path_);
}

// With statements still unfinalized, sqlite3_close_v2 only marks the connection for freeing, and
// the last Finalize frees it. The module's destructor runs inside whichever of the two calls comes
// last, so both are followed by FinishSqliteShutdown. A second Close finds a null connection and
// does nothing.
void COrvLocalDatabase::Close() {
    if (connection_ == nullptr)
        return;
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    FinishSqliteShutdown();
}

void COrvLocalDatabase::SetProgressHandler(ProgressCallback callback, void* argument) {
    if (connection_ != nullptr)
        sqlite3_progress_handler(connection_, kProgressInstructions, callback, argument);
}

std::unique_ptr<COrvStatement> COrvLocalDatabase::NewStatement() {
    return std::make_unique<COrvLocalStatement>(*this);
}

std::string COrvLocalDatabase::RecordFilePath(const std::string& folder,
                                              const std::string& file) const {
    return NativeRecordFilePath(folder, file);
}

void COrvLocalDatabase::ApplyConfinement() {
    if (confined_ && connection_ != nullptr)
        sqlite3_set_authorizer(connection_, ConfinementAuthorizer, nullptr);
}

// Copies before freeing, since the new path may be the pointer GetPath returned.
void COrvLocalDatabase::ReplacePath(const char* path) {
    char* copy = sqlite3_mprintf("%s", path);
    sqlite3_free(path_);
    path_ = copy;
}

Status COrvLocalDatabase::OpenFullPath(int flags, std::string& full, sqlite3*& connection) {
    connection = nullptr;
    const char* requested = GetPath();
    const std::optional<std::string> path = platform::full_path(requested, kPathBuffer);
    if (!path) {
        SetErrorText("Failed to open database \"%s\": path too long", requested);
        return status::BadFileName;
    }
    full = *path;
    if (refuseLinks_)
        flags |= SQLITE_OPEN_NOFOLLOW;
    // The handle stays local until the open has succeeded, so the caller's pointer is null after
    // every failure.
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(full.c_str(), &db, flags, nullptr);
    // SQLite normally hands back a handle even when the open fails. The message is read from it
    // first, and then it has to be closed. The text shows the extended code, while the status is
    // derived from the plain result.
    if (rc != SQLITE_OK) {
        SetErrorText("Failed to open database \"%s\" with error %d: %s", full.c_str(),
                     sqlite3_extended_errcode(db), sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return SqliteErrorToOrvStatus(rc, ErrorText());
    }
    // Makes a statement that meets another connection's lock retry for up to 15 seconds before it
    // fails as busy.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    connection = db;
    return status::Ok;
}

Status COrvLocalDatabase::OpenTemporary() {
    // An empty name makes SQLite create a private database that it deletes on close. A handle from
    // a failed open stays in connection_, where the error text is read from it and Close can
    // release it.
    const int rc = sqlite3_open_v2("", &connection_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK && connection_ != nullptr) {
        ApplyConfinement();
        return status::Ok;
    }
    SetErrorText("Failed to open temporary database with error %d: %s",
                 sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_));
    return SqliteErrorToOrvStatus(rc, ErrorText());
}

// OrvInit has to come before the registration: SQLite runs the module's destructor even when
// registering fails, and that drops the reference. The failure path below therefore must not drop
// it again.
Status COrvLocalDatabase::FinishOpen() {
    // This connection's reference, dropped when SQLite ends the registration.
    OrvInit();
    // Only the first character counts and it must be a capital: "Yes" enables inserts, "yes" does
    // not.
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
    // Reached by success, step failure and mismatch alike; the error text has already been copied
    // from the connection by now.
    sqlite3_finalize(statement);
    return result;
}

COrvLocalStatement::~COrvLocalStatement() {
    COrvLocalStatement::Finalize();
}

// The old statement and its counts go first, so after a failure the object holds nothing and both
// counts are 0.
Status COrvLocalStatement::Prepare(const char* sql) {
    Finalize();
    parameterCount_ = 0;
    columnCount_ = 0;
    sqlite3* connection = owner_.Connection();
    if (connection == nullptr) {
        SetErrorText("Failed to compile statement with error %d: %s", SQLITE_MISUSE,
                     "database not open");
        return SqliteErrorToOrvStatus(SQLITE_MISUSE, ErrorText());
    }
    // The tail argument is null, so text after the first statement is ignored. Blank or
    // comment-only SQL succeeds with a null statement, which Step answers with end of file.
    const int rc = sqlite3_prepare_v2(connection, sql, -1, &statement_, nullptr);
    if (rc != SQLITE_OK) {
        statement_ = nullptr;
        SetErrorText("Failed to compile statement with error %d: %s",
                     sqlite3_extended_errcode(connection), sqlite3_errmsg(connection));
        return SqliteErrorToOrvStatus(rc, ErrorText());
    }
    if (statement_ != nullptr) {
        parameterCount_ = sqlite3_bind_parameter_count(statement_);
        columnCount_ = sqlite3_column_count(statement_);
    }
    return status::Ok;
}

// The caller counts parameters from 0 and SQLite from 1: index 0 binds parameter 1, and the error
// text says 1 as well.
Status COrvLocalStatement::Bind(int index, const OrvField& field, const std::uint8_t* bytes) {
    SqlColumn column(statement_, index + 1);
    const Status result = field.FromRecord(&column, bytes);
    if (result != status::Ok)
        SetErrorText("Failed to set parameter %d with error %d", index + 1,
                     static_cast<int>(result));
    return result;
}

Status COrvLocalStatement::Step() {
    if (statement_ == nullptr)
        return status::EndOfFile;
    // The owner counts as busy exactly while sqlite3_step runs, and is released before the result
    // is examined.
    owner_.BeginStep();
    const int rc = sqlite3_step(statement_);
    owner_.EndStep();
    // Rows, the end and an interruption are normal outcomes and leave the error text alone.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_INTERRUPT)
        return SqliteToOrvStatus(rc);
    sqlite3* connection = sqlite3_db_handle(statement_);
    // The extended code tells a duplicate key from other constraint failures. A duplicate returns
    // its status without setting an error text; a NOT NULL violation, for example, goes on to the
    // error path.
    const int code = sqlite3_extended_errcode(connection);
    if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE ||
        code == SQLITE_CONSTRAINT_ROWID)
        return SqliteToOrvStatus(code);
    SetErrorText("Failed to run statement with error %d: %s", code, sqlite3_errmsg(connection));
    return SqliteErrorToOrvStatus(code, ErrorText());
}

// Result columns count from 0 in SQLite too, so index is passed on unchanged; only the error text
// adds 1.
Status COrvLocalStatement::GetColumn(int index, const OrvField& field, std::uint8_t* buffer) {
    SqlColumn column(statement_, index);
    const Status result = field.ToRecord(&column, buffer);
    if (result != status::Ok)
        SetErrorText("Failed to get column %d with error %d", index + 1, static_cast<int>(result));
    return result;
}

Status COrvLocalStatement::Reset() {
    // sqlite3_reset repeats the error of the last step, which Step has already reported, so its
    // result is dropped.
    if (statement_ != nullptr)
        sqlite3_reset(statement_);
    return status::Ok;
}

// The early return means FinishSqliteShutdown runs only after a statement was really finalized,
// the point at which an already closed connection may have been freed.
void COrvLocalStatement::Finalize() {
    if (statement_ == nullptr)
        return;
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    FinishSqliteShutdown();
}

} // namespace orv
