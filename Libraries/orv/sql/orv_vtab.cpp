/*
 * Connects an "orv" virtual table: the module arguments become an open record file, a column
 * declaration for SQLite, and the key statistics and scan cost kept with the table. VtabConnect is
 * the entry from SQLite and turns failures and exceptions into a result code and message. Connect
 * does the work on a table it owns until the last check has passed, so an early return destroys
 * the table and closes its file. After that SQLite holds the table until VtabDisconnect deletes
 * it.
 */
#include "orv/sql/orv_vtab.h"

#include "orv/format/file_definition.h"
#include "orv/format/header_page.h"
#include "orv/handle/fhandlefactory.h"
#include "orv/sql/orv_local_database.h"
#include "orv/sql/sql_parsed_field.h"
#include "orv/sql/sql_status.h"
#include "platform/native_path.h"

#include <array>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <new>

namespace orv {
namespace {

// SQLite passes the module, schema and table names first; then come the record file, the record
// length and, from here on, the column specifications.
constexpr int kFirstSpecArgument = 5;
constexpr std::uint8_t kTableOpenMode = 3;

// Everything up to and including the last '\', else the last '/', else the
// last ':'; empty when there is none.
std::string FolderOf(const char* path) {
    // The separator stays in the result: "C:\data\main.db" gives "C:\data\", and a bare "main.db"
    // gives an empty folder.
    const std::string text = path != nullptr ? path : "";
    std::size_t cut = text.rfind('\\');
    if (cut == std::string::npos)
        cut = text.rfind('/');
    if (cut == std::string::npos)
        cut = text.rfind(':');
    return cut == std::string::npos ? std::string() : text.substr(0, cut + 1);
}

// The index entry count of each key: the word of the key's first segment
// entry in the file definition.
std::vector<std::uint32_t> EntryCounts(const FileDefinition& definition) {
    // A segment with kSegMore is continued by the next one, so only a segment after one without it
    // starts a key. With flags more, none, none there are two keys, and the counts are the words
    // of the first and third segments.
    std::vector<std::uint32_t> counts;
    bool keyStarts = true;
    for (const SegmentEntry& segment : definition.segments) {
        if (keyStarts)
            counts.push_back(segment.word);
        keyStarts = (segment.flags & kSegMore) == 0;
    }
    return counts;
}

int Connect(sqlite3* connection, COrvLocalDatabase* database, int argc, const char* const* argv,
            std::unique_ptr<OrvVtab>& out, OrvVtabError& error) {
    if (argc < kFirstSpecArgument) {
        error.Set(SQLITE_ERROR, "Not enough parameters");
        return error.code;
    }
    const char* name = argv[2];

    // Lengths from 1 to kLongestRecord are accepted; the lower bound is tested first, so the cast
    // to an unsigned type never sees a negative value.
    const std::int64_t recordLength = ParseLeadingInt64(argv[4], argv[4] + std::strlen(argv[4]));
    if (recordLength < 1 || static_cast<std::size_t>(recordLength) > kLongestRecord) {
        error.Set(SQLITE_ERROR, "%s: Invalid record length %s", name, argv[4]);
        return error.code;
    }

    // The record file lies in the folder of the SQL database.
    const char* databasePath = nullptr;
    // Without a database object, SQLite is asked for the file of the schema the table is declared
    // in; FolderOf also takes a null answer.
    if (database != nullptr)
        databasePath = database->GetPath();
    else
        databasePath = sqlite3_db_filename(connection, argv[1] != nullptr ? argv[1] : "main");
    const std::string folder = FolderOf(databasePath);
    const std::string path = folder + argv[3];
    const std::string nativePath = database != nullptr ? database->RecordFilePath(folder, argv[3])
                                                       : NativeRecordFilePath(folder, argv[3]);

    auto table = std::make_unique<OrvVtab>();
    table->connection = connection;
    table->tableName = name;

    Cfhandlefactory ownFactory;
    Cfhandlefactory* factory = database != nullptr && database->HandleFactory() != nullptr
                                   ? database->HandleFactory()
                                   : &ownFactory;
    std::unique_ptr<Cfhandle> created = factory->CreateHandle();
    // The status starts as the answer for a handle that is missing or not a Cihandle. Once there
    // is a usable handle it becomes BadFileName, which stands if the native path is empty and no
    // open is tried.
    Status s = status::OutOfMemory;
    if (auto* handle = dynamic_cast<Cihandle*>(created.get())) {
        // Ownership moves only after the cast has succeeded; otherwise created still frees the
        // object.
        created.release();
        table->handle.reset(handle);
        s = status::BadFileName;
    }
    std::uint16_t flags = 0, fileRecordLength = 0, keyCount = 0;
    if (table->handle && !nativePath.empty())
        s = table->handle->Open(nativePath, kTableOpenMode, &flags, &fileRecordLength, &keyCount,
                                &table->keyTable);
    if (s != status::Ok) {
        // Names the joined path rather than the native one, which may be empty here.
        error.Set(OrvStatusToSqlite(s), "%s: ORV error %02u opening %s", name, s, path.c_str());
        return error.code;
    }

    std::array<std::uint8_t, kHandleFileStatSize> image{};
    s = table->handle->FileStat(image.data());
    if (s != status::Ok) {
        error.Set(OrvStatusToSqlite(s), "%s: ORV error %02u analysing %s", name, s, path.c_str());
        return error.code;
    }
    const FileDefinition definition = DecodeFileDefinition(image.data(), image.size());

    // Only the part of each specification that VtabSpecLength measures goes to SQLite, while the
    // reader below gets the whole text. With no specification the column list is empty, which
    // SQLite rejects as a syntax error.
    std::string declaration = "CREATE TABLE x (";
    for (int i = kFirstSpecArgument; i < argc; ++i) {
        if (i > kFirstSpecArgument)
            declaration += ',';
        declaration.append(argv[i], VtabSpecLength(argv[i]));
    }
    declaration += ')';
    int rc = sqlite3_declare_vtab(connection, declaration.c_str());
    // Promises SQLite that an update refused with SQLITE_CONSTRAINT has changed nothing, so it can
    // apply the statement's ON CONFLICT rule itself.
    if (rc == SQLITE_OK)
        rc = sqlite3_vtab_config(connection, SQLITE_VTAB_CONSTRAINT_SUPPORT, 1);
    if (rc != SQLITE_OK) {
        error.Set(rc, "%s: SQL error %d: %s", name, rc, sqlite3_errmsg(connection));
        return error.code;
    }

    table->recordLength = static_cast<int>(recordLength);
    const bool variable = (flags & format::kFileVariable) != 0;
    // Zero for files without variable records, so the check below can fail only for variable ones:
    // a fixed part of 120 with a declared length of 100 is refused.
    table->fixedPartLength = variable ? fileRecordLength : 0;
    // The fixed part is copied whole into a record image.
    if (table->fixedPartLength > table->recordLength) {
        error.Set(SQLITE_ERROR, "%s: Record length %d is shorter than the file's fixed part (%d)",
                  name, table->recordLength, table->fixedPartLength);
        return error.code;
    }
    // An empty file counts as one row, which keeps the estimates built on it above zero.
    table->rowCount = definition.recordCount < 1 ? 1.0 : definition.recordCount;

    OrvVtabSpecReader reader(name, table->recordLength, table->rowCount);
    for (int i = kFirstSpecArgument; i < argc; ++i)
        if (!reader.Read(argv[i])) {
            error = reader.Error();
            return error.code;
        }
    reader.Finish();
    table->columns = std::move(reader.Columns());
    table->defaultCheck.assign(static_cast<std::size_t>(reader.DefaultCheckWidth()), '0');

    // A missing key table counts as empty, and the copy stops at the shorter of the reported key
    // count and the table's size.
    std::vector<CKeyAdmin> noKeys;
    const std::vector<CKeyAdmin>& keyTable = table->keyTable != nullptr ? *table->keyTable : noKeys;
    const std::vector<CKeyAdmin> usedKeys(
        keyTable.begin(), keyTable.begin() + std::min<std::size_t>(keyCount, keyTable.size()));
    const bool unpacked = (flags & (format::kFileVariable | format::kFileCompressed)) != 0;
    if (!BuildKeyStatistics(name, usedKeys, EntryCounts(definition), unpacked, table->columns,
                            table->keys, error))
        return error.code;

    // Page count plus a charge per row of 2, or 3 when records are variable or compressed. With
    // 100 pages and 999 rows that is 2100 or 3100.
    table->fullScanCost = static_cast<double>(definition.pageCount) +
                          (2.0 + (unpacked ? 1.0 : 0.0)) * (table->rowCount + 1.0);
    out = std::move(table);
    return SQLITE_OK;
}

} // namespace

// Clears the SQLite base part, so zErrMsg starts null and can be freed at any time.
OrvVtab::OrvVtab() : sqlite3_vtab{} {}

OrvVtab::~OrvVtab() {
    if (handle && handle->IsOpen())
        handle->Close();
    sqlite3_free(zErrMsg);
}

// The text must be SQLite memory, because SQLite itself frees zErrMsg when it takes the message
// over.
void OrvVtab::SetError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = sqlite3_vmprintf(format, args);
    va_end(args);
    sqlite3_free(zErrMsg);
    zErrMsg = text;
}

// Out-of-range numbers give null, including -1, which SQLite uses for the rowid.
const OrvVtabColumn* OrvVtab::Column(int index) const {
    if (index < 0 || index >= ColumnCount())
        return nullptr;
    return &columns[static_cast<std::size_t>(index)];
}

int VtabConnect(sqlite3* connection, void* clientData, int argc, const char* const* argv,
                sqlite3_vtab** table, char** error) {
    *table = nullptr;
    *error = nullptr;
    const char* name = argc > 2 && argv[2] != nullptr ? argv[2] : "orv";
    // No exception may pass through SQLite's C frames, so each one ends here as a result code with
    // a message SQLite can free.
    try {
        std::unique_ptr<OrvVtab> made;
        OrvVtabError failure;
        const int rc = Connect(connection, static_cast<COrvLocalDatabase*>(clientData), argc, argv,
                               made, failure);
        if (rc != SQLITE_OK) {
            *error = sqlite3_mprintf("%s", failure.text.c_str());
            return rc;
        }
        *table = made.release();
        return SQLITE_OK;
    } catch (const std::bad_alloc&) {
        *error = sqlite3_mprintf("%s: ORV error %02u connecting", name, status::OutOfMemory);
        return SQLITE_NOMEM;
    } catch (const std::exception& e) {
        *error = sqlite3_mprintf("%s: %s", name, e.what());
        return SQLITE_ERROR;
    }
}

// Serves both xDisconnect and xDestroy, so dropping the SQL table closes the record file but does
// not delete it.
int VtabDisconnect(sqlite3_vtab* table) {
    delete &OrvVtab::Of(table);
    return SQLITE_OK;
}

// A path that cannot be mapped becomes an empty string, which Connect treats as a refused file.
std::string NativeRecordFilePath(const std::string& folder, const std::string& file) {
    return platform::native_path(folder + file).value_or(std::string());
}

} // namespace orv
