// Inserts into "orv" tables once ORVSQL_UPDATE enables them: records land in
// the record file, which stays sound; duplicates, OR REPLACE, value checks on
// the finished record, over-long records with a variable part, refused
// deletes and updates, and a multi-row INSERT that fails part way. Without
// the setting SQLite refuses every insert.
#include "orv/file/xfile.h"
#include "orv/handle/ihandle.h"
#include "orv/library/orv_library.h"
#include "orv/sql/orv_local_database.h"

#include "support/definition_builder.h"
#include "support/env_guard.h"
#include "support/orv_table_files.h"
#include "support/record_file_checker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using orvtest::Key;
using orvtest::Seg;

// 20 bytes: ID 0-3 (key 0, unique), GRP 4-5 (key 1, duplicates), Q 6-8,
// K 9, N 10-11, CODE 12-15 with PFX and SFX its halves, R 16-19.
const char* const kStock =
    "CREATE VIRTUAL TABLE stock USING orv(STOCK.DAT, 20, ID CHAR(4), GRP CHAR(2), "
    "Q INT(3) UNSIGNED, K CHAR(1) CHECK (K IN ('a','b')), N CHAR(2) DEFAULT 'nn', "
    "PFX CHAR(2), CODE CHAR(4) CHECK (CODE IN ('AB12','CD34')) DEFAULT 'AB12' OFFSET 12, "
    "SFX CHAR(2) OFFSET 14, R CHAR(4))";

// A file with a 4-byte fixed part (ID) and a variable part (BODY).
const char* const kBodies =
    "CREATE VIRTUAL TABLE bodies USING orv(BODIES.DAT, 40000, ID CHAR(4), BODY CHAR(39996))";

class OrvVtabInsert : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(
            orvtest::MakeRecordFile(
                dir_.file("STOCK.DAT"),
                orvtest::Definition(
                    20, 512, 0,
                    {Key{Seg{1, 4, 0}}, Key{Seg{5, 2, orv::kSegDuplicates | orv::kSegModifiable}}}),
                {"0001AA005a00AB12rrrr"}),
            0u);
        ASSERT_EQ(orvtest::MakeRecordFile(
                      dir_.file("BODIES.DAT"),
                      orvtest::Definition(4, 4096, orv::format::kFileVariable, {Key{Seg{1, 4, 0}}}),
                      {}),
                  0u);
        ASSERT_TRUE(orvtest::MakeSqlDatabase(dir_.file("suite.db")));
        setenv("ORVSQL_UPDATE", "Y", 1);
        db_ = std::make_unique<orv::COrvLocalDatabase>(dir_.file("suite.db").c_str(), nullptr);
        ASSERT_EQ(db_->Open(), 0u) << db_->ErrorText();
        ASSERT_EQ(Exec(kStock), SQLITE_OK);
        ASSERT_EQ(Exec(kBodies), SQLITE_OK);
    }
    void TearDown() override {
        db_.reset();
        EXPECT_EQ(orv::library::ReferenceCount(), 0);
    }

    int Exec(const std::string& sql, std::string* error = nullptr) {
        return orvtest::ExecSql(db_->Connection(), sql, error);
    }
    // The first column of the rows of `sql`, joined by blanks.
    std::string Column(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_->Connection(), sql.c_str(), -1, &statement, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db_->Connection());
        std::string out;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            if (!out.empty())
                out += ' ';
            out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_->Connection());
        sqlite3_finalize(statement);
        return out;
    }
    sqlite3_int64 LastRowid() const { return sqlite3_last_insert_rowid(db_->Connection()); }

    // The record of `key` read straight from the file, and its address.
    std::string Record(const std::string& file, const std::string& key,
                       std::uint32_t* address = nullptr) {
        orv::Cihandle handle;
        EXPECT_EQ(handle.Open(dir_.file(file), 3, nullptr, nullptr, nullptr, nullptr), 0u);
        std::vector<std::uint8_t> buffer(65535);
        std::uint16_t length = 0;
        const orv::Status s =
            handle.ReadByKey(0, reinterpret_cast<const std::uint8_t*>(key.data()),
                             static_cast<std::uint16_t>(key.size()), buffer.data(),
                             static_cast<std::uint16_t>(buffer.size()), &length, 0, 1);
        if (address != nullptr)
            *address = handle.position.current;
        handle.Close();
        return s == orv::status::Ok
                   ? std::string(reinterpret_cast<const char*>(buffer.data()), length)
                   : "status " + std::to_string(s);
    }

    // The file is sound and holds `records` records.
    void ExpectSound(const std::string& file, std::uint32_t records) {
        db_.reset();
        orv::Cfilehandle handle;
        orv::Cxfile* opened = nullptr;
        ASSERT_EQ(orv::Cxfile::OpenLocal(&handle, dir_.file(file), 3, nullptr, nullptr, &opened),
                  0u);
        const orvtest::CheckResult check = orvtest::CheckRecordFile(opened);
        EXPECT_EQ(check.problems, "");
        EXPECT_EQ(check.records, records);
        opened->Release(&handle);
    }

    orvtest::EnvGuard env_{"ORVSQL_UPDATE"};
    orvtest::TempDir dir_;
    std::unique_ptr<orv::COrvLocalDatabase> db_;
};

TEST_F(OrvVtabInsert, RecordsLandInTheFile) {
    ASSERT_EQ(Exec("INSERT INTO stock (ID, GRP, Q, K, R) VALUES ('0002', 'BB', 7, 'b', 'r2')"),
              SQLITE_OK);
    std::uint32_t address = 0;
    // NULL columns keep their '0' characters.
    EXPECT_EQ(Record("STOCK.DAT", "0002", &address), "0002BB007b000000r2  ");
    EXPECT_EQ(LastRowid(), address);
    EXPECT_EQ(Column("SELECT rowid FROM stock WHERE ID = '0002'"), std::to_string(address));
    // '0' characters show the DEFAULTs; PFX shows CODE's.
    EXPECT_EQ(Column("SELECT N || '/' || CODE || '/' || PFX FROM stock WHERE ID = '0002'"),
              "nn/AB12/AB");
    ASSERT_EQ(Exec("WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 59) "
                   "INSERT INTO stock (ID, GRP) SELECT printf('%04d', i), 'CC' FROM n"),
              SQLITE_OK);
    EXPECT_EQ(Column("SELECT count(*) FROM stock WHERE GRP = 'CC'"), "50");
    ExpectSound("STOCK.DAT", 52);
}

TEST_F(OrvVtabInsert, RefusedRowsWriteNothing) {
    const struct {
        const char* sql;
        int code;
        const char* text;
    } cases[] = {
        {"INSERT INTO stock (ID, GRP) VALUES ('0001', 'XX')", SQLITE_CONSTRAINT_UNIQUE,
         "stock: ORV error 05 inserting"},
        {"INSERT OR IGNORE INTO stock (ID, GRP) VALUES ('0001', 'XX')", SQLITE_OK, ""},
        {"INSERT INTO stock (ID, K) VALUES ('0003', 'c')", SQLITE_CONSTRAINT_VTAB,
         "stock: Invalid value in column K"},
        {"INSERT INTO stock (ID, Q) VALUES ('0003', 1234)", SQLITE_CONSTRAINT_VTAB,
         "stock: Invalid value in column Q (1234)"},
        {"INSERT INTO stock (ID, R) VALUES ('0003', 'rrrrr')", SQLITE_CONSTRAINT_VTAB,
         "stock: Invalid value in column R (rrrrr)"},
        // Checked on the finished record: PFX through CODE, which its value
        // leaves outside the list; CODE after SFX wrote over its end.
        {"INSERT INTO stock (ID, PFX) VALUES ('0003', 'CD')", SQLITE_CONSTRAINT_VTAB,
         "stock: Invalid value in column CODE"},
        {"INSERT INTO stock (ID, CODE, SFX) VALUES ('0003', 'AB12', '99')", SQLITE_CONSTRAINT_VTAB,
         "stock: Invalid value in column CODE"},
        {"INSERT INTO stock (ID, SFX) VALUES ('0003', '34')", SQLITE_CONSTRAINT_VTAB,
         "stock: Invalid value in column CODE"},
        // Deletes and updates are refused even with inserts on.
        {"DELETE FROM stock WHERE ID = '0001'", SQLITE_READONLY, nullptr},
        {"UPDATE stock SET Q = 9 WHERE ID = '0001'", SQLITE_READONLY, nullptr},
        {"UPDATE stock SET rowid = 5", SQLITE_READONLY, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string error;
        EXPECT_EQ(Exec(c.sql, &error), c.code);
        if (c.text != nullptr) {
            EXPECT_EQ(error, c.text);
        }
        EXPECT_EQ(Column("SELECT ID || Q || K || CODE FROM stock"), "00015aAB12");
    }
    ExpectSound("STOCK.DAT", 1);
}

TEST_F(OrvVtabInsert, ColumnsThatShareBytesAreCheckedAsStored) {
    // PFX is written first and CODE over it: the row is valid as stored.
    ASSERT_EQ(Exec("INSERT INTO stock (ID, PFX, CODE) VALUES ('0004', 'CD', 'AB12')"), SQLITE_OK);
    ASSERT_EQ(Exec("INSERT INTO stock (ID, CODE, SFX) VALUES ('0005', 'CD99', '34')"), SQLITE_OK);
    EXPECT_EQ(Column("SELECT PFX || SFX || CODE FROM stock WHERE ID > '0003'"),
              "AB12AB12 CD34CD34");
}

TEST_F(OrvVtabInsert, OrReplaceRewritesTheRecordOfTheSameKey) {
    std::uint32_t address = 0;
    Record("STOCK.DAT", "0001", &address);
    ASSERT_EQ(Exec("INSERT OR REPLACE INTO stock (ID, GRP, Q, K) VALUES ('0001', 'ZZ', 9, 'b')"),
              SQLITE_OK);
    EXPECT_EQ(LastRowid(), address);
    EXPECT_EQ(Record("STOCK.DAT", "0001"), "0001ZZ009b0000000000");
    EXPECT_EQ(Column("SELECT GRP FROM stock WHERE GRP = 'AA'"), "");
    // No record of that key: an ordinary insert.
    ASSERT_EQ(Exec("INSERT OR REPLACE INTO stock (ID) VALUES ('0006')"), SQLITE_OK);
    Record("STOCK.DAT", "0006", &address);
    EXPECT_EQ(LastRowid(), address);
    ExpectSound("STOCK.DAT", 2);
}

// The rewrite itself can fail: the record of the same key 0 takes a key 1
// that another record has.
TEST_F(OrvVtabInsert, AReplaceThatFailsSaysSo) {
    ASSERT_EQ(orvtest::MakeRecordFile(
                  dir_.file("PAIR.DAT"),
                  orvtest::Definition(8, 512, 0,
                                      {Key{Seg{1, 4, 0}}, Key{Seg{5, 4, orv::kSegModifiable}}}),
                  {"aaaa0001", "bbbb0002"}),
              0u);
    ASSERT_EQ(Exec("CREATE VIRTUAL TABLE pair USING orv(PAIR.DAT, 8, K CHAR(4), N CHAR(4))"),
              SQLITE_OK);
    std::string error;
    EXPECT_EQ(Exec("INSERT OR REPLACE INTO pair VALUES ('aaaa', '0002')", &error),
              SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(error, "pair: ORV error 05 replacing");
    EXPECT_EQ(Column("SELECT K || N FROM pair"), "aaaa0001 bbbb0002");
}

// Key 0 allows duplicates, key 1 does not: a clash on key 1 names no record
// that key 0 could find, so nothing is replaced.
TEST_F(OrvVtabInsert, OrReplaceNeedsAUniquePrimaryKey) {
    ASSERT_EQ(orvtest::MakeRecordFile(
                  dir_.file("LOG.DAT"),
                  orvtest::Definition(8, 512, 0,
                                      {Key{Seg{1, 4, orv::kSegDuplicates}}, Key{Seg{5, 4, 0}}}),
                  {"aaaa0001", "aaaa0002"}),
              0u);
    ASSERT_EQ(Exec("CREATE VIRTUAL TABLE log USING orv(LOG.DAT, 8, K CHAR(4), N CHAR(4))"),
              SQLITE_OK);
    std::string error;
    EXPECT_EQ(Exec("INSERT OR REPLACE INTO log VALUES ('aaaa', '0002')", &error),
              SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(error, "log: ORV error 05 inserting");
    EXPECT_EQ(Column("SELECT N FROM log ORDER BY N"), "0001 0002");
}

// Rows are written one by one, without a transaction: a failing row reports
// its failure and leaves the rows before it.
TEST_F(OrvVtabInsert, AMultiRowInsertStopsAtItsFailingRow) {
    std::string error;
    EXPECT_EQ(Exec("INSERT INTO stock (ID) VALUES ('0100'), ('0001'), ('0102')", &error),
              SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(error, "stock: ORV error 05 inserting");
    EXPECT_EQ(Column("SELECT ID FROM stock ORDER BY ID"), "0001 0100");
    // Through the SQL layer the failure is the duplicate key status.
    auto statement = db_->NewStatement();
    ASSERT_EQ(statement->Prepare("INSERT INTO stock (ID) VALUES ('0200'), ('0200')"), 0u);
    EXPECT_EQ(statement->Step(), orv::status::DuplicateKey);
    statement->Finalize();
    ExpectSound("STOCK.DAT", 3);
}

TEST_F(OrvVtabInsert, VariablePartsAreEncodedAndBoundedBy65535Bytes) {
    // 30000 escape bytes take 60000 bytes: stored; 39996 would take 79992.
    ASSERT_EQ(Exec("INSERT INTO bodies VALUES ('b001', replace(hex(zeroblob(30000)), '00', "
                   "char(16)))"),
              SQLITE_OK);
    std::string error;
    EXPECT_EQ(Exec("INSERT INTO bodies VALUES ('b002', replace(hex(zeroblob(39996)), '00', "
                   "char(16)))",
                   &error),
              SQLITE_ERROR);
    EXPECT_EQ(error, "bodies: ORV error 22 inserting");
    ASSERT_EQ(Exec("INSERT INTO bodies VALUES ('b003', 'xyz' || printf('%.39990c', 'x'))"),
              SQLITE_OK);
    EXPECT_EQ(Record("BODIES.DAT", "b001").size(), 4u + 1 + 60000 + 3 * 40);
    EXPECT_EQ(Record("BODIES.DAT", "b003").size(), 4u + 1 + 3 + 3 * 157 + 3);
    EXPECT_EQ(Column("SELECT ID || ':' || length(BODY) || ':' || hex(substr(BODY, 1, 2)) || "
                     "(BODY = replace(hex(zeroblob(30000)), '00', char(16))) FROM bodies"),
              "b001:30000:10101 b003:39993:78790");
    ExpectSound("BODIES.DAT", 2);
}

TEST_F(OrvVtabInsert, RenamingATableIsRefused) {
    EXPECT_EQ(Exec("ALTER TABLE stock RENAME TO other"), SQLITE_ERROR);
    EXPECT_EQ(Column("SELECT ID FROM stock"), "0001");
    EXPECT_EQ(Column("SELECT count(*) FROM sqlite_master WHERE name = 'other'"), "0");
}

// The setting is read by the database's Open: a process where no Open saw it
// has no insert method, and SQLite refuses the insert itself. Run in a fresh
// process, as every Open of this one may have seen it.
TEST(OrvVtabInsertDisabled, WithoutTheSettingSqliteRefusesInserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            orvtest::TempDir dir;
            unsetenv("ORVSQL_UPDATE");
            bool refused = orvtest::MakeRecordFile(
                               dir.file("T.DAT"),
                               orvtest::Definition(4, 512, 0, {Key{Seg{1, 4, 0}}}), {}) == 0 &&
                           orvtest::MakeSqlDatabase(dir.file("suite.db"));
            {
                orv::COrvLocalDatabase db(dir.file("suite.db").c_str(), nullptr);
                std::string error;
                refused =
                    refused && db.Open() == 0 &&
                    orvtest::ExecSql(db.Connection(),
                                     "CREATE VIRTUAL TABLE t USING orv(T.DAT, 4, ID CHAR(4))") ==
                        SQLITE_OK &&
                    orvtest::ExecSql(db.Connection(), "INSERT INTO t VALUES ('0001')", &error) ==
                        SQLITE_ERROR &&
                    error == "table t may not be modified";
            }
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
