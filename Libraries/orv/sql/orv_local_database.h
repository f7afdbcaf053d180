// The SQL database and statement with SQLite running in this process.
//
// Open (supplied by each program's flavour of the library) opens an existing
// database file, registers the "orv" module on the connection and checks the
// schema version; an empty path opens a private temporary database instead.
// Every connection that registers the module holds one library reference
// until SQLite destroys the registration, which is when the connection is
// finally freed (after Close and the last Finalize of its statements).
//
// A connection serving SQL that comes from outside (the server's sessions)
// is confined: ATTACH, DETACH and VACUUM INTO are refused on it, so that its
// SQL cannot reach files other than its own database; so are the
// fts3_tokenizer function and the pragmas that set process-wide folders
// (temp_store_directory, data_store_directory).
#pragma once

#include "orv/sql/orv_database.h"

#include <sqlite3.h>

#include <string>

namespace orv {

class Cfhandlefactory;

class COrvLocalDatabase : public COrvDatabase {
public:
    static constexpr int kBusyTimeoutMs = 15000;
    static constexpr int kSchemaVersion = 2;
    static constexpr int kProgressInstructions = 1000;
    // A full path must be shorter than this, like a 261-character buffer.
    static constexpr std::size_t kPathBuffer = 261;

    // `factory` (may be null, not owned) opens the record files of the
    // connection's "orv" tables.
    COrvLocalDatabase(const char* path, Cfhandlefactory* factory);
    ~COrvLocalDatabase() override;

    Status Open() override;
    void Close() override;
    void SetProgressHandler(ProgressCallback callback, void* argument) override;
    bool IsLocal() const override { return true; }
    // The path asked for, and after a successful Open the database's full path.
    const char* GetPath() const override { return path_; }
    std::unique_ptr<COrvStatement> NewStatement() override;

    // Confine the connections opened from now on (see above).
    void SetConfined(bool confined) { confined_ = confined; }
    bool IsConfined() const { return confined_; }
    // Refuse to open a database path that holds a symbolic link anywhere
    // (SQLite's no-follow open). For a caller that passes a path with every
    // link already resolved: a link found there appeared since.
    void SetRefuseLinks(bool refuse) { refuseLinks_ = refuse; }

    sqlite3* Connection() const { return connection_; }
    Cfhandlefactory* HandleFactory() const { return factory_; }

    // The path an "orv" table of this connection opens for its record-file
    // argument `file`; `folder` is the folder part of the database's path
    // (with its separator; empty for a temporary database). By default the
    // two joined and mapped through the drive table (platform::native_path).
    // An empty answer refuses the file: the table fails to connect with 11.
    virtual std::string RecordFilePath(const std::string& folder, const std::string& file) const;

protected:
    // Installs the confinement on the connection when it is asked for.
    void ApplyConfinement();
    void ReplacePath(const char* path);

    // The parts of Open that both flavours share. OpenTemporary opens a
    // private temporary database as the connection: no module, no busy
    // timeout, no version check. FinishOpen runs on the open connection: it
    // takes the connection's library reference, enables inserts when
    // ORVSQL_UPDATE asks for it, registers the "orv" module and checks the
    // schema version. After a failure in FinishOpen the connection stays open.
    Status OpenTemporary();
    Status FinishOpen();
    // Forms the full path of the requested file and opens it with `flags`
    // and the busy timeout. On failure the error text is set, nothing stays
    // open and the status is returned.
    Status OpenFullPath(int flags, std::string& full, sqlite3*& connection);

    sqlite3* connection_ = nullptr;

private:
    Cfhandlefactory* factory_;
    char* path_;
    bool confined_ = false;
    bool refuseLinks_ = false;
};

class COrvLocalStatement : public COrvStatement {
public:
    // `owner` must outlive the statement.
    explicit COrvLocalStatement(COrvLocalDatabase& owner) : owner_(owner) {}
    ~COrvLocalStatement() override;

    bool IsOpen() const override { return statement_ != nullptr; }
    Status Prepare(const char* sql) override;
    Status Bind(int index, const OrvField& field, const std::uint8_t* bytes) override;
    // A statement that holds nothing (its text was only a comment or blanks)
    // has no rows: 9.
    Status Step() override;
    Status GetColumn(int index, const OrvField& field, std::uint8_t* buffer) override;
    Status Reset() override;
    void Finalize() override;

    COrvLocalDatabase& Owner() const { return owner_; }
    sqlite3_stmt* Statement() const { return statement_; }

protected:
    COrvLocalDatabase& owner_;
    sqlite3_stmt* statement_ = nullptr;
};

} // namespace orv
