/*
 * Runs local SQL databases against real SQLite files in a temporary directory, from opening and
 * module registration to statements, error statuses and the limits a connection can be given. Each
 * test starts and ends with no library reference held, since an open connection with the module
 * holds one and the last one to go shuts SQLite down. Statements are prepared, stepped and read
 * through a connection; status 0 means success or a row that is ready, and 9 means the end, so a
 * whole run that worked yields 9. The reference count, the module registrar, the module
 * description and the environment belong to the process, so a test that changes one of them can
 * affect those after it.
 */
#include "orv/field/orv_field.h"
#include "orv/library/orv_library.h"
#include "orv/sql/orv_local_database.h"
#include "orv/sql/orv_module.h"

#include "support/env_guard.h"
#include "support/orv_table_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace library = orv::library;
using orv::COrvLocalDatabase;
using orv::COrvStatement;

// Creates a database file with the given schema version.
void MakeDatabase(const std::string& path, int version) {
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is
    // recorded and the caller goes on.
    ASSERT_TRUE(orvtest::MakeSqlDatabase(path, version));
}

// Makes a null error text comparable and printable, since a std::string must not be built from a
// null pointer.
std::string Text(const char* text) {
    return text ? text : "<null>";
}

// Provides a database of schema version 2, the version Open expects, and checks around each test
// that connections gave their library references back.
class SqlDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(library::ReferenceCount(), 0);
        path_ = dir_.file("suite.db");
        MakeDatabase(path_, 2);
    }
    void TearDown() override {
        // Takes out a registrar the test may have put in, so that it does not act on the next
        // test's connections.
        orv::SetModuleRegistrarForTests(nullptr);
        EXPECT_EQ(library::ReferenceCount(), 0);
        EXPECT_FALSE(library::SqliteShutdownPending());
    }

    // Prepares and runs `sql` to its end; the status of the last step.
    static orv::Status Run(COrvLocalDatabase& db, const char* sql, std::string* error = nullptr) {
        // Ok from Prepare or Step keeps the loop going, so rows are passed over until another
        // status comes. A failed Prepare skips the loop and is returned as it is; success shows as
        // 9, not 0.
        auto statement = db.NewStatement();
        orv::Status status = statement->Prepare(sql);
        while (status == orv::status::Ok)
            status = statement->Step();
        // Copied while the statement still exists, because the text is the statement's and the
        // statement goes at the return.
        if (error)
            *error = Text(statement->ErrorText());
        return status;
    }

    orvtest::TempDir dir_;
    std::string path_;
};

TEST_F(SqlDatabase, EmptyPathGivesATemporaryDatabaseWithoutTheModule) {
    COrvLocalDatabase db("", nullptr);
    ASSERT_EQ(db.Open(), 0u);
    EXPECT_NE(db.Connection(), nullptr);
    EXPECT_STREQ(db.GetPath(), "");
    EXPECT_TRUE(db.IsLocal());
    // No library reference, no module.
    EXPECT_EQ(library::ReferenceCount(), 0);
    EXPECT_EQ(Run(db, "CREATE TABLE t(a)"), 9u);
    std::string error;
    // Ordinary tables work on this connection, but the module was not registered, so SQLite cannot
    // find it and compiling fails with 79.
    EXPECT_EQ(Run(db, "CREATE VIRTUAL TABLE v USING orv(x, 10)", &error), 79u);
    EXPECT_NE(error.find("no such module: orv"), std::string::npos) << error;
    db.Close();
    EXPECT_EQ(db.Connection(), nullptr);
}

TEST_F(SqlDatabase, FailedOpens) {
    const std::string missing = dir_.file("missing.db");
    const std::string old = dir_.file("old.db");
    MakeDatabase(old, 0);
    const std::string junk = dir_.file("junk.db");
    // SQLite does not read the file's header until a statement needs it. The open of this file
    // therefore succeeds, and the first statement fails with error 26.
    orvtest::WriteWholeFile(junk, std::string(4096, 'x'));
    // The name alone has 253 characters, and the directory comes on top. The expected text holds
    // no SQLite error number, unlike the one for the missing file.
    const std::string overlong = dir_.path() + "/" + std::string(250, 'n') + ".db";

    struct Case {
        std::string path;
        orv::Status status;
        std::string text;
        // True where SQLite opened the file and a later check failed: the connection then stays
        // until Close, although Open returned a failure.
        bool connectionKept;
    };
    const Case cases[] = {
        {missing, 12,
         "Failed to open database \"" + missing + "\" with error 14: unable to open database file",
         false},
        {old, 209, "Database \"" + old + "\" version mismatch (found 0, expected 2)", true},
        {junk, 30, "Failed to run statement with error 26: file is not a database", true},
        {overlong, 11, "Failed to open database \"" + overlong + "\": path too long", false},
    };
    for (const auto& c : cases) {
        COrvLocalDatabase db(c.path.c_str(), nullptr);
        EXPECT_EQ(db.Open(), c.status) << c.path;
        EXPECT_EQ(Text(db.ErrorText()), c.text);
        EXPECT_EQ(db.Connection() != nullptr, c.connectionKept) << c.path;
        // Ends a connection that a failed Open kept, so the count below must be zero in each case.
        db.Close();
        EXPECT_EQ(library::ReferenceCount(), 0) << c.path;
    }
}

TEST_F(SqlDatabase, OpenTakesTheFullPathAndRegistersTheModule) {
    // The current directory belongs to the whole process, so the change below must not outlast the
    // test.
    orvtest::EnvGuard cwd{};
    std::filesystem::current_path(dir_.path());
    // The relative path goes through `sub`, which is created only before Open. After Open the path
    // is absolute, with the detour through `sub` gone.
    COrvLocalDatabase db("./sub/../suite.db", nullptr);
    std::filesystem::create_directory(dir_.file("sub"));
    ASSERT_EQ(db.Open(), 0u) << Text(db.ErrorText());
    EXPECT_STREQ(db.GetPath(), path_.c_str());
    EXPECT_EQ(db.ErrorText(), nullptr);
    EXPECT_EQ(library::ReferenceCount(), 1);

    std::string error;
    // The module answers: its record file is looked for beside the database.
    EXPECT_EQ(Run(db, "CREATE VIRTUAL TABLE v USING orv(sales.dat, 10, ID CHAR(4))", &error), 12u);
    EXPECT_NE(error.find("v: ORV error 12 opening " + dir_.file("sales.dat")), std::string::npos)
        << error;

    // A second Open closes the first connection and takes a new reference.
    ASSERT_EQ(db.Open(), 0u);
    // Still 1 and not 2, because the reference of the first connection was given back.
    EXPECT_EQ(library::ReferenceCount(), 1);
    db.Close();
}

// Records whether SQLite was still up when the module's destructor ran.
bool g_pendingAfterDestroy = false;
void WatchingDestroy(void* data) {
    // The real destructor runs first, since it drops the reference; only after it can the flag
    // tell whether the shutdown was put off.
    orv::OrvModuleDestroy(data);
    g_pendingAfterDestroy = library::SqliteShutdownPending();
}
// Ignores the destructor it is handed and registers WatchingDestroy, which calls the real one
// itself, so the reference is still dropped once.
int WatchingRegistrar(sqlite3* db, const char* name, const sqlite3_module* module, void* data,
                      void (*)(void*)) {
    return sqlite3_create_module_v2(db, name, module, data, WatchingDestroy);
}

TEST_F(SqlDatabase, ReferenceBalancesOverOpenCloseAndFinalize) {
    orv::SetModuleRegistrarForTests(WatchingRegistrar);
    g_pendingAfterDestroy = false;
    // The counter runs for the whole process, so the test compares with its value at the start and
    // not with a fixed number.
    const unsigned teardowns = library::TeardownCount();
    auto db = std::make_unique<COrvLocalDatabase>(path_.c_str(), nullptr);
    ASSERT_EQ(db->Open(), 0u);
    auto statement = db->NewStatement();
    ASSERT_EQ(statement->Prepare("SELECT 1"), 0u);
    EXPECT_EQ(library::ReferenceCount(), 1);

    // The connection lives on until its last statement is finalized.
    db->Close();
    EXPECT_EQ(library::ReferenceCount(), 1);
    // The statement was the last thing that kept the closed connection alive, so this call frees
    // the connection, runs the module's destructor and drops the reference.
    statement->Finalize();
    EXPECT_EQ(library::ReferenceCount(), 0);
    EXPECT_EQ(library::TeardownCount(), teardowns + 1);
    // The last reference went inside SQLite's free of the connection: SQLite
    // was shut down only after that call had returned.
    EXPECT_TRUE(g_pendingAfterDestroy);
    EXPECT_FALSE(library::SqliteShutdownPending());
}

// Registers for real with SQLite's heap capped, so the registration fails the
// way it does when memory runs out (SQLite then calls the destructor at once).
int StarvedRegistrar(sqlite3* db, const char* name, const sqlite3_module* module, void* data,
                     void (*destroy)(void*)) {
    // A negative argument only reads the limit. It must be read first, because setting the hard
    // limit below also pulls the soft limit down.
    const sqlite3_int64 soft = sqlite3_soft_heap_limit64(-1);
    // One byte leaves no room for an allocation; the call returns the earlier limit, which is put
    // back below.
    const sqlite3_int64 hard = sqlite3_hard_heap_limit64(1);
    const int rc = sqlite3_create_module_v2(db, name, module, data, destroy);
    // The hard limit goes back first: while it is still 1, SQLite would cut the restored soft
    // limit to 1 as well.
    sqlite3_hard_heap_limit64(hard);
    sqlite3_soft_heap_limit64(soft);
    return rc;
}

TEST_F(SqlDatabase, ReferenceBalancesWhenRegistrationFails) {
    orv::SetModuleRegistrarForTests(StarvedRegistrar);
    COrvLocalDatabase db(path_.c_str(), nullptr);
    EXPECT_EQ(db.Open(), 101u);
    EXPECT_EQ(Text(db.ErrorText()), "Failed to register ORV module with error 7: out of memory");
    // The reference is gone already; the connection stays until Close, and
    // SQLite is not shut down under it.
    EXPECT_EQ(library::ReferenceCount(), 0);
    EXPECT_NE(db.Connection(), nullptr);
    // The last reference went while the connection was still open, so the shutdown has to wait for
    // Close.
    EXPECT_TRUE(library::SqliteShutdownPending());
    db.Close();
    EXPECT_FALSE(library::SqliteShutdownPending());
}

// Adds an open connection with the module to the fixture, for tests that are about statements.
class SqlStatement : public SqlDatabase {
protected:
    void SetUp() override {
        // Comes first because it creates the file that the connection opens.
        SqlDatabase::SetUp();
        db_ = std::make_unique<COrvLocalDatabase>(path_.c_str(), nullptr);
        ASSERT_EQ(db_->Open(), 0u) << Text(db_->ErrorText());
    }
    void TearDown() override {
        // The connection must go before the base class checks that no reference is left.
        db_.reset();
        SqlDatabase::TearDown();
    }
    std::unique_ptr<COrvLocalDatabase> db_;
};

TEST_F(SqlStatement, UniqueViolationIsDuplicateKeyWithoutText) {
    ASSERT_EQ(Run(*db_, "CREATE TABLE t(k TEXT PRIMARY KEY, u INT UNIQUE)"), 9u);
    ASSERT_EQ(Run(*db_, "INSERT INTO t VALUES('a', 1)"), 9u);
    // The first insert repeats the primary key, the second the unique column. SQLite has separate
    // extended codes for the two, and both must come back as status 5.
    for (const char* sql : {"INSERT INTO t VALUES('a', 2)", "INSERT INTO t VALUES('b', 1)"}) {
        auto statement = db_->NewStatement();
        ASSERT_EQ(statement->Prepare(sql), 0u);
        EXPECT_EQ(statement->Step(), 5u) << sql;
        EXPECT_EQ(statement->ErrorText(), nullptr) << sql;
    }
}

TEST_F(SqlStatement, OrvStatusComesBackThroughTheErrorText) {
    ASSERT_EQ(Run(*db_, "CREATE TABLE t(a)"), 9u);
    ASSERT_EQ(Run(*db_, "CREATE TABLE u(a)"), 9u);
    // The trigger stands in for a failing module: it raises a text of the form the module uses,
    // and the status 84 is taken from that text rather than from SQLite's code 1811, a constraint
    // raised by a trigger.
    ASSERT_EQ(Run(*db_, "CREATE TRIGGER lock BEFORE INSERT ON t BEGIN "
                        "SELECT RAISE(ABORT, 't: ORV error 84 reading'); END"),
              9u);
    ASSERT_EQ(Run(*db_, "CREATE TRIGGER more BEFORE INSERT ON u BEGIN "
                        "SELECT RAISE(ABORT, 'u: ORV error 401 reading'); END"),
              9u);
    std::string error;
    EXPECT_EQ(Run(*db_, "INSERT INTO t VALUES(1)", &error), 84u);
    EXPECT_EQ(error, "Failed to run statement with error 1811: t: ORV error 84 reading");
    // 401 is not a failure status: the SQLite code decides (a constraint, 209).
    EXPECT_EQ(Run(*db_, "INSERT INTO u VALUES(1)", &error), 209u);
}

TEST_F(SqlStatement, CommentOnlySqlHoldsNoStatement) {
    auto statement = db_->NewStatement();
    // The same statement object is used for each text. Prepare succeeds without a compiled
    // statement, and Step reports the end at once, so a run of such SQL counts as success.
    for (const char* sql : {"-- nothing to do", "  /* none */ ", ""}) {
        EXPECT_EQ(statement->Prepare(sql), 0u) << sql;
        EXPECT_FALSE(statement->IsOpen());
        EXPECT_EQ(statement->ParameterCount(), 0);
        EXPECT_EQ(statement->ColumnCount(), 0);
        EXPECT_EQ(statement->Step(), 9u);
    }
}

TEST_F(SqlStatement, CompileFailureKeepsItsText) {
    auto statement = db_->NewStatement();
    // A failure to compile gives 79 and leaves nothing open, but the text stays readable on the
    // statement.
    EXPECT_EQ(statement->Prepare("SELEKT 1"), 79u);
    EXPECT_EQ(Text(statement->ErrorText()),
              "Failed to compile statement with error 1: near \"SELEKT\": syntax error");
    EXPECT_FALSE(statement->IsOpen());
}

TEST_F(SqlStatement, BindsAndReadsThroughTheFieldCodecs) {
    auto statement = db_->NewStatement();
    // SQL counts parameters from 1, Bind and GetColumn from 0: ?1 is index 0.
    ASSERT_EQ(statement->Prepare("SELECT ?1 || '!', ?2 * 2"), 0u);
    EXPECT_EQ(statement->ParameterCount(), 2);
    EXPECT_EQ(statement->ColumnCount(), 2);
    const orv::OrvTextField text(4);
    const orv::OrvNumField number(3, 0, false);
    // The trailing blanks are padding and are not bound: with them, adding '!' would give five
    // characters, too many for the field of four. The result is "ab!" padded to "ab! ".
    const std::uint8_t name[] = {'a', 'b', ' ', ' '};
    // The digits 021 are bound as 21; doubled they give 42, which the field of three digits stores
    // as 042.
    const std::uint8_t count[] = {'0', '2', '1'};
    ASSERT_EQ(statement->Bind(0, text, name), 0u);
    ASSERT_EQ(statement->Bind(1, number, count), 0u);

    // The second round binds nothing and must give the same values.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(statement->Step(), 0u);
        std::uint8_t shout[4];
        std::uint8_t twice[3];
        ASSERT_EQ(statement->GetColumn(0, text, shout), 0u);
        ASSERT_EQ(statement->GetColumn(1, number, twice), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(shout), 4), "ab! ");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(twice), 3), "042");
        EXPECT_EQ(statement->Step(), 9u);
        // Reset keeps the bindings.
        EXPECT_EQ(statement->Reset(), 0u);
    }
}

TEST_F(SqlStatement, CodecFailuresNameTheParameterOrColumn) {
    auto statement = db_->NewStatement();
    ASSERT_EQ(statement->Prepare("SELECT ?1, ?2, 'too long'"), 0u);
    const orv::OrvNumField number(3, 0, false);
    const std::uint8_t bad[] = {'1', 'x', '2'};
    // The letter makes the digits invalid. The message counts from 1, so index 1 is reported as
    // parameter 2.
    EXPECT_EQ(statement->Bind(1, number, bad), 209u);
    EXPECT_EQ(Text(statement->ErrorText()), "Failed to set parameter 2 with error 209");

    // The failed bind does not spoil the statement: the parameters without a value are NULL and
    // the row still comes.
    ASSERT_EQ(statement->Step(), 0u);
    // 'too long' has eight characters and the field three, so reading it fails instead of cutting
    // the text.
    const orv::OrvTextField narrow(3);
    std::uint8_t buffer[3];
    EXPECT_EQ(statement->GetColumn(2, narrow, buffer), 209u);
    EXPECT_EQ(Text(statement->ErrorText()), "Failed to get column 3 with error 209");
}

// Passed to the handler as its argument. It must outlive the time the handler is set, which the
// test ends by taking the handler out.
struct ProgressProbe {
    COrvLocalDatabase* db;
    int calls = 0;
    bool sawBusy = false;
};

// Runs during the Step, the only moment at which the connection can be seen busy. A result other
// than 0 makes SQLite interrupt the statement.
int StopAtOnce(void* argument) {
    auto* probe = static_cast<ProgressProbe*>(argument);
    ++probe->calls;
    probe->sawBusy = probe->db->IsBusy();
    return 1;
}

TEST_F(SqlStatement, ProgressHandlerRunsInsideTheStepAndInterrupts) {
    ProgressProbe probe{db_.get()};
    db_->SetProgressHandler(StopAtOnce, &probe);
    auto statement = db_->NewStatement();
    // Counting 20000 generated rows gives SQLite enough work to call the handler before the first
    // row is ready.
    ASSERT_EQ(statement->Prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                 "WHERE i < 20000) SELECT count(*) FROM n"),
              0u);
    // An interrupted step is reported as the end, 9, and not as a failure.
    EXPECT_EQ(statement->Step(), 9u);
    EXPECT_GE(probe.calls, 1);
    EXPECT_TRUE(probe.sawBusy);
    EXPECT_FALSE(db_->IsBusy());

    // Without this the second run would be interrupted as well; with it, the same statement
    // reaches its row.
    db_->SetProgressHandler(nullptr, nullptr);
    statement->Reset();
    EXPECT_EQ(statement->Step(), 0u);
}

// The update entry of the module description is set when a connection is opened, and it stays set
// for the process. The first check therefore needs a process in which no earlier open found the
// setting with an upper-case Y.
TEST_F(SqlStatement, InsertsFollowOnlyAnUpperCaseY) {
    orvtest::EnvGuard env{"ORVSQL_UPDATE"};
    // Tables of a connection opened before the setting see it too: there is
    // one module description for the process.
    setenv("ORVSQL_UPDATE", "yes", 1);
    COrvLocalDatabase second(path_.c_str(), nullptr);
    ASSERT_EQ(second.Open(), 0u);
    EXPECT_EQ(orv::OrvModule().xUpdate, nullptr);
    setenv("ORVSQL_UPDATE", "Yes", 1);
    COrvLocalDatabase third(path_.c_str(), nullptr);
    ASSERT_EQ(third.Open(), 0u);
    EXPECT_NE(orv::OrvModule().xUpdate, nullptr);
    // Never switched off again.
    unsetenv("ORVSQL_UPDATE");
    ASSERT_EQ(second.Open(), 0u);
    EXPECT_NE(orv::OrvModule().xUpdate, nullptr);
}

TEST_F(SqlDatabase, ConfinedConnectionsRefuseOtherFiles) {
    // The file exists with a good version, so a failed ATTACH can only come from the refusal.
    const std::string other = dir_.file("other.db");
    const std::string copy = dir_.file("copy.db");
    MakeDatabase(other, 2);
    const std::string attach = "ATTACH '" + other + "' AS other";
    const std::string vacuumInto = "VACUUM INTO '" + copy + "'";
    {
        COrvLocalDatabase confined(path_.c_str(), nullptr);
        confined.SetConfined(true);
        ASSERT_EQ(confined.Open(), 0u);
        std::string error;
        EXPECT_NE(Run(confined, attach.c_str(), &error), 9u);
        EXPECT_NE(error.find("not authorized"), std::string::npos) << error;
        // The file name is not known when the SQL is compiled, so the refusal cannot depend on
        // reading it.
        EXPECT_NE(Run(confined, "ATTACH ? AS other"), 9u);
        EXPECT_NE(Run(confined, vacuumInto.c_str(), &error), 9u);
        // The wording differs from that of ATTACH because VACUUM INTO attaches its target
        // internally, while it runs.
        EXPECT_NE(error.find("authorization denied"), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(copy));
        EXPECT_NE(Run(confined, "DETACH temp"), 9u);
        // A private temporary database harms nothing; plain VACUUM needs one.
        EXPECT_EQ(Run(confined, "VACUUM"), 9u);
        EXPECT_EQ(Run(confined, "ATTACH '' AS scratch"), 9u);
        EXPECT_EQ(Run(confined, "CREATE TABLE t(a)"), 9u);
    }
    {
        // The same statements succeed without the confinement, which shows that the refusals above
        // come from it and not from the files.
        COrvLocalDatabase local(path_.c_str(), nullptr);
        ASSERT_EQ(local.Open(), 0u);
        EXPECT_EQ(Run(local, attach.c_str()), 9u);
        EXPECT_EQ(Run(local, "DETACH other"), 9u);
        EXPECT_EQ(Run(local, vacuumInto.c_str()), 9u);
        EXPECT_TRUE(std::filesystem::exists(copy));
    }
}

TEST_F(SqlDatabase, ConfinedConnectionsRefuseProcessWideReach) {
    struct Case {
        const char* sql;
        const char* refusal;
    };
    const Case cases[] = {
        // The blob would be taken as the address of a tokenizer module.
        {"SELECT fts3_tokenizer('simple', ?)", "not authorized to use function: fts3_tokenizer"},
        {"SELECT fts3_tokenizer('simple')", "not authorized to use function: fts3_tokenizer"},
        {"SELECT FTS3_Tokenizer('simple')", "not authorized to use function: FTS3_Tokenizer"},
        {"PRAGMA temp_store_directory = '/tmp'", "not authorized"},
        {"PRAGMA temp_store_directory", "not authorized"},
        {"PRAGMA main.Temp_Store_Directory = ''", "not authorized"},
        {"PRAGMA data_store_directory = '/tmp'", "not authorized"},
    };
    COrvLocalDatabase confined(path_.c_str(), nullptr);
    confined.SetConfined(true);
    ASSERT_EQ(confined.Open(), 0u);
    COrvLocalDatabase local(path_.c_str(), nullptr);
    ASSERT_EQ(local.Open(), 0u);
    for (const Case& c : cases) {
        auto statement = confined.NewStatement();
        EXPECT_NE(statement->Prepare(c.sql), 0u) << c.sql;
        EXPECT_NE(Text(statement->ErrorText()).find(c.refusal), std::string::npos)
            << c.sql << ": " << Text(statement->ErrorText());
    }
    // Nothing of it is refused without the confinement, and the confinement
    // leaves other functions and pragmas alone.
    EXPECT_EQ(local.NewStatement()->Prepare("SELECT fts3_tokenizer('simple')"), 0u);
    EXPECT_EQ(local.NewStatement()->Prepare("PRAGMA temp_store_directory"), 0u);
    EXPECT_EQ(Run(confined, "SELECT upper('x'), length(zeroblob(4))"), 9u);
    EXPECT_EQ(Run(confined, "PRAGMA user_version"), 9u);
    EXPECT_EQ(sqlite3_temp_directory, nullptr);
}

TEST_F(SqlDatabase, RefusingLinksFailsAPathThroughALink) {
    const std::string real = dir_.file("real");
    std::filesystem::create_directory(real);
    MakeDatabase(real + "/suite.db", 2);
    std::filesystem::create_directory_symlink(real, dir_.file("link"));
    std::filesystem::create_symlink(path_, dir_.file("alias.db"));
    // The link is a directory on the way in the first path and the database file itself in the
    // second.
    for (const std::string& linked : {dir_.file("link/suite.db"), dir_.file("alias.db")}) {
        COrvLocalDatabase refusing(linked.c_str(), nullptr);
        refusing.SetRefuseLinks(true);
        EXPECT_EQ(refusing.Open(), orv::status::FileNotFound) << linked;
        // 1550 is SQLite's "cannot open" code 14 with the extension for a symbolic link: 14 + 6 *
        // 256.
        EXPECT_NE(Text(refusing.ErrorText()).find("with error 1550"), std::string::npos)
            << Text(refusing.ErrorText());
        EXPECT_EQ(refusing.Connection(), nullptr);
        // The same path opens without the setting, so the links themselves lead to a good
        // database.
        COrvLocalDatabase following(linked.c_str(), nullptr);
        EXPECT_EQ(following.Open(), 0u) << linked;
    }
    // The real path opens with the setting on; for that, the temporary directory's own path must
    // hold no link either.
    COrvLocalDatabase direct((real + "/suite.db").c_str(), nullptr);
    direct.SetRefuseLinks(true);
    EXPECT_EQ(direct.Open(), 0u);
}

} // namespace
