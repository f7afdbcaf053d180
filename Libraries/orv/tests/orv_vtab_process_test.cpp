// An "orv" table scanned while a second process (the lock helper) inserts
// into the same record file between the rows: the scan sees every record it
// started with once, and the records inserted ahead of it, and the file stays
// sound.
#include "orv/file/xfile.h"
#include "orv/page/settings.h"

#include "support/definition_builder.h"
#include "support/helper_process.h"
#include "support/orv_table_files.h"
#include "support/record_file_checker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using orvtest::Key;
using orvtest::Seg;

// Ids have a fixed width, so their byte order is their number order: 7 gives 10007, without its
// first digit "0007", and so "K0007". This holds for 0 to 9999; 10000 would repeat "K0000".
std::string Id(int n) {
    std::string id = "K";
    id += std::to_string(10000 + n).substr(1);
    return id;
}

// Record bytes go to the helper as two digits each, so no byte can disturb its command line: "K",
// 0x4b, becomes "4b".
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Read as unsigned, because a negative char would index before the start of the digits.
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class OrvVtabProcess : public ::testing::Test {
protected:
    // Stores the 200 even ids from K0000 to K0398, which leaves the odd ones free for inserts
    // between them. Both processes set their open mode before they open the file, since each must
    // let the other write.
    void SetUp() override {
        orv::ResetLibrarySettings();
        std::vector<std::string> records;
        for (int n = 0; n < 400; n += 2)
            records.push_back(Id(n) + "old");
        ASSERT_EQ(orvtest::MakeRecordFile(dir_.file("PROC.DAT"),
                                          orvtest::Definition(8, 512, 0, {Key{Seg{1, 5, 0}}}),
                                          records),
                  0u);
        orv::SetProcessOpenMode(1); // shared for writing
        ASSERT_EQ(helper_.Command("openmode 1"), "0");
        ASSERT_EQ(helper_.Command("xopen " + dir_.file("PROC.DAT")), "0");
        ASSERT_EQ(connection_.Exec("CREATE VIRTUAL TABLE proc USING orv(PROC.DAT, 8, ID CHAR(5), "
                                   "V CHAR(3))"),
                  SQLITE_OK);
    }
    // The open mode belongs to the whole process and would otherwise carry over into later tests.
    void TearDown() override { orv::ResetLibrarySettings(); }

    // Steps `statement` `rows` times (all rows when -1), collecting the ids.
    static void Step(sqlite3_stmt* statement, int rows, std::vector<std::string>& ids) {
        for (int i = 0; rows < 0 || i < rows; ++i) {
            const int rc = sqlite3_step(statement);
            // The end is expected only when all rows are asked for; with a fixed count it fails
            // the assertion below.
            if (rows < 0 && rc == SQLITE_DONE)
                return;
            ASSERT_EQ(rc, SQLITE_ROW) << sqlite3_errmsg(sqlite3_db_handle(statement));
            // Copied at once, because SQLite's pointer is valid only until the next step.
            ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
    }
    // Waits for the helper's answer, so the record is in the file before the scan takes its next
    // step.
    void Insert(int n) {
        const std::string reply = helper_.Command("xinsert " + Hex(Id(n) + "new"));
        ASSERT_EQ(reply.substr(0, 2), "0 ") << reply;
    }

    // Declared first, since the connection's path is built from it, and so destroyed last, after
    // the connection and the helper.
    orvtest::TempDir dir_;
    orvtest::HelperProcess helper_{"lockhelper"};
    orvtest::OrvTableConnection connection_{dir_.file("proc.db")};
};

TEST_F(OrvVtabProcess, AKeyScanSeesRecordsInsertedAheadOfIt) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection_.Db(), "SELECT ID FROM proc ORDER BY ID", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    std::vector<std::string> ids;
    Step(statement, 50, ids); // up to K0098
    Insert(101);              // ahead
    Insert(1);                // behind
    // Reads K0100, the new K0101 and 48 more, up to K0196, so K0201 is still ahead when it is
    // inserted.
    Step(statement, 50, ids);
    // Follows the last record the scan started with, so it tests the end of the key.
    Insert(399);
    Insert(201);
    Step(statement, -1, ids);
    sqlite3_finalize(statement);

    // K0001 is left out, because the scan had already passed its place when it was inserted.
    std::vector<std::string> expected;
    for (int n = 0; n < 400; n += 2) {
        expected.push_back(Id(n));
        if (n == 100 || n == 200 || n == 398)
            expected.push_back(Id(n + 1));
    }
    EXPECT_EQ(ids, expected);
}

TEST_F(OrvVtabProcess, AScanInStorageOrderSeesEveryRecordOnce) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection_.Db(), "SELECT ID FROM proc", -1, &statement, nullptr),
              SQLITE_OK);
    std::vector<std::string> ids;
    // Stops early, so the scan is still open while the helper adds its 20 records.
    Step(statement, 20, ids);
    for (int n = 401; n < 440; n += 2)
        Insert(n);
    Step(statement, -1, ids);
    sqlite3_finalize(statement);

    // Without ORDER BY no order is promised, so the ids are checked as a set, and its size against
    // the list reveals repeats.
    const std::set<std::string> seen(ids.begin(), ids.end());
    EXPECT_EQ(seen.size(), ids.size()) << "a record came twice";
    for (int n = 0; n < 400; n += 2)
        EXPECT_EQ(seen.count(Id(n)), 1u) << Id(n);
    // Appended after the part already read.
    for (int n = 401; n < 440; n += 2)
        EXPECT_EQ(seen.count(Id(n)), 1u) << Id(n);

    // The helper lets go of the file before it is opened again for the check.
    ASSERT_EQ(helper_.Command("xclose"), "0");
    orv::Cfilehandle handle;
    orv::Cxfile* file = nullptr;
    ASSERT_EQ(orv::Cxfile::OpenLocal(&handle, dir_.file("PROC.DAT"), 3, nullptr, nullptr, &file),
              0u);
    const orvtest::CheckResult check = orvtest::CheckRecordFile(file);
    EXPECT_EQ(check.problems, "");
    // The 200 records from the start and the 20 inserted.
    EXPECT_EQ(check.records, 220u);
    file->Release(&handle);
}

} // namespace
