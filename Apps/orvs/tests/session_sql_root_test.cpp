// SQL of a client stays inside the database root: the databases a session
// opens, the record files its "orv" tables open (also when the declaration
// was stored in the database earlier), and the statements that would reach
// other files or settings of the whole process are all refused.
#include "support/log_file.h"
#include "support/session_harness.h"
#include "support/sql_wire.h"
#include "support/suite_database.h"

#include "database_root.h"
#include "server_state.h"

#include "orv/handle/ihandle.h"
#include "orv/sql/orv_local_database.h"
#include "orv/tests/support/definition_builder.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace orvstest;

const Bytes kStatus0{0, 0, 0, 0};
const Bytes kStatus9{9, 0, 0, 0};
constexpr const char* kColumns = "16, ID CHAR(8), REST CHAR(8)";

void MakeRecordFile(const std::string& path) {
    orv::Cihandle creator;
    ASSERT_EQ(creator.Create(path, orvtest::Definition(16, 512, 0, {{{1, 8, 0}}})), 0u);
}

// base/Root is the root, base/Outside beside it. In the root: the database,
// a record file, a link to a record file outside, a link to the outside
// folder, a link to a database outside and a link to the database itself.
class SessionSqlRoot : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::canonical(dir_.path()).string();
        root_ = base_ + "/Root";
        outside_ = base_ + "/Outside";
        fs::create_directories(root_ + "/sub");
        fs::create_directories(outside_);
        MakeSuiteDatabase(root_ + "/suite.db");
        MakeSuiteDatabase(outside_ + "/outside.db", "CREATE TABLE secret(x); INSERT INTO secret VALUES(42);");
        MakeRecordFile(root_ + "/inside.dat");
        MakeRecordFile(outside_ + "/secret.dat");
        fs::create_symlink(outside_ + "/secret.dat", root_ + "/outlink.dat");
        fs::create_directory_symlink(outside_, root_ + "/dirlink");
        fs::create_symlink(outside_ + "/outside.db", root_ + "/dblink.db");
        fs::create_symlink(root_ + "/suite.db", root_ + "/inlink.db");
        // A database whose schema declares a table over a file outside the
        // root, written where no root applied.
        MakeSuiteDatabase(root_ + "/stored.db");
        {
            orv::COrvLocalDatabase writer((root_ + "/stored.db").c_str(), nullptr);
            ASSERT_EQ(writer.Open(), 0u);
            auto statement = writer.NewStatement();
            ASSERT_EQ(statement->Prepare(("CREATE VIRTUAL TABLE stored USING orv(../Outside/secret.dat, " +
                                          std::string(kColumns) + ")")
                                             .c_str()),
                      0u);
            ASSERT_EQ(statement->Step(), 9u) << statement->ErrorText();
        }

        orvs::ErrorLog().SetFile(dir_.path() + "/error.log");
        platform::DriveTable drives;
        drives['D'] = base_;
        auto root = std::make_shared<orvs::CDatabaseRoot>(root_, drives, &orvs::ErrorLog());
        orvs::SetPathResolver([root](const char* path) { return root->ClientPath(path); });
        orvs::SetDatabaseRootFolder(root->Folder());
    }
    void TearDown() override {
        orvs::SetPathResolver(nullptr);
        orvs::SetDatabaseRootFolder(nullptr);
        orvs::ErrorLog().SetFile("");
    }

    // Prepares `sql` as statement `handle` on database 0 and, when that
    // works, runs it with `items` (binds) before the run item: the last
    // frame of the answer that decided.
    static Bytes Execute(MemorySession& s, std::uint16_t handle, const std::string& sql,
                         const Bytes& binds = {}) {
        const auto opened = s.Exchange(StmtOpenRequest(0, handle, sql));
        if (opened.size() != 1 || StatusOf(opened[0]) != 0)
            return opened.empty() ? Bytes{} : opened.back();
        Bytes items = binds;
        items.insert(items.end(), {0xFE, 0xFF});
        const auto frames = s.Exchange(StmtRunRequest(handle, items));
        return frames.empty() ? Bytes{} : frames.back();
    }

    bool ErrorLogHas(const std::string& message) const {
        return WaitForMessage(dir_.path() + "/error.log", message);
    }

    TempFolder dir_;
    std::string base_, root_, outside_;
};

TEST_F(SessionSqlRoot, DatabasesOutsideTheRootAreRefused) {
    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {root_ + "/suite.db", true},
        {"D:\\Root\\suite.db", true},
        {root_ + "/sub/../suite.db", true},
        {root_ + "/inlink.db", true}, // a link that stays inside
        {outside_ + "/outside.db", false},
        {root_ + "/../Outside/outside.db", false},
        {root_ + "/dblink.db", false},
        {root_ + "/dirlink/outside.db", false},
        {"D:\\Outside\\outside.db", false},
        {"suite.db", false},
    };
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    std::uint16_t handle = 0;
    for (const Case& c : cases) {
        const Bytes expected = c.opens ? kStatus0 : Failure(11, "Invalid database path");
        EXPECT_EQ(s.Exchange(DbOpenRequest(handle, c.path)), std::vector<Bytes>{expected}) << c.path;
        ++handle;
    }
    EXPECT_TRUE(ErrorLogHas("Client requested file outside database root: " + root_ + "/dblink.db"));
}

// The path opened is the one the check answered; a path handed on with a
// link in it (a folder swapped for a link after the check) is not opened.
TEST_F(SessionSqlRoot, ThePathCheckedIsThePathOpened) {
    const std::string alias = "D:\\elsewhere\\x.db";
    std::string answer = root_ + "/suite.db";
    orvs::SetPathResolver([&](const char* path) { return std::string(path) == alias ? answer : std::string(); });
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    EXPECT_EQ(s.Exchange(DbOpenRequest(0, alias)), std::vector<Bytes>{kStatus0});
    EXPECT_EQ(s.Exchange(DbOpenRequest(1, root_ + "/suite.db")),
              std::vector<Bytes>{Failure(11, "Invalid database path")});
    for (const std::string& linked : {root_ + "/inlink.db", root_ + "/dirlink/outside.db"}) {
        answer = linked;
        const auto frames = s.Exchange(DbOpenRequest(2, alias));
        ASSERT_EQ(frames.size(), 1u);
        const RowFrame reply = ParseRowFrame(frames[0]);
        EXPECT_EQ(reply.status, 12u) << linked;
        EXPECT_NE(reply.text.find("with error 1550"), std::string::npos) << reply.text;
        EXPECT_EQ(s.Exchange(DbCloseRequest(2)), std::vector<Bytes>{kStatus0});
    }
}

TEST_F(SessionSqlRoot, StatementsThatReachBeyondTheDatabaseAreRefused) {
    struct Case {
        const char* name;
        std::string sql;
        Bytes binds;
        orv::Status status;
        std::string text; // a part of the reply's text
    };
    // A file every system has: its path, unlike the temporary folder's
    // random name, always reads as plain tokens in a declaration.
    const std::string secret = "/etc/passwd";
    const Case cases[] = {
        {"attach outside", "ATTACH '" + outside_ + "/outside.db' AS o", {}, 79, "not authorized"},
        {"attach inside", "ATTACH '" + root_ + "/stored.db' AS o", {}, 79, "not authorized"},
        {"attach bound", "ATTACH ? AS o", BindItem(0, SqlWire::Text(outside_ + "/outside.db")), 79,
         "not authorized"},
        {"detach", "DETACH temp", {}, 79, "not authorized"},
        {"vacuum into", "VACUUM INTO '" + root_ + "/copy.db'", {}, 79, "authorization denied"},
        {"tokenizer with a bound blob", "SELECT fts3_tokenizer('simple', ?)",
         BindItem(0, SqlWire::Blob(std::string(8, 0x41))), 79,
         "not authorized to use function: fts3_tokenizer"},
        {"temporary folder", "PRAGMA temp_store_directory = '" + outside_ + "'", {}, 79,
         "not authorized"},
        {"data folder", "PRAGMA data_store_directory = '" + outside_ + "'", {}, 79,
         "not authorized"},
        {"orv file up and out",
         "CREATE VIRTUAL TABLE v1 USING orv(../Outside/secret.dat, " + std::string(kColumns) + ")",
         {}, 11, "v1: ORV error 11 opening " + root_ + "/../Outside/secret.dat"},
        {"orv file by absolute path",
         "CREATE VIRTUAL TABLE v2 USING orv(" + secret + ", " + std::string(kColumns) + ")",
         {}, 12, "v2: ORV error 12 opening " + root_ + "/" + secret},
        {"orv file through a link",
         "CREATE VIRTUAL TABLE v3 USING orv(outlink.dat, " + std::string(kColumns) + ")", {}, 11,
         "v3: ORV error 11 opening " + root_ + "/outlink.dat"},
        {"orv file through a linked folder",
         "CREATE VIRTUAL TABLE v4 USING orv(dirlink/secret.dat, " + std::string(kColumns) + ")",
         {}, 11, "v4: ORV error 11 opening " + root_ + "/dirlink/secret.dat"},
        {"orv file declared in the schema", "SELECT count(*) FROM stored", {}, 11,
         "stored: ORV error 11 opening " + root_ + "/../Outside/secret.dat"},
    };
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    ASSERT_EQ(s.Exchange(DbOpenRequest(0, root_ + "/suite.db")), std::vector<Bytes>{kStatus0});
    ASSERT_EQ(s.Exchange(DbOpenRequest(1, root_ + "/stored.db")), std::vector<Bytes>{kStatus0});
    std::uint16_t handle = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool stored = c.sql.find("stored") != std::string::npos && c.sql.rfind("SELECT", 0) == 0;
        Bytes reply;
        if (stored) {
            const auto frames = s.Exchange(StmtOpenRequest(1, handle, c.sql));
            ASSERT_EQ(frames.size(), 1u);
            reply = frames[0];
        } else {
            reply = Execute(s, handle, c.sql, c.binds);
        }
        bool ok = false;
        const RowFrame answer = ParseRowFrame(reply, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.text.find(c.text), std::string::npos) << answer.text;
        ++handle;
    }
    EXPECT_FALSE(fs::exists(root_ + "/copy.db"));
    EXPECT_TRUE(ErrorLogHas("Client requested file outside database root: " + root_ +
                            "/../Outside/secret.dat"));

    // Tables over files inside the root are declared as ever, also through a
    // link that stays inside.
    fs::create_symlink(root_ + "/inside.dat", root_ + "/sub/again.dat");
    EXPECT_EQ(Execute(s, handle++, "CREATE VIRTUAL TABLE ok1 USING orv(inside.dat, " + std::string(kColumns) + ")"),
              kStatus9);
    EXPECT_EQ(Execute(s, handle++,
                      "CREATE VIRTUAL TABLE ok2 USING orv(sub/again.dat, " + std::string(kColumns) + ")"),
              kStatus9);
}

} // namespace
