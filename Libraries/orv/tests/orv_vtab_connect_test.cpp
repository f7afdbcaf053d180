// "orv" tables declared over record files built by the tests: where the file
// is found, what is refused and how, the key statistics, and the plans SQLite
// chooses with them.
#include "orv/file/xfilemgr.h"
#include "orv/format/header_page.h"
#include "orv/handle/fhandlefactory.h"
#include "orv/handle/ihandle.h"
#include "orv/library/orv_library.h"
#include "orv/sql/orv_local_database.h"

#include "support/definition_builder.h"
#include "support/env_guard.h"
#include "support/orv_table_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using orvtest::Key;
using orvtest::OrvTableConnection;
using orvtest::Seg;

// Set on every segment of a key that allows duplicates, not only on the first.
constexpr std::uint16_t kDup = orv::kSegDuplicates;

// A 40-byte customer record: ID at 0 (4), NAME at 4 (10), GRP at 14 (2),
// SUB at 16 (2), QTY at 18 (5 digits).
std::string Customer(int id) {
    // Customer 5 starts with "0005NAME5", has "BBaa00015" from offset 14 and is filled with spaces
    // up to 40 bytes. The letters come from id % 4 and id % 5, so there are 4 groups, 5 subgroups
    // and, as 4 and 5 share no factor, 20 pairs, the counts the statistics tests expect. The %
    // 10000, % 1000000 and % 100000 keep each number within its column.
    char record[64];
    std::snprintf(record, sizeof record, "%04dNAME%-6d%c%c%c%c%05d", id % 10000, id % 1000000,
                  'A' + id % 4, 'A' + id % 4, 'a' + id % 5, 'a' + id % 5, id * 3 % 100000);
    std::string text = record;
    text.resize(40, ' ');
    return text;
}

// Key 0 the ID (unique), key 1 GRP (duplicates), key 2 GRP and SUB
// (duplicates, two segments next to each other).
orv::FileDefinition CustomerDefinition(std::uint16_t flags = 0) {
    // Segment positions count from 1 here, while column offsets count from 0: 15 is the GRP at
    // offset 14. The record is 40 bytes and a page 512.
    return orvtest::Definition(
        40, 512, flags,
        {Key{Seg{1, 4, 0}}, Key{Seg{15, 2, kDup}}, Key{Seg{15, 2, kDup}, Seg{17, 2, kDup}}});
}

// Columns without an OFFSET follow the one before: NAME at 4, SUB at 16, QTY at 18. DENSITY states
// how many distinct values GRP has, which the planner figures then use in place of an estimate.
const char* const kCustomerColumns = "ID CHAR(4), NAME CHAR(10), GRP CHAR(2) OFFSET 14 DENSITY 4, "
                                     "SUB CHAR(2), QTY INT(5) UNSIGNED";

std::string Declare(const std::string& table, const std::string& arguments) {
    return "CREATE VIRTUAL TABLE " + table + " USING orv(" + arguments + ")";
}

// Each test starts with a folder holding CUST.DAT with customers 1 to 400.
class OrvVtabConnect : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.path() + "/";
        std::vector<std::string> records;
        for (int id = 1; id <= 400; ++id)
            records.push_back(Customer(id));
        ASSERT_EQ(orvtest::MakeRecordFile(dir_.file("CUST.DAT"), CustomerDefinition(), records),
                  0u);
    }
    // The test's connections are local to its body and closed by now, so a file still counted was
    // left open by a table.
    void TearDown() override {
        EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), 0u) << "a table left its file open";
    }

    // A database file of the schema version the SQL layer opens.
    void MakeSuiteDatabase() { ASSERT_TRUE(orvtest::MakeSqlDatabase(dir_.file("suite.db"))); }

    // Runs `sql` to its end through the database; the last status.
    static orv::Status RunToEnd(orv::COrvLocalDatabase& db, const std::string& sql,
                                std::string* error) {
        auto statement = db.NewStatement();
        // Status 0 means there is more to do. The loop ends with 9 when the statement has run
        // through and with another code on failure; a failed Prepare skips it. The error text is
        // copied while the statement still exists.
        orv::Status s = statement->Prepare(sql.c_str());
        while (s == 0)
            s = statement->Step();
        *error = statement->ErrorText() != nullptr ? statement->ErrorText() : "";
        return s;
    }

    // The page count FileStat reports for `path`.
    static std::uint32_t PageCount(const std::string& path) {
        // Reads the file definition through a handle of its own, so that the expected scan cost
        // does not come from the table under test.
        orv::Cihandle handle;
        EXPECT_EQ(handle.Open(path, 3, nullptr, nullptr, nullptr, nullptr), 0u);
        std::uint8_t image[orv::kHandleFileStatSize] = {};
        EXPECT_EQ(handle.FileStat(image), 0u);
        handle.Close();
        return orv::DecodeFileDefinition(image, sizeof image).pageCount;
    }

    orvtest::TempDir dir_;
    std::string folder_;
};

TEST_F(OrvVtabConnect, RefusedDeclarationsGiveTheirTextAndCode) {
    orvtest::WriteWholeFile(dir_.file("TEXT.DAT"), std::string(1024, 'x'));
    ASSERT_EQ(orvtest::MakeRecordFile(
                  dir_.file("VAR.DAT"),
                  orvtest::Definition(20, 512, orv::format::kFileVariable, {Key{Seg{1, 4, 0}}}),
                  {}),
              0u);
    const std::string cust = "CUST.DAT, 40, ";
    // The messages number keys and positions from 1: "key 2 (position 15" is the second key, at
    // offset 14. Offsets of columns count from 0, so NAME at 4 with width 37 would end at byte 41
    // of 40. The values '00002' and '00001' fail because they are five characters for CHAR(4).
    const struct {
        std::string arguments;
        int code;
        std::string text;
    } cases[] = {
        {"CUST.DAT", SQLITE_ERROR, "Not enough parameters"},
        {"MISSING.DAT, 40, ID CHAR(4)", SQLITE_CANTOPEN,
         "t: ORV error 12 opening " + folder_ + "MISSING.DAT"},
        {"TEXT.DAT, 40, ID CHAR(4)", SQLITE_NOTADB,
         "t: ORV error 30 opening " + folder_ + "TEXT.DAT"},
        {"CUST.DAT, 0, ID CHAR(4)", SQLITE_ERROR, "t: Invalid record length 0"},
        {"CUST.DAT, 65536, ID CHAR(4)", SQLITE_ERROR, "t: Invalid record length 65536"},
        {"CUST.DAT, forty, ID CHAR(4)", SQLITE_ERROR, "t: Invalid record length forty"},
        {"CUST.DAT, 40", SQLITE_ERROR, "t: SQL error 1: near \")\": syntax error"},
        // SELECTIVITY does not end the declared part.
        {cust + "ID CHAR(4) SELECTIVITY 5", SQLITE_ERROR,
         "t: SQL error 1: near \"SELECTIVITY\": syntax error"},
        {cust + "ID VARCHAR(4)", SQLITE_ERROR, "t: Unknown type for column ID"},
        {cust + "ID CHAR", SQLITE_ERROR, "t: Unknown type for column ID"},
        {cust + "ID CHAR(4), QTY INT(35)", SQLITE_ERROR, "t: Unknown type for column QTY"},
        {cust + "ID CHAR(4), NAME CHAR(37)", SQLITE_ERROR,
         "t: Column NAME lies outside the record (offset 4, width 37, record length 40)"},
        {cust + "ID CHAR(4), NAME CHAR(2) OFFSET -2", SQLITE_ERROR,
         "t: Column NAME lies outside the record (offset -2, width 2, record length 40)"},
        {cust + "ID CHAR(4) CHECK (ID IN ('0001', '00002'))", SQLITE_CONSTRAINT_VTAB,
         "t: Invalid value in column ID valid values"},
        {cust + "ID CHAR(4) DEFAULT '00001'", SQLITE_CONSTRAINT_VTAB,
         "t: Invalid value in column ID default value"},
        // Key 1 is GRP at byte 14: no column starts there.
        {cust + "ID CHAR(4), NAME CHAR(12)", SQLITE_ERROR,
         "t: Failed to find field for key 2 (position 15, size 2)"},
        // Key 2 runs from 14 to 18 in one span; a 2-byte column covers only a part.
        {cust + "ID CHAR(4), NAME CHAR(10), GRP CHAR(2)", SQLITE_ERROR,
         "t: Failed to find field for key 3 (position 17, size 2)"},
        // The fixed part of VAR.DAT is 20 bytes.
        {"VAR.DAT, 10, ID CHAR(4)", SQLITE_ERROR,
         "t: Record length 10 is shorter than the file's fixed part (20)"},
    };
    // One connection serves all cases and each declares t again, so a refusal that left the name
    // behind would break the next.
    OrvTableConnection db(dir_.file("suite.db"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string error;
        EXPECT_EQ(db.Exec(Declare("t", c.arguments), &error), c.code);
        EXPECT_EQ(error, c.text);
        // A refusal must leave neither a table object nor an open file, also when it came after
        // the file was opened, as with the key errors.
        EXPECT_EQ(OrvTableConnection::LastTable(), nullptr);
        EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), 0u);
    }
}

TEST_F(OrvVtabConnect, KeyStatisticsFromTheIndexEntryCounts) {
    OrvTableConnection db(dir_.file("suite.db"));
    std::string error;
    ASSERT_EQ(db.Exec(Declare("t", std::string("CUST.DAT, 40, ") + kCustomerColumns), &error),
              SQLITE_OK)
        << error;
    const orv::OrvVtab* table = OrvTableConnection::LastTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->tableName, "t");
    EXPECT_EQ(table->recordLength, 40);
    EXPECT_EQ(table->fixedPartLength, 0);
    EXPECT_EQ(table->rowCount, 400.0);
    ASSERT_EQ(table->keys.size(), 3u);

    // Key 0: 400 IDs; 512-byte pages hold 41 entries of 12 bytes, so each
    // level splits by 20 and 400 entries need 2 levels.
    EXPECT_EQ(table->keys[0].distinctCount, 400);
    EXPECT_TRUE(table->keys[0].unique);
    // log(400) / log(20) gives the 2 levels; 2 more are added for each key of this file with
    // fixed-length records.
    EXPECT_DOUBLE_EQ(table->keys[0].costFactor, 4.0);
    // Key 1: 4 groups, one level (35 entries of 14 bytes a page).
    EXPECT_EQ(table->keys[1].distinctCount, 4);
    EXPECT_FALSE(table->keys[1].unique);
    // log(4) / log(17) is only about 0.49, but the cost counts at least one level: 1 + 2.
    EXPECT_DOUBLE_EQ(table->keys[1].costFactor, 3.0);
    // Key 2: 20 pairs; 31 entries of 16 bytes a page split by 15.
    EXPECT_EQ(table->keys[2].distinctCount, 20);
    // The level count is not rounded up: about 1.11 levels, 3.11 in all.
    EXPECT_DOUBLE_EQ(table->keys[2].costFactor, std::log(20.0) / std::log(15.0) + 2.0);
    ASSERT_EQ(table->keys[2].entries.size(), 2u);
    EXPECT_EQ(table->keys[2].entries[0].column, 2);
    EXPECT_EQ(table->keys[2].entries[0].position, 14);
    EXPECT_EQ(table->keys[2].entries[1].column, 3);
    EXPECT_EQ(table->keys[2].entries[1].position, 16);

    // GRP's DENSITY takes its part of key 2's 20 pairs; SUB gets the other 5.
    EXPECT_DOUBLE_EQ(table->columns[0].distinctEstimate, 400.0);
    // Selectivity is the share of rows one value picks, 1 / distinct values.
    EXPECT_DOUBLE_EQ(table->columns[0].selectivity, 1.0 / 400);
    // A declared DENSITY leaves the estimate at 0 and sets the selectivity directly, 1 / 4. SUB's
    // share is then 20 / 4 = 5.
    EXPECT_DOUBLE_EQ(table->columns[2].distinctEstimate, 0.0);
    EXPECT_DOUBLE_EQ(table->columns[2].selectivity, 0.25);
    EXPECT_DOUBLE_EQ(table->columns[3].distinctEstimate, 5.0);
    EXPECT_DOUBLE_EQ(table->columns[3].selectivity, 0.2);
    // NAME is in no key, so nothing is known about it and 0 stands for that.
    EXPECT_DOUBLE_EQ(table->columns[1].selectivity, 0.0);

    // Pages plus two steps a record, with one record added to the 400.
    EXPECT_DOUBLE_EQ(table->fullScanCost, PageCount(dir_.file("CUST.DAT")) + 2.0 * 401);
    EXPECT_TRUE(table->defaultCheck.empty());
}

TEST_F(OrvVtabConnect, UnknownSelectivitiesShareAKeyEvenly) {
    OrvTableConnection db(dir_.file("suite.db"));
    // Without GRP's DENSITY, GRP gets 4 from key 1 and sqrt(20) from key 2,
    // and keeps the larger; SUB gets what key 2 leaves after that.
    ASSERT_EQ(db.Exec(Declare("t", "CUST.DAT, 40, ID CHAR(4), NAME CHAR(10), GRP CHAR(2), "
                                   "SUB CHAR(2)")),
              SQLITE_OK);
    const orv::OrvVtab* table = OrvTableConnection::LastTable();
    ASSERT_NE(table, nullptr);
    // Key 2 divides its 20 pairs evenly over two unknown columns, about 4.47 each, which beats the
    // 4 from key 1. SUB then gets 20 / 4.47, the same number.
    EXPECT_DOUBLE_EQ(table->columns[2].distinctEstimate, std::sqrt(20.0));
    EXPECT_DOUBLE_EQ(table->columns[3].distinctEstimate, std::sqrt(20.0));
    EXPECT_DOUBLE_EQ(table->columns[2].selectivity, 1.0 / std::sqrt(20.0));
}

TEST_F(OrvVtabConnect, EmptyAndVariablePartFiles) {
    ASSERT_EQ(orvtest::MakeRecordFile(dir_.file("VAR.DAT"),
                                      orvtest::Definition(20, 512, orv::format::kFileVariable,
                                                          {Key{Seg{1, 2, 0}, Seg{3, 2, 0}}}),
                                      {}),
              0u);
    OrvTableConnection db(dir_.file("suite.db"));
    std::string error;
    // Two segments next to each other, covered by one column; a DEFAULT sizes
    // the default-check buffer.
    ASSERT_EQ(db.Exec(Declare("v", "VAR.DAT, 60, ID CHAR(4), REST CHAR(50) DEFAULT 'x'"), &error),
              SQLITE_OK)
        << error;
    const orv::OrvVtab* table = OrvTableConnection::LastTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rowCount, 1.0); // no records still counts one row
    // The declared length of 60 covers the variable part too; the file itself fixes only the first
    // 20 bytes.
    EXPECT_EQ(table->fixedPartLength, 20);
    ASSERT_EQ(table->keys.size(), 1u);
    ASSERT_EQ(table->keys[0].entries.size(), 1u);
    // The segments at positions 1 and 3 touch and both lie in ID, so they merge into one entry of
    // 4 bytes.
    EXPECT_EQ(table->keys[0].entries[0].width, 4);
    EXPECT_EQ(table->keys[0].distinctCount, 2);
    // Records with a variable part cost one more step to read.
    EXPECT_DOUBLE_EQ(table->keys[0].costFactor, 4.0);
    // Three steps a record here, for the one assumed record plus one.
    EXPECT_DOUBLE_EQ(table->fullScanCost, PageCount(dir_.file("VAR.DAT")) + 3.0 * 2);
    // The buffer is as wide as the REST column and filled with the character '0', not with zero
    // bytes.
    EXPECT_EQ(std::string(table->defaultCheck.begin(), table->defaultCheck.end()),
              std::string(50, '0'));
}

TEST_F(OrvVtabConnect, UnsignedAtTheEndOfADeclarationIsRead) {
    OrvTableConnection db(dir_.file("suite.db"));
    std::string error;
    ASSERT_EQ(db.Exec(Declare("t", "CUST.DAT, 40, ID INT(4) UNSIGNED, NAME CHAR(10), "
                                   "GRP CHAR(2), SUB CHAR(2), QTY DECIMAL(5,1) UNSIGNED"),
                      &error),
              SQLITE_OK)
        << error;
    const orv::OrvVtab* table = OrvTableConnection::LastTable();
    ASSERT_NE(table, nullptr);
    const auto* qty = dynamic_cast<const orv::OrvNumField*>(table->columns[4].codec.get());
    ASSERT_NE(qty, nullptr);
    EXPECT_FALSE(qty->IsSigned());
    EXPECT_EQ(qty->Decimals(), 1);
    // SQLite sees the declared types without the keyword.
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.Db(), "SELECT QTY FROM t", -1, &statement, nullptr), SQLITE_OK);
    EXPECT_STREQ(sqlite3_column_decltype(statement, 0), "DECIMAL(5,1)");
    sqlite3_finalize(statement);
}

// The record file lies in the folder of the database; without one (a
// temporary database) it is taken from the current folder. Either way the
// path is mapped like every suite path: names in another case are found.
TEST_F(OrvVtabConnect, TheFileIsFoundBesideTheDatabase) {
    std::filesystem::create_directory(dir_.file("sub"));
    std::filesystem::rename(dir_.file("CUST.DAT"), dir_.file("sub/CUST.DAT"));
    orvtest::EnvGuard guard{};
    const std::string columns = std::string(", 40, ") + kCustomerColumns;
    {
        OrvTableConnection db(dir_.file("suite.db"));
        std::string error;
        EXPECT_EQ(db.Exec(Declare("a", "sub/cust.dat" + columns), &error), SQLITE_OK) << error;
        // CUST.DAT was moved into sub, so a bare name beside the database no longer finds it; sub
        // is not searched.
        EXPECT_EQ(db.Exec(Declare("b", "CUST.DAT" + columns), &error), SQLITE_CANTOPEN);
        EXPECT_EQ(error, "b: ORV error 12 opening " + folder_ + "CUST.DAT");
    }
    {
        // Changes the folder of the whole process, which decides where a database without a file
        // looks.
        std::filesystem::current_path(dir_.file("sub"));
        OrvTableConnection db(":memory:");
        std::string error;
        EXPECT_EQ(db.Exec(Declare("a", "cust.dat" + columns), &error), SQLITE_OK) << error;
        EXPECT_EQ(db.Exec(Declare("b", "NONE.DAT" + columns), &error), SQLITE_CANTOPEN);
        EXPECT_EQ(error, "b: ORV error 12 opening NONE.DAT");
    }
}

TEST_F(OrvVtabConnect, TheDefaultPathGoesThroughTheDriveMapping) {
    std::filesystem::create_directory(dir_.file("sub"));
    std::filesystem::rename(dir_.file("CUST.DAT"), dir_.file("sub/CUST.DAT"));
    orvtest::EnvGuard guard{"MEROVANE_DRIVE_Q", "MEROVANE_DRIVE_R"};
    setenv("MEROVANE_DRIVE_Q", dir_.path().c_str(), 1);
    unsetenv("MEROVANE_DRIVE_R");
    // Each row gives folder, declared file and expected path. Backslashes become slashes and
    // existing names take the case they have on disk; new.dat does not exist and keeps its
    // spelling. A drive may stand in the file or in the folder, and an unmapped drive such as R:
    // gives an empty path.
    const struct {
        std::string folder, file, path;
    } cases[] = {
        {folder_, "sub\\cust.dat", folder_ + "sub/CUST.DAT"},
        {folder_, "sub/new.dat", folder_ + "sub/new.dat"},
        {"", "Q:\\SUB\\CUST.DAT", folder_ + "sub/CUST.DAT"},
        {"Q:\\", "sub\\cust.dat", folder_ + "sub/CUST.DAT"},
        {"", "R:\\SUB\\CUST.DAT", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::NativeRecordFilePath(c.folder, c.file), c.path) << c.folder << c.file;
}

// A database that places record files its own way, and counts the handles
// its factory makes.
class CountingFactory : public orv::Cfhandlefactory {
public:
    // Counts, then hands on to the base factory, so the tables work on real handles.
    std::unique_ptr<orv::Cfhandle> CreateHandle() override {
        ++made;
        return Cfhandlefactory::CreateHandle();
    }
    int made = 0;
};

class PlacingDatabase : public orv::COrvLocalDatabase {
public:
    using COrvLocalDatabase::COrvLocalDatabase;
    // REFUSED.DAT answers with an empty path, which means the file may not be opened; ALIAS.DAT
    // leads to CUST.DAT, so a name with no file behind it still opens; other names go to the base
    // class unchanged.
    std::string RecordFilePath(const std::string& folder, const std::string& file) const override {
        asked.push_back(folder + "|" + file);
        if (file == "REFUSED.DAT")
            return std::string();
        return COrvLocalDatabase::RecordFilePath(folder, file == "ALIAS.DAT" ? "CUST.DAT" : file);
    }
    mutable std::vector<std::string> asked;
};

TEST_F(OrvVtabConnect, TheDatabaseChoosesThePathAndMakesTheHandle) {
    MakeSuiteDatabase();
    CountingFactory factory;
    PlacingDatabase db(dir_.file("suite.db").c_str(), &factory);
    ASSERT_EQ(db.Open(), 0u) << db.ErrorText();
    const std::string columns = std::string(", 40, ") + kCustomerColumns;
    const auto run = [&](const std::string& sql) {
        std::string error;
        const orv::Status s = RunToEnd(db, sql, &error);
        return std::make_pair(s, error);
    };
    EXPECT_EQ(run(Declare("a", "ALIAS.DAT" + columns)).first, 9u);
    const auto refused = run(Declare("b", "REFUSED.DAT" + columns));
    // The empty path turns into ORV error 11, while a missing file gives 12.
    EXPECT_EQ(refused.first, 11u);
    EXPECT_NE(refused.second.find("b: ORV error 11 opening " + folder_ + "REFUSED.DAT"),
              std::string::npos)
        << refused.second;
    // Each declaration asks once and passes the names as written, before any mapping.
    EXPECT_EQ(db.asked,
              (std::vector<std::string>{folder_ + "|ALIAS.DAT", folder_ + "|REFUSED.DAT"}));
    // Two handles for two declarations: the refused one also got a handle from the factory.
    EXPECT_EQ(factory.made, 2);

    // The table reads its rows through the handle the factory made.
    const auto select = run("SELECT * FROM a WHERE ID = '0001'");
    EXPECT_EQ(select.first, 9u) << select.second;
    db.Close();
    // Close has to give up the library reference, or the count would stay above 0.
    EXPECT_EQ(orv::library::ReferenceCount(), 0);
}

// Handles whose file definition cannot be read, and a factory that runs out
// of memory.
class UnreadableHandle : public orv::Cihandle {
public:
    // Opening and closing stay as in the base class, so the failure comes when the file is already
    // open.
    orv::Status FileStat(std::uint8_t*) override { return orv::status::BadData; }
};
class FaultyFactory : public orv::Cfhandlefactory {
public:
    // Starts by making unreadable handles; once the flag is set it throws instead.
    std::unique_ptr<orv::Cfhandle> CreateHandle() override {
        if (outOfMemory)
            throw std::bad_alloc();
        return std::make_unique<UnreadableHandle>();
    }
    bool outOfMemory = false;
};

TEST_F(OrvVtabConnect, FailuresOfTheHandleAreReportedAndReleaseTheFile) {
    MakeSuiteDatabase();
    FaultyFactory factory;
    orv::COrvLocalDatabase db(dir_.file("suite.db").c_str(), &factory);
    ASSERT_EQ(db.Open(), 0u) << db.ErrorText();
    const std::string sql = Declare("t", std::string("CUST.DAT, 40, ") + kCustomerColumns);
    std::string error;
    // The statement answers with the ORV status 2 itself, while its text carries SQLite's 267, the
    // extended form of SQLITE_CORRUPT for virtual tables.
    EXPECT_EQ(RunToEnd(db, sql, &error), 2u);
    EXPECT_NE(error.find("error 267: t: ORV error 02 analysing " + folder_ + "CUST.DAT"),
              std::string::npos)
        << error;
    EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), 0u);
    factory.outOfMemory = true;
    // SQLite reports SQLITE_NOMEM with its own text.
    EXPECT_EQ(RunToEnd(db, sql, &error), 101u);
    EXPECT_NE(error.find("error 7: out of memory"), std::string::npos) << error;
    db.Close();
    EXPECT_EQ(orv::library::ReferenceCount(), 0);
}

TEST_F(OrvVtabConnect, QueryPlansUseTheKeyThatHelps) {
    OrvTableConnection db(dir_.file("suite.db"));
    ASSERT_EQ(db.Exec(Declare("t", std::string("CUST.DAT, 40, ") + kCustomerColumns)), SQLITE_OK);
    // A plan names the key and direction, then each bound. In "c3@2+2=a1" column 3 lies at byte 2
    // of the key for 2 bytes and is compared with argument 1. An equality gives both bounds the
    // same argument. Index -1 is a full scan, taken here for a column without a key, for rowid and
    // for a NOCASE comparison. GRP alone picks key 1 although key 2 begins with the same bytes. A
    // descending order on ID is served by the key itself, without a sort.
    const struct {
        const char* where;
        const char* plan;
    } cases[] = {
        {"WHERE ID = '0005'", "SCAN t VIRTUAL TABLE INDEX 0:asc lower c0@0+4=a0 upper c0@0+4=a0"},
        {"WHERE ID > '0100' AND ID <= '0200'",
         "SCAN t VIRTUAL TABLE INDEX 0:asc lower c0@0+4>a0 upper c0@0+4<=a1"},
        {"WHERE GRP = 'AA' AND SUB = 'bb'",
         "SCAN t VIRTUAL TABLE INDEX 2:asc lower c2@0+2=a0,c3@2+2=a1 upper c2@0+2=a0,c3@2+2=a1"},
        {"WHERE GRP = 'AA'", "SCAN t VIRTUAL TABLE INDEX 1:asc lower c2@0+2=a0 upper c2@0+2=a0"},
        {"WHERE NAME = 'NAME5'", "SCAN t VIRTUAL TABLE INDEX -1:"},
        {"WHERE ID = '0005' COLLATE NOCASE", "SCAN t VIRTUAL TABLE INDEX -1:"},
        {"WHERE rowid = 5", "SCAN t VIRTUAL TABLE INDEX -1:"},
        {"ORDER BY ID DESC", "SCAN t VIRTUAL TABLE INDEX 0:desc"},
        {"ORDER BY QTY", "SCAN t VIRTUAL TABLE INDEX -1:\nUSE TEMP B-TREE FOR ORDER BY"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(db.QueryPlan(std::string("SELECT * FROM t ") + c.where), c.plan) << c.where;
}

TEST_F(OrvVtabConnect, ATableConnectsAgainInANewConnection) {
    {
        OrvTableConnection db(dir_.file("suite.db"));
        ASSERT_EQ(db.Exec(Declare("t", std::string("CUST.DAT, 40, ") + kCustomerColumns)),
                  SQLITE_OK);
    }
    EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), 0u);
    // No declaration this time: the database file holds the one from before, and the first use of
    // t connects it.
    OrvTableConnection db(dir_.file("suite.db"));
    EXPECT_EQ(db.QueryPlan("SELECT * FROM t WHERE ID = '0001'"),
              "SCAN t VIRTUAL TABLE INDEX 0:asc lower c0@0+4=a0 upper c0@0+4=a0");
    ASSERT_NE(OrvTableConnection::LastTable(), nullptr);
    // The table keeps its file open as long as it is connected, not just during a query.
    EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), 1u);
    // DROP TABLE disconnects; the record file stays.
    EXPECT_EQ(db.Exec("DROP TABLE t"), SQLITE_OK);
    EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("CUST.DAT")));
}

} // namespace
