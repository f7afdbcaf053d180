// The "orv" table: a record file seen by SQL as a table whose columns are
// fields at fixed byte offsets of its records. It is declared as
//   CREATE VIRTUAL TABLE name USING orv(file, record length, column, ...)
// where the file lies in the folder of the SQL database (see
// COrvLocalDatabase::RecordFilePath), the record length is the size of a
// record image as the columns see it, and each column is a declaration
// (orv_vtab_spec.h).
//
// One table object exists per declared table and connection. It holds the
// open record file (one handle, shared by every cursor of the table), the
// columns, and the key statistics that planning uses; all are made when
// SQLite connects the table and kept until it disconnects it.
#pragma once

#include "orv/handle/ihandle.h"
#include "orv/sql/orv_vtab_error.h"
#include "orv/sql/orv_vtab_key.h"
#include "orv/sql/orv_vtab_spec.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace orv {

// The longest record a table's file can hold (lengths travel as 16 bits).
inline constexpr std::size_t kLongestRecord = 0xFFFF;

class OrvVtab : public sqlite3_vtab {
public:
    OrvVtab();
    // Closes the handle (releasing any record lock it holds); the record
    // file itself stays.
    ~OrvVtab();
    OrvVtab(const OrvVtab&) = delete;
    OrvVtab& operator=(const OrvVtab&) = delete;

    static OrvVtab& Of(sqlite3_vtab* table) { return *static_cast<OrvVtab*>(table); }

    // Replaces the message SQLite reports for the failing method
    // (printf-style, as sqlite3_mprintf formats).
    void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Runs a method's `work` (returning an SQLite code) so that no exception
    // leaves the callback: running out of memory answers SQLITE_NOMEM with
    // "<table>: ORV error 101 <action>", any other exception SQLITE_ERROR.
    template <typename Work> int Guard(const char* action, Work&& work) noexcept;
    // The column SQLite numbers `index`; null for the rowid (-1) and for any
    // column the declarations do not describe.
    const OrvVtabColumn* Column(int index) const;
    int ColumnCount() const { return static_cast<int>(columns.size()); }

    sqlite3* connection = nullptr;
    std::unique_ptr<Cihandle> handle;
    int recordLength = 0;
    int fixedPartLength = 0; // the file's record length when it has a variable part
    std::string tableName;
    std::vector<OrvVtabColumn> columns;
    // '0' characters as wide as the widest column with a DEFAULT and no IN
    // list: stored bytes equal to these show the DEFAULT.
    std::vector<std::uint8_t> defaultCheck;
    const std::vector<CKeyAdmin>* keyTable = nullptr; // the file's; not owned
    std::vector<OrvVtabKey> keys;                     // one per key of the file
    double fullScanCost = 0.0;
    double rowCount = 1.0; // the file's record count, at least 1
};

template <typename Work> int OrvVtab::Guard(const char* action, Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        SetError("%s: ORV error %02u %s", tableName.c_str(), status::OutOfMemory, action);
        return SQLITE_NOMEM;
    } catch (const std::exception& e) {
        SetError("%s: %s", tableName.c_str(), e.what());
        return SQLITE_ERROR;
    } catch (...) {
        SetError("%s: ORV error %02u %s", tableName.c_str(), status::OsError, action);
        return SQLITE_ERROR;
    }
}

// SQLite's create and connect method. Arguments: module name, schema name,
// table name, record file, record length, column declarations.
int VtabConnect(sqlite3* connection, void* clientData, int argc, const char* const* argv,
                sqlite3_vtab** table, char** error);

// SQLite's disconnect and destroy method; also frees a half-built table.
int VtabDisconnect(sqlite3_vtab* table);

// The default form of the record-file path of a table: `folder` (the folder
// of the database, with its separator, or empty) followed by `file`, mapped
// through the drive table to a Linux path. Empty when its drive maps nowhere.
std::string NativeRecordFilePath(const std::string& folder, const std::string& file);

} // namespace orv
