// Cursors of "orv" tables: how many reads a key scan makes (skip scans over a
// composite key), value checks and DEFAULTs of the columns, failures of the
// record file, and plans that do not fit the table.
#include "orv/handle/fhandlefactory.h"
#include "orv/handle/ihandle.h"
#include "orv/library/orv_library.h"
#include "orv/sql/orv_local_database.h"
#include "orv/sql/orv_vtab_cursor.h"

#include "support/definition_builder.h"
#include "support/orv_table_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using orvtest::Key;
using orvtest::Seg;

// What the handles of a test do: count their reads, fail them, or run out
// of memory in them.
struct HandleBehaviour {
    int reads = 0;
    orv::Status failWith = orv::status::Ok;
    bool outOfMemory = false;
};

class ObservedHandle : public orv::Cihandle {
public:
    explicit ObservedHandle(HandleBehaviour& behaviour) : behaviour_(behaviour) {}

    orv::Status ReadByKey(std::uint16_t key, const std::uint8_t* keyBytes, std::uint16_t keyLength,
                          std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                          int lockFlag, int readMode) override {
        if (const orv::Status s = Observe(); s != orv::status::Ok)
            return s;
        return Cihandle::ReadByKey(key, keyBytes, keyLength, buffer, size, length, lockFlag,
                                   readMode);
    }
    orv::Status ReadFirst(std::uint16_t key, std::uint8_t* buffer, std::uint16_t size,
                          std::uint16_t* length, int lockFlag) override {
        if (const orv::Status s = Observe(); s != orv::status::Ok)
            return s;
        return Cihandle::ReadFirst(key, buffer, size, length, lockFlag);
    }
    orv::Status ReadNext(std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                         int lockFlag) override {
        if (const orv::Status s = Observe(); s != orv::status::Ok)
            return s;
        return Cihandle::ReadNext(buffer, size, length, lockFlag);
    }
    orv::Status ReadPrevious(std::uint8_t* buffer, std::uint16_t size, std::uint16_t* length,
                             int lockFlag) override {
        if (const orv::Status s = Observe(); s != orv::status::Ok)
            return s;
        return Cihandle::ReadPrevious(buffer, size, length, lockFlag);
    }
    orv::Status ReadStorageRun(bool first, std::uint16_t size, orv::StorageRun* run) override {
        if (const orv::Status s = Observe(); s != orv::status::Ok)
            return s;
        return Cihandle::ReadStorageRun(first, size, run);
    }

private:
    orv::Status Observe() {
        ++behaviour_.reads;
        if (behaviour_.outOfMemory)
            throw std::bad_alloc();
        return behaviour_.failWith;
    }
    HandleBehaviour& behaviour_;
};

class ObservedFactory : public orv::Cfhandlefactory {
public:
    std::unique_ptr<orv::Cfhandle> CreateHandle() override {
        return std::make_unique<ObservedHandle>(behaviour);
    }
    HandleBehaviour behaviour;
};

// 1000 records of 10 bytes under the unique key (G, S): G from GA to GT,
// S from 0 to 49, and V.
std::vector<std::string> GridRecords() {
    std::vector<std::string> records;
    for (int g = 0; g < 20; ++g)
        for (int s = 0; s < 50; ++s) {
            char record[32];
            std::snprintf(record, sizeof record, "G%c%03dv%04d", 'A' + g, s, g * 50 + s);
            records.emplace_back(record, 10);
        }
    return records;
}

const char* const kGrid =
    "CREATE VIRTUAL TABLE grid USING orv(GRID.DAT, 10, G CHAR(2) OFFSET 0 DENSITY 20, S INT(3) "
    "UNSIGNED DENSITY 50, V CHAR(5))";

class OrvVtabCursor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(orvtest::MakeRecordFile(
                      dir_.file("GRID.DAT"),
                      orvtest::Definition(10, 1024, 0, {Key{Seg{1, 2, 0}, Seg{3, 3, 0}}}),
                      GridRecords()),
                  0u);
        ASSERT_TRUE(orvtest::MakeSqlDatabase(dir_.file("suite.db")));
        db_ = std::make_unique<orv::COrvLocalDatabase>(dir_.file("suite.db").c_str(), &factory_);
        ASSERT_EQ(db_->Open(), 0u) << db_->ErrorText();
        ASSERT_EQ(Exec(kGrid), SQLITE_OK);
    }
    void TearDown() override {
        db_.reset();
        EXPECT_EQ(orv::library::ReferenceCount(), 0);
    }

    int Exec(const std::string& sql, std::string* error = nullptr) {
        return orvtest::ExecSql(db_->Connection(), sql, error);
    }
    // The number of rows `sql` gives.
    int Rows(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_->Connection(), sql.c_str(), -1, &statement, nullptr),
                  SQLITE_OK);
        int rows = 0;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            ++rows;
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_->Connection());
        sqlite3_finalize(statement);
        return rows;
    }

    orvtest::TempDir dir_;
    ObservedFactory factory_;
    std::unique_ptr<orv::COrvLocalDatabase> db_;
};

TEST_F(OrvVtabCursor, KeyScansReadOnlyWhatTheBoundsLeave) {
    const struct {
        const char* sql;
        int rows;
        int reads; // at most
    } cases[] = {
        // A unique key fixed by equalities: one read, none to end the scan.
        {"SELECT V FROM grid WHERE G = 'GC' AND S = 7", 1, 1},
        {"SELECT V FROM grid WHERE G = 'GC' AND S = 70", 0, 1},
        // Bounded on the leading part only: one read beyond the end.
        {"SELECT V FROM grid WHERE G = 'GC'", 50, 51},
        {"SELECT V FROM grid WHERE G BETWEEN 'GC' AND 'GD' ORDER BY G DESC, S DESC", 100, 101},
        // Bounded on the second part only: per value of the first part one
        // read to the bound, the rows, one beyond them and one to the next
        // value; never all 1000 records.
        {"SELECT V FROM grid WHERE S = 7", 20, 3 * 20 + 2},
        {"SELECT V FROM grid WHERE S BETWEEN 10 AND 12", 60, 6 * 20 + 2},
        {"SELECT V FROM grid WHERE S >= 48", 40, 4 * 20 + 2},
        {"SELECT V FROM grid WHERE S = 7 ORDER BY G DESC, S DESC", 20, 3 * 20 + 2},
        {"SELECT V FROM grid WHERE S < 2 AND G > 'GP' ORDER BY G DESC, S DESC", 8, 5 * 4 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        factory_.behaviour.reads = 0;
        EXPECT_EQ(Rows(c.sql), c.rows);
        EXPECT_LE(factory_.behaviour.reads, c.reads);
        EXPECT_GE(factory_.behaviour.reads, c.rows);
    }
    // Everything, in storage order: a read per page of records, not per row.
    factory_.behaviour.reads = 0;
    EXPECT_EQ(Rows("SELECT V FROM grid"), 1000);
    EXPECT_LE(factory_.behaviour.reads, 20);
}

TEST_F(OrvVtabCursor, FailingReadsEndTheStatementWithTheirStatus) {
    const struct {
        orv::Status failWith;
        bool outOfMemory;
        int code;
        std::string text;
        orv::Status status; // what the SQL statement reports
    } cases[] = {
        {orv::status::RecordLocked, false, SQLITE_LOCKED, "grid: ORV error 84 reading", 84},
        {orv::status::FileInUse, false, SQLITE_BUSY, "grid: ORV error 85 reading", 85},
        {orv::status::BadData, false, SQLITE_CORRUPT_VTAB, "grid: ORV error 02 reading", 2},
        {orv::status::Ok, true, SQLITE_NOMEM, "grid: ORV error 101 reading", 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        factory_.behaviour.failWith = c.failWith;
        factory_.behaviour.outOfMemory = c.outOfMemory;
        std::string error;
        EXPECT_EQ(Exec("SELECT * FROM grid WHERE S = 3", &error), c.code);
        EXPECT_EQ(error, c.text);
        auto statement = db_->NewStatement();
        ASSERT_EQ(statement->Prepare("SELECT * FROM grid"), 0u);
        EXPECT_EQ(statement->Step(), c.status);
        EXPECT_NE(std::string(statement->ErrorText()).find(c.text), std::string::npos);
    }
}

TEST_F(OrvVtabCursor, RecordsLongerThanTheTableReadAreAnError) {
    std::string error;
    ASSERT_EQ(Exec("CREATE VIRTUAL TABLE narrow USING orv(GRID.DAT, 6, G CHAR(2), S INT(3))"),
              SQLITE_OK);
    EXPECT_EQ(Exec("SELECT * FROM narrow", &error), SQLITE_ERROR);
    EXPECT_EQ(error, "narrow: ORV error 22 reading");
}

// Plans reach the filter as text; one that does not fit the table, its key
// or the arguments is refused before anything is read.
TEST_F(OrvVtabCursor, PlansThatDoNotFitAreRefused) {
    orvtest::OrvTableConnection connection(dir_.file("plain.db"));
    ASSERT_EQ(connection.Exec(kGrid), SQLITE_OK);
    ASSERT_EQ(connection.Exec("SELECT count(*) FROM grid"), SQLITE_OK);
    orv::OrvVtab* table = orvtest::OrvTableConnection::LastTable();
    ASSERT_NE(table, nullptr);
    const struct {
        int index;
        const char* plan;
        const char* text;
    } cases[] = {
        {1, "asc", "grid: ORV error 06 planning"},
        {-2, "asc", "grid: ORV error 06 planning"},
        {0, "sideways", "grid: ORV error 01 planning"},
        {0, nullptr, "grid: ORV error 01 planning"},
        {0, "asc lower c9@0+2=a0", "grid: ORV error 01 planning"},  // no such column
        {0, "asc lower c0@0+3=a0", "grid: ORV error 01 planning"},  // wider than G
        {0, "asc lower c0@0+0=a0", "grid: ORV error 01 planning"},  // no bytes
        {0, "asc lower c2@2+5=a0", "grid: ORV error 01 planning"},  // beyond the key
        {0, "asc lower c0@0+2<a0", "grid: ORV error 01 planning"},  // an upper operator
        {0, "asc upper c0@0+2>=a0", "grid: ORV error 01 planning"}, // a lower operator
        {0, "asc lower c0@0+2=a1", "grid: ORV error 01 planning"},  // no such argument
    };
    sqlite3_vtab_cursor* cursor = nullptr;
    ASSERT_EQ(orv::VtabOpen(table, &cursor), SQLITE_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan != nullptr ? c.plan : "null");
        EXPECT_EQ(orv::VtabFilter(cursor, c.index, c.plan, 1, nullptr), SQLITE_ERROR);
        ASSERT_NE(table->zErrMsg, nullptr);
        EXPECT_STREQ(table->zErrMsg, c.text);
    }
    // The same cursor starts over with a plan that fits.
    EXPECT_EQ(orv::VtabFilter(cursor, 0, "asc", 0, nullptr), SQLITE_OK);
    EXPECT_EQ(orv::VtabEof(cursor), 0);
    EXPECT_EQ(orv::VtabClose(cursor), SQLITE_OK);
}

// Columns show what their checks leave: a value in the IN list, or else the
// DEFAULT; '0' characters show the DEFAULT of a column without a list; bytes
// the codec refuses show the DEFAULT or fail.
TEST(OrvVtabColumns, ValueChecksAndDefaults) {
    orvtest::TempDir dir;
    // K 0-1, A 2, B 3, C 4-5, D 6-13 (E the same bytes), P 14-15 inside Q
    // 14-17.
    const std::vector<std::string> records = {
        "r1xxcc20240105PQ12",
        "r2xz00000000000000",
        "r3zxcc20240105CD34",
        "r4xx002024xx050A00",
    };
    ASSERT_EQ(orvtest::MakeRecordFile(dir.file("CHK.DAT"),
                                      orvtest::Definition(18, 512, 0, {Key{Seg{1, 2, 0}}}),
                                      records),
              0u);
    orvtest::OrvTableConnection connection(dir.file("chk.db"));
    ASSERT_EQ(connection.Exec("CREATE VIRTUAL TABLE chk USING orv(CHK.DAT, 18, K CHAR(2), "
                              "A CHAR(1) CHECK (A IN ('x','y')), "
                              "B CHAR(1) CHECK (B IN ('x','y')) DEFAULT 'y', "
                              "C CHAR(2) DEFAULT 'dd', D DATE, "
                              "E DATE DEFAULT '2000-01-01' OFFSET 6, "
                              "P CHAR(2), Q CHAR(4) DEFAULT 'QQ99' OFFSET 14)"),
              SQLITE_OK);
    const struct {
        const char* sql;
        int code;
        const char* shown; // the row's values, or the error's text
    } cases[] = {
        {"SELECT * FROM chk WHERE K = 'r1'", SQLITE_OK, "r1 x x cc 2024-01-05 2024-01-05 PQ PQ12"},
        {"SELECT B, C, D, E, P, Q FROM chk WHERE K = 'r2'", SQLITE_OK,
         "y dd 0000-00-00 2000-01-01 QQ QQ99"},
        {"SELECT P FROM chk WHERE K = 'r2'", SQLITE_OK, "QQ"},
        {"SELECT A FROM chk WHERE K = 'r3'", SQLITE_CONSTRAINT_VTAB,
         "chk: Invalid value in column A"},
        {"SELECT B, C FROM chk WHERE K = 'r3'", SQLITE_OK, "x cc"},
        {"SELECT E, P, Q FROM chk WHERE K = 'r4'", SQLITE_OK, "2000-01-01 0A 0A00"},
        {"SELECT D FROM chk WHERE K = 'r4'", SQLITE_CONSTRAINT_VTAB,
         "chk: Invalid value in column D"},
        {"SELECT count(*) FROM chk WHERE A = 'x'", SQLITE_CONSTRAINT_VTAB,
         "chk: Invalid value in column A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(connection.Db(), c.sql, -1, &statement, nullptr), SQLITE_OK);
        std::string shown;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (!shown.empty())
                    shown += ' ';
                shown += reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            }
        if (rc != SQLITE_DONE) {
            EXPECT_EQ(sqlite3_extended_errcode(connection.Db()), c.code);
            shown = sqlite3_errmsg(connection.Db());
        } else {
            EXPECT_EQ(c.code, SQLITE_OK);
        }
        sqlite3_finalize(statement);
        EXPECT_EQ(shown, c.shown);
    }
}

} // namespace
