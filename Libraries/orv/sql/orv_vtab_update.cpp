#include "orv/sql/orv_vtab_update.h"

#include "orv/file/idxfile.h"
#include "orv/file/key_index.h"
#include "orv/sql/orv_vtab_cursor.h"
#include "orv/sql/orv_vtab_varpart.h"
#include "orv/sql/sql_field.h"
#include "orv/sql/sql_status.h"

#include <array>
#include <cstring>
#include <vector>

namespace orv {
namespace {

// The record to store: the image, or with a variable part the fixed part
// followed by the encoding of the rest.
std::vector<std::uint8_t> StoredRecord(const OrvVtab& table, const RecordImage& image) {
    const auto fixed = static_cast<std::size_t>(table.fixedPartLength);
    if (fixed == 0)
        return image;
    std::vector<std::uint8_t> record(image.begin(), image.begin() + static_cast<long>(fixed));
    record.reserve(2 * image.size());
    EncodeVariablePart(image.data() + fixed, image.size() - fixed, record);
    return record;
}

int Insert(OrvVtab& table, sqlite3_value** argv, sqlite3_int64* rowid) {
    OrvVtabCursor cursor(table);
    std::memset(cursor.record.data(), '0', cursor.record.size());

    // Every value first, then the checks on the finished record: each column
    // that got a value, and each column with a list of values whose bytes a
    // value wrote over, is checked as it will be stored.
    std::vector<bool> written(static_cast<std::size_t>(table.ColumnCount()), false);
    for (int i = 0; i < table.ColumnCount(); ++i) {
        sqlite3_value* value = argv[2 + i];
        if (sqlite3_value_type(value) == SQLITE_NULL)
            continue;
        const OrvVtabColumn& column = table.columns[static_cast<std::size_t>(i)];
        SqlValue field(value);
        if (const Status s = column.codec->ToRecord(&field, cursor.record.data() + column.offset);
            s != status::Ok) {
            table.SetError("%s: Invalid value in column %s (%s)", table.tableName.c_str(),
                           column.name.c_str(),
                           reinterpret_cast<const char*>(sqlite3_value_text(value)));
            return OrvStatusToSqlite(s);
        }
        written[static_cast<std::size_t>(i)] = true;
    }
    const auto touched = [&](const OrvVtabColumn& column) {
        for (std::size_t j = 0; j < written.size(); ++j) {
            const OrvVtabColumn& other = table.columns[j];
            if (written[j] && other.offset < column.End() && column.offset < other.End())
                return true;
        }
        return false;
    };
    for (int i = 0; i < table.ColumnCount(); ++i) {
        const OrvVtabColumn& column = table.columns[static_cast<std::size_t>(i)];
        if (!written[static_cast<std::size_t>(i)] && (column.inValues.empty() || !touched(column)))
            continue;
        if (const Status s = VtabCheckColumn(cursor, i, false); s != status::Ok)
            return OrvStatusToSqlite(s);
    }

    const std::vector<std::uint8_t> record = StoredRecord(table, cursor.record);
    // The stored length is a 16-bit number: a longer record would be cut.
    if (record.size() > kLongestRecord) {
        table.SetError("%s: ORV error %02u inserting", table.tableName.c_str(),
                       status::BufferTooSmall);
        return OrvStatusToSqlite(status::BufferTooSmall);
    }
    const auto length = static_cast<std::uint16_t>(record.size());
    Cihandle& handle = *table.handle;
    Status s = handle.Insert(record.data(), length, 0);
    const char* action = "inserting";
    // Replacing follows key 0: only a key without duplicates names the one
    // record the new one takes the place of.
    const bool replaceable = table.keyTable != nullptr && !table.keyTable->empty() &&
                             (*table.keyTable)[0].duplicates == 0;
    if (s == status::DuplicateKey && replaceable &&
        sqlite3_vtab_on_conflict(table.connection) == SQLITE_REPLACE) {
        action = "replacing";
        const CKeyAdmin& key = (*table.keyTable)[0];
        std::array<std::uint8_t, kMaxKeyLength> bytes{};
        s = CKeyIndex::BuildKey(key, record.data(), record.size(), bytes.data());
        if (s == status::Ok)
            s = handle.FindKey(0, bytes.data(), key.keyLength, kReadExact);
        if (s == status::Ok)
            s = handle.Update(record.data(), length, 0);
    }
    if (s != status::Ok) {
        table.SetError("%s: ORV error %02u %s", table.tableName.c_str(), s, action);
        return OrvStatusToSqlite(s);
    }
    *rowid = handle.position.current;
    return SQLITE_OK;
}

} // namespace

int VtabUpdate(sqlite3_vtab* table, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
    // A delete has one argument, an update a non-NULL old rowid first.
    if (argc == 1 || sqlite3_value_type(argv[0]) != SQLITE_NULL)
        return SQLITE_READONLY;
    OrvVtab& orv = OrvVtab::Of(table);
    if (argc < 2 + orv.ColumnCount())
        return SQLITE_ERROR;
    return orv.Guard("inserting", [&] { return Insert(orv, argv, rowid); });
}

} // namespace orv
