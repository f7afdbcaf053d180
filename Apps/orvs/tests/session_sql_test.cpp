// The session's SQL requests, driven with byte-exact frames through the
// in-memory session on real SQLite databases: opening, preparing, row batches,
// binding, the failures and their texts, the dumps of the handle tables, and
// what a session closes when it ends.
#include "support/log_file.h"
#include "support/record_wire.h"
#include "support/session_harness.h"
#include "support/sql_wire.h"
#include "support/suite_database.h"

#include "server_state.h"

#include "orv/file/xfilemgr.h"
#include "orv/handle/ihandle.h"
#include "orv/library/orv_library.h"
#include "orv/tests/support/definition_builder.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace orvstest;

// Twenty rows leave the doubling batches unfinished: 1 + 2 + 4 + 8 is 15, so the fifth batch runs
// out of rows after five. The expected batch lists below depend on this number.
constexpr int kRows = 20;
// A bare status is four bytes, low byte first, with no text behind it. Status 0 acknowledges a
// request; status 9 says that a statement has run to its end.
const Bytes kStatus0{0, 0, 0, 0};
const Bytes kStatus9{9, 0, 0, 0};

// A request that cannot be parsed carries a text. A bad item inside a well-formed run request
// answers the bare status 1 instead.
Bytes Malformed() {
    return Failure(1, "Malformed request");
}

// Two digits keep each name of the suite's rows at six bytes, which the byte counts of the cap
// test rely on.
std::string Name(int id) {
    char text[16];
    std::snprintf(text, sizeof text, "row-%02d", id);
    return text;
}

// Each test gets its own folder and database file. The sessions are locals of the test bodies, so
// they have ended before TearDown runs and before the folder object is destroyed.
class SessionSql : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() + "/suite.db";
        std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE);";
        for (int id = 1; id <= kRows; ++id)
            sql += "INSERT INTO t VALUES(" + std::to_string(id) + ", '" + Name(id) + "');";
        MakeSuiteDatabase(path_, sql);
    }
    // Both settings belong to the process, not to a session, and would leak into the next test.
    // The resolver one test installs also refers to its fixture, so it has to go before the
    // fixture does.
    void TearDown() override {
        orvs::SetSqlReadAheadCap(orvs::kDefaultReadAheadBytes);
        orvs::SetPathResolver(nullptr);
    }

    // A session after Hello with the database open as handle `database`.
    void Open(MemorySession& s, std::uint16_t database = 0) {
        // A lowest version of zero is taken to mean that no Hello has happened yet. This lets a
        // test call Open again on the same session for a second database handle without repeating
        // the handshake.
        if (s.ClientLowestVersion() == 0) {
            ASSERT_TRUE(s.Handshake());
        }
        ASSERT_EQ(s.Exchange(DbOpenRequest(database, path_)), std::vector<Bytes>{kStatus0});
    }
    // Prepares `sql` as `statement` on database 0; the reply frames.
    static std::vector<Bytes> Prepare(MemorySession& s, std::uint16_t statement,
                                      const std::string& sql, std::uint16_t database = 0) {
        return s.Exchange(StmtOpenRequest(database, statement, sql));
    }
    static std::vector<Bytes> Run(MemorySession& s, std::uint16_t statement,
                                  const Bytes& items = RunItem()) {
        return s.Exchange(StmtRunRequest(statement, items));
    }
    // The ids (first column) of the row frames of an answer.
    static std::vector<std::int64_t> Ids(const std::vector<Bytes>& frames) {
        std::vector<std::int64_t> ids;
        for (const Bytes& frame : frames) {
            const RowFrame row = ParseRowFrame(frame);
            // Status 401 marks a row with another frame behind it, status 0 the last row of a
            // batch. The closing 9 and failure frames carry no id and are passed over.
            if ((row.status == 0 || row.status == 401) && !row.values.empty())
                ids.push_back(row.values[0].integer);
        }
        return ids;
    }

    TempFolder dir_;
    std::string path_;
};

// The cases share one session and take the handles 0 to 4 in order. The checks after the loop rely
// on that: handle 2 is the comment and handle 3 the first statement that fails to compile.
TEST_F(SessionSql, StmtOpenAnswersItsCountsOrTheCompileError) {
    struct Case {
        const char* sql;
        Bytes reply;
    };
    // The reply gives the number of parameters, then of columns. The first query has ?1 and ?2 and
    // selects three expressions, hence (2, 3); an INSERT has no columns.
    const Case cases[] = {
        {"SELECT id, name, ?1 FROM t WHERE id > ?2", StmtOpenReply(2, 3)},
        {"INSERT INTO t(name) VALUES(?)", StmtOpenReply(1, 0)},
        {"-- nothing but a comment", StmtOpenReply(0, 0)},
        {"SELEKT 1",
         Failure(79, "Failed to compile statement with error 1: near \"SELEKT\": syntax error")},
        {"SELECT * FROM missing",
         Failure(79, "Failed to compile statement with error 1: no such table: missing")},
    };
    MemorySession s;
    Open(s);
    std::uint16_t handle = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Prepare(s, handle, c.sql), std::vector<Bytes>{c.reply}) << c.sql;
        ++handle;
    }
    // A statement that failed to compile keeps its slot until StmtClose.
    EXPECT_EQ(Prepare(s, 3, "SELECT 1"), std::vector<Bytes>{Failure(3, "Statement already open")});
    EXPECT_EQ(s.Exchange(StmtCloseRequest(3)), std::vector<Bytes>{kStatus0});
    EXPECT_EQ(Prepare(s, 3, "SELECT 1"), std::vector<Bytes>{StmtOpenReply(0, 1)});
    // A statement of nothing has no rows.
    EXPECT_EQ(Run(s, 2), std::vector<Bytes>{kStatus9});
}

// The client asks once per batch and the server decides how many rows to send, so the test drives
// the same statement with identical run requests and watches the answers grow.
TEST_F(SessionSql, BatchesDoubleFromOneRowAndEndWith9) {
    MemorySession s;
    Open(s);
    ASSERT_EQ(Prepare(s, 0, "SELECT id, name FROM t ORDER BY id"),
              std::vector<Bytes>{StmtOpenReply(0, 2)});
    // A batch that fills up ends with 0, since the server has not yet seen whether more rows
    // follow. The fifth could hold 16 rows but finds five, so these all carry 401 and a 9 closes
    // the answer.
    const std::vector<std::vector<std::uint32_t>> expected = {
        {0},
        {401, 0},
        {401, 401, 401, 0},
        {401, 401, 401, 401, 401, 401, 401, 0},
        {401, 401, 401, 401, 401, 9},
    };
    std::vector<std::int64_t> ids;
    for (const auto& statuses : expected) {
        const auto frames = Run(s, 0);
        EXPECT_EQ(Statuses(frames), statuses);
        for (const Bytes& frame : frames) {
            bool ok = false;
            const RowFrame row = ParseRowFrame(frame, &ok);
            EXPECT_TRUE(ok);
            // The closing 9 has no values, so the row checks would fail on it.
            if (row.status != 9) {
                ASSERT_EQ(row.values.size(), 2u);
                // The name is worked out again from the id in the same frame, which catches
                // columns mixed up between two rows of a batch.
                EXPECT_EQ(row.values[1], SqlWire::Text(Name(static_cast<int>(row.values[0].integer))));
            }
        }
        const auto batch = Ids(frames);
        ids.insert(ids.end(), batch.begin(), batch.end());
    }
    // Comparing the joined ids with 1 to 20 shows that no row is lost, repeated or out of order
    // where one batch ends and the next begins.
    std::vector<std::int64_t> all;
    for (int id = 1; id <= kRows; ++id)
        all.push_back(id);
    EXPECT_EQ(ids, all);

    // A reset starts the batches at one row again.
    EXPECT_EQ(Run(s, 0, ResetItem()), std::vector<Bytes>{kStatus0});
    EXPECT_EQ(Ids(Run(s, 0)), std::vector<std::int64_t>{1});
    EXPECT_EQ(Ids(Run(s, 0)), (std::vector<std::int64_t>{2, 3}));
    // So does a new prepare on the same handle's statement (after its close).
    EXPECT_EQ(s.Exchange(StmtCloseRequest(0)), std::vector<Bytes>{kStatus0});
    // The descending order makes the first id 20, so the answer cannot come from the closed
    // statement that used this handle before.
    ASSERT_EQ(Prepare(s, 0, "SELECT id FROM t ORDER BY id DESC"),
              std::vector<Bytes>{StmtOpenReply(0, 1)});
    EXPECT_EQ(Ids(Run(s, 0)), std::vector<std::int64_t>{20});
}

// The cap is compared with the size of the encoded rows, so the same query is cut into different
// batches for each cap.
TEST_F(SessionSql, TheByteCapBoundsTheBatches) {
    struct Case {
        std::uint32_t cap;
        std::vector<std::size_t> rowsPerRun;
    };
    // Each row frame is 24 bytes (status, an integer, a six-byte text). A
    // batch grows while the bytes counted for it stay below the cap; the row
    // that ends a batch counts towards the next one; a batch whose bytes reach
    // the cap ends early.
    const Case cases[] = {
        {0, {1, 1, 1, 1}},     // read-ahead off: one row per run
        {60, {1, 2, 3, 3, 3}}, // the third batch reaches the cap after three rows
        {1000, {1, 2, 4, 8, 5}},
    };
    for (const Case& c : cases) {
        // The cap applies to the process, and each case opens a new session so that its batches
        // start at one row again. TearDown puts the default back.
        orvs::SetSqlReadAheadCap(c.cap);
        MemorySession s;
        Open(s);
        ASSERT_EQ(Prepare(s, 0, "SELECT id, name FROM t ORDER BY id"),
                  std::vector<Bytes>{StmtOpenReply(0, 2)});
        // Just the row count of each run is compared. With a cap of 60, two frames make 48 bytes
        // and three make 72, so a batch stops at three rows where it would otherwise have grown to
        // four.
        for (std::size_t i = 0; i < c.rowsPerRun.size(); ++i) {
            const auto frames = Run(s, 0);
            EXPECT_EQ(Ids(frames).size(), c.rowsPerRun[i]) << "cap " << c.cap << " run " << i;
            if (!frames.empty()) {
                EXPECT_EQ(ParseRowFrame(frames.front()).values.size(), 2u);
            }
        }
    }
}

TEST_F(SessionSql, ValuesTravelWithTheirTypesAndBindingsStayOverAReset) {
    // The list holds the edges of each type: the smallest integer, a text with multi-byte
    // characters, a blob with a zero byte inside (hence the explicit length 3), and an empty text
    // and an empty blob, which must not turn into NULL or into each other. The text literal is
    // split because the hex escape would otherwise take in the letter e.
    const std::vector<SqlWire> values = {
        SqlWire::Int(INT64_MIN),
        SqlWire::Real(-1.5e300),
        SqlWire::Text("Gr\xc3\xbc\xc3\x9f" "e"),
        SqlWire::Blob(std::string("a\0b", 3)),
        SqlWire::Null(),
        SqlWire::Text(""),
        SqlWire::Blob(""),
    };
    MemorySession s;
    Open(s);
    // The eighth column reports the type SQLite sees for ?5, so a NULL is checked on the server
    // side as well as in the returned value.
    ASSERT_EQ(Prepare(s, 0, "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, typeof(?5)"),
              std::vector<Bytes>{StmtOpenReply(7, 8)});
    Bytes items;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Bind items count parameters from zero: index 0 sets ?1 and index 6 sets ?7.
        const Bytes item = BindItem(static_cast<std::uint16_t>(i), values[i]);
        items.insert(items.end(), item.begin(), item.end());
    }
    // These two bytes are the run item 0xFFFE, low byte first. Items are carried out in order, so
    // it has to follow the binds it depends on.
    items.insert(items.end(), {0xFE, 0xFF});
    std::vector<SqlWire> expected = values;
    expected.push_back(SqlWire::Text("null"));

    auto frames = Run(s, 0, items);
    ASSERT_EQ(frames.size(), 1u);
    bool ok = false;
    RowFrame row = ParseRowFrame(frames[0], &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(row.status, 0u);
    EXPECT_EQ(row.values, expected);
    // The first batch holds one row and ends with 0, so the client learns that there are no more
    // rows from this second run.
    EXPECT_EQ(Run(s, 0), std::vector<Bytes>{kStatus9});

    // Reset and run: the same values again.
    Bytes again = ResetItem();
    again.insert(again.end(), {0xFE, 0xFF});
    frames = Run(s, 0, again);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(ParseRowFrame(frames[0]).values, expected);

    // Rebinding one parameter changes only that one.
    Bytes rebind = ResetItem();
    // Index 4 is ?5, the parameter that was NULL until now. The reset in front of it matters
    // because SQLite refuses a bind on a statement that is in the middle of its rows.
    const Bytes bind = BindItem(4, SqlWire::Int(7));
    rebind.insert(rebind.end(), bind.begin(), bind.end());
    rebind.insert(rebind.end(), {0xFE, 0xFF});
    frames = Run(s, 0, rebind);
    ASSERT_FALSE(frames.empty());
    // Two columns change with one bind, since the eighth is typeof(?5). The other six have to come
    // back as they were first bound.
    expected[4] = SqlWire::Int(7);
    expected[7] = SqlWire::Text("integer");
    EXPECT_EQ(ParseRowFrame(frames[0]).values, expected);
}

// The cases run on one statement and leave their bindings behind, so their order counts: the last
// accepted bind is the 4 in front of the bad item, and the run after the loop looks up that id.
TEST_F(SessionSql, RunItemsOtherThanARunAnswerOneStatus) {
    struct Case {
        const char* name;
        Bytes items;
        Bytes reply;
    };
    // The statement has one parameter, so index 0 is valid and index 1 is already out of range. A
    // list of items gets a single status, however many items it holds.
    const Case cases[] = {
        {"bind only", BindItem(0, SqlWire::Int(3)), kStatus0},
        {"reset only", ResetItem(), kStatus0},
        {"bind and reset", ByteWriter().bytes(BindItem(0, SqlWire::Int(3))).u16(0xFFFF), kStatus0},
        {"index beyond the parameters", BindItem(1, SqlWire::Int(3)), Bytes{1, 0, 0, 0}},
        {"unknown code", ByteWriter().u16(0xFFFD), Bytes{1, 0, 0, 0}},
        {"bad item after a bind", ByteWriter().bytes(BindItem(0, SqlWire::Int(4))).u16(0x8000),
         Bytes{1, 0, 0, 0}},
        {"no item", {}, Malformed()},
    };
    MemorySession s;
    Open(s);
    ASSERT_EQ(Prepare(s, 0, "SELECT name FROM t WHERE id = ?"),
              std::vector<Bytes>{StmtOpenReply(1, 1)});
    for (const Case& c : cases)
        EXPECT_EQ(Run(s, 0, c.items), std::vector<Bytes>{c.reply}) << c.name;
    // The binds before the bad item took effect; what follows a run item is ignored.
    auto frames = Run(s, 0, ByteWriter().u16(0xFFFE).u16(0xFFFD));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(ParseRowFrame(frames[0]).values, std::vector<SqlWire>{SqlWire::Text(Name(4))});
    // Without even a handle the request is malformed too.
    EXPECT_EQ(s.Exchange(ByteWriter().u16(23)), std::vector<Bytes>{Malformed()});
}

// One prepared INSERT is used three times to show that a constraint violation does not spoil the
// statement for later runs.
TEST_F(SessionSql, ConstraintViolationsAnswer5AndOtherFailuresTheirText) {
    MemorySession s;
    Open(s);
    ASSERT_EQ(Prepare(s, 0, "INSERT INTO t(name) VALUES(?)"),
              std::vector<Bytes>{StmtOpenReply(1, 0)});
    // The reset comes first so that the bind is accepted after an earlier run, including one that
    // failed. On the first call there is nothing to reset and it has no effect.
    const auto insert = [&](const std::string& name) {
        return Run(s, 0,
                   ByteWriter().u16(0xFFFF).bytes(BindItem(0, SqlWire::Text(name))).u16(0xFFFE));
    };
    EXPECT_EQ(insert("fresh"), std::vector<Bytes>{kStatus9});
    // A duplicate key: 5, with no text (the statement has none).
    EXPECT_EQ(insert(Name(3)), std::vector<Bytes>{Bytes({5, 0, 0, 0})});
    EXPECT_EQ(insert("fresher"), std::vector<Bytes>{kStatus9});

    // The third row overflows (the first two go over to floating point).
    ASSERT_EQ(Prepare(s, 1,
                      "SELECT id, abs(id - 4 - 9223372036854775807) FROM t WHERE id <= 3 ORDER BY id"),
              std::vector<Bytes>{StmtOpenReply(0, 2)});
    // The sum is below the smallest 64-bit integer for ids 1 and 2, so SQLite computes with
    // floating point. For id 3 it is -1 - 9223372036854775807, which just fits, and abs has no
    // positive integer for it.
    EXPECT_EQ(Ids(Run(s, 1)), std::vector<std::int64_t>{1});
    // This batch has room for two rows. Row 2 was read before the failure and is still delivered,
    // with 401 to announce the failure frame behind it.
    const auto frames = Run(s, 1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(ParseRowFrame(frames[0]).status, 401u);
    EXPECT_EQ(frames[1], Failure(79, "Failed to run statement with error 1: integer overflow"));
}

// Each refused request writes the state of both handle tables to the error log under the session's
// id, so the test sends six of them and then takes the log apart.
TEST_F(SessionSql, HandlesNotOpenAnswer3AndDumpTheTables) {
    const std::string log = dir_.path() + "/error.log";
    orvs::ErrorLog().SetFile(log);
    MemorySession s;
    s.SetId("1a2c");
    Open(s);
    ASSERT_EQ(Prepare(s, 0, "SELECT 1"), std::vector<Bytes>{StmtOpenReply(0, 1)});

    struct Case {
        Bytes request;
        Bytes reply;
        const char* dump;
    };
    // The braces hold the request, the handle asked for and the size of the table searched;
    // StmtOpen:4:1 is database handle 4 in a table of one slot. The dumps are later found by
    // position, so a new case shifts the indexes 6, 9 and 15 used below.
    const Case cases[] = {
        {DbOpenRequest(0, path_), Failure(3, "Database already open"), "DbOpen"},
        {DbCloseRequest(5), Failure(3, "Database not open {DbClose:5:1}"), "DbClose"},
        {StmtOpenRequest(4, 1, "SELECT 1"), Failure(3, "Database not open {StmtOpen:4:1}"),
         "StmtOpen(1)"},
        {StmtOpenRequest(0, 0, "SELECT 2"), Failure(3, "Statement already open"), "StmtOpen(2)"},
        {StmtRunRequest(6, RunItem()), Failure(3, "Statement not open {StmtRun:6:1}"), "StmtRun"},
        {StmtCloseRequest(6), Failure(3, "Statement not open {StmtClose:6:1}"), "StmtClose"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.Exchange(c.request), std::vector<Bytes>{c.reply}) << c.dump;
    // An interrupt of a database that is not open is never answered.
    EXPECT_TRUE(s.Exchange(DbInterruptRequest(9)).empty());
    EXPECT_TRUE(s.Exchange(ByteWriter().u16(20)).empty());

    // This is the third line of the last dump. The log is awaited up to this line so that the
    // messages are not counted while some are still on their way to the file.
    const std::string last = "[dumpDbHandles:StmtClose:1a2c] stmt.index=0 handle=";
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::string& m : LogMessages(log))
                if (m.rfind(last, 0) == 0)
                    return true;
            return false;
        },
        20000));
    orvs::ErrorLog().SetFile("");
    std::vector<std::string> dumps;
    for (const std::string& m : LogMessages(log))
        if (m.rfind("[dumpDbHandles:", 0) == 0)
            dumps.push_back(m);
    // Three lines per dump: the counters, the database slot, the statement slot.
    ASSERT_EQ(dumps.size(), 3 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string head = std::string("[dumpDbHandles:") + cases[i].dump + ":1a2c] ";
        EXPECT_EQ(dumps[3 * i].rfind(head + "lastDbOpen=0 ", 0), 0u) << dumps[3 * i];
        EXPECT_EQ(dumps[3 * i + 1].rfind(head + "db.index=0 handle=", 0), 0u) << dumps[3 * i + 1];
        EXPECT_EQ(dumps[3 * i + 2].rfind(head + "stmt.index=0 handle=", 0), 0u);
        // The refused requests must leave the open database and statement alone, so neither slot
        // may show a handle that begins with 0.
        EXPECT_EQ(dumps[3 * i + 1].find("handle=0"), std::string::npos);
        EXPECT_EQ(dumps[3 * i + 2].find("handle=0"), std::string::npos);
    }
    // The counters as the StmtClose dump saw them: the failed StmtOpen of
    // statement 1 still counted, the StmtClose itself not yet.
    EXPECT_EQ(dumps[15], "[dumpDbHandles:StmtClose:1a2c] lastDbOpen=0 lastDbClose=5 "
                         "lastStmtOpen=0 lastStmtClose=65535 db.size=1 stmt.size=1 "
                         "requestedHandle=6");
    EXPECT_EQ(dumps[6], "[dumpDbHandles:StmtOpen(1):1a2c] lastDbOpen=0 lastDbClose=5 "
                        "lastStmtOpen=0 lastStmtClose=65535 db.size=1 stmt.size=1 "
                        "requestedHandle=4");
    // One request later the failed open of statement 1 shows up as lastStmtOpen=1. The StmtOpen of
    // handle 0 that causes this dump then sets the counter back to 0, as the last dump shows.
    EXPECT_EQ(dumps[9].rfind("[dumpDbHandles:StmtOpen(2):1a2c] lastDbOpen=0 lastDbClose=5 "
                             "lastStmtOpen=1 ",
                             0),
              0u)
        << dumps[9];
}

// Refusals fall into two kinds: a bad path or a malformed request leaves the table untouched,
// while a failure to open the file itself takes up the slot.
TEST_F(SessionSql, DbOpenRefusesPathsAndKeepsAFailedSlotUntilDbClose) {
    const std::string old = dir_.path() + "/old.db";
    // The last argument is the schema version written to the file; 0 differs from the 2 the server
    // expects.
    MakeSuiteDatabase(old, "", 0);
    // The resolver lets through paths that begin with the test's folder and returns an empty
    // string for others, which the session answers with failure 11.
    orvs::SetPathResolver([&](const char* path) {
        return std::string(path).rfind(dir_.path(), 0) == 0 ? std::string(path) : std::string();
    });
    MemorySession s;
    ASSERT_TRUE(s.Handshake());
    EXPECT_EQ(s.Exchange(DbOpenRequest(0, "/elsewhere/suite.db")),
              std::vector<Bytes>{Failure(11, "Invalid database path")});
    EXPECT_EQ(s.Exchange(DbOpenRequest(0, "")),
              std::vector<Bytes>{Failure(11, "Invalid database path")});
    EXPECT_EQ(s.Exchange(ByteWriter().u16(18).u16(0)), std::vector<Bytes>{Malformed()});
    // None of the three refused requests may have created a slot, although each named handle 0.
    EXPECT_EQ(s.DatabaseTableSize(), 0u);

    const std::string missing = dir_.path() + "/missing.db";
    EXPECT_EQ(s.Exchange(DbOpenRequest(2, missing)),
              std::vector<Bytes>{Failure(12, "Failed to open database \"" + missing +
                                                 "\" with error 14: unable to open database file")});
    // Handle 2 needs the slots 0 to 2, so the table grows to three even though the open failed.
    EXPECT_EQ(s.DatabaseTableSize(), 3u);
    EXPECT_EQ(s.Exchange(DbOpenRequest(2, path_)),
              std::vector<Bytes>{Failure(3, "Database already open")});
    // The failed slot is taken for a DbOpen but not open for a StmtOpen. DbClose is the way out of
    // this state, and it answers 0 although there is no connection to close.
    EXPECT_EQ(Prepare(s, 0, "SELECT 1", 2),
              std::vector<Bytes>{Failure(3, "Database not open {StmtOpen:2:3}")});
    EXPECT_TRUE(s.Exchange(DbInterruptRequest(2)).empty());
    EXPECT_EQ(s.Exchange(DbCloseRequest(2)), std::vector<Bytes>{kStatus0});
    EXPECT_EQ(s.Exchange(DbOpenRequest(2, path_)), std::vector<Bytes>{kStatus0});
    EXPECT_EQ(Prepare(s, 0, "SELECT 1", 2), std::vector<Bytes>{StmtOpenReply(0, 1)});

    // A file of another schema version opens no connection either.
    EXPECT_EQ(s.Exchange(DbOpenRequest(1, old)),
              std::vector<Bytes>{Failure(209, "Database \"" + old +
                                                  "\" version mismatch (found 0, expected 2)")});
    EXPECT_EQ(Prepare(s, 1, "SELECT 1", 1),
              std::vector<Bytes>{Failure(3, "Database not open {StmtOpen:1:3}")});
}

// Both handles open the same file, giving two separate SQLite connections, so a lock left behind
// by one would be felt by the other.
TEST_F(SessionSql, DbCloseFinalizesTheStatementsOfItsDatabase) {
    MemorySession s;
    Open(s, 0);
    Open(s, 1);
    // Statements 0 and 1 belong to database 0 and statement 2 to database 1. Statement 1 is never
    // run, so closing the database has to reach idle statements as well as running ones.
    ASSERT_EQ(Prepare(s, 0, "SELECT id FROM t ORDER BY id"), std::vector<Bytes>{StmtOpenReply(0, 1)});
    ASSERT_EQ(Prepare(s, 1, "SELECT count(*) FROM t"), std::vector<Bytes>{StmtOpenReply(0, 1)});
    ASSERT_EQ(Prepare(s, 2, "INSERT INTO t(name) VALUES('new')", 1),
              std::vector<Bytes>{StmtOpenReply(0, 0)});
    // Statement 0 is inside its rows and holds the database's read lock.
    EXPECT_EQ(Ids(Run(s, 0)), std::vector<std::int64_t>{1});

    EXPECT_EQ(s.Exchange(DbCloseRequest(0)), std::vector<Bytes>{kStatus0});
    EXPECT_EQ(Run(s, 0), std::vector<Bytes>{Failure(3, "Statement not open {StmtRun:0:3}")});
    // The table still has three slots, as the 3 in the text shows: closing the database empties
    // the slots of its statements but does not shrink the table.
    EXPECT_EQ(s.Exchange(StmtCloseRequest(1)),
              std::vector<Bytes>{Failure(3, "Statement not open {StmtClose:1:3}")});
    // The other database's statement goes on, and can write: no lock is left.
    EXPECT_EQ(Run(s, 2), std::vector<Bytes>{kStatus9});
    EXPECT_EQ(s.Exchange(DbCloseRequest(0)),
              std::vector<Bytes>{Failure(3, "Database not open {DbClose:0:2}")});
}

// The size of a row is known only once it has been read, so an oversized one has to be answered in
// its place while the statement moves past it.
TEST_F(SessionSql, ARowTooLongForAFrameAnswers22AndTheNextRunGoesOn) {
    MakeSuiteDatabase(path_, "CREATE TABLE big(n INTEGER PRIMARY KEY, v);"
                             "INSERT INTO big VALUES(1, randomblob(10));"
                             // 4 + 2 + 2 + 65526: exactly the longest payload
                             "INSERT INTO big VALUES(2, substr(hex(zeroblob(32763)), 1, 65526));"
                             "INSERT INTO big VALUES(3, substr(hex(zeroblob(32764)), 1, 65527));"
                             "INSERT INTO big VALUES(4, hex(zeroblob(35000)));"
                             "INSERT INTO big VALUES(5, zeroblob(65535));"
                             "INSERT INTO big VALUES(6, 'last');");
    MemorySession s;
    Open(s);
    ASSERT_EQ(Prepare(s, 0, "SELECT v FROM big ORDER BY n"), std::vector<Bytes>{StmtOpenReply(0, 1)});
    // The first value is random, so the status is all that can be compared. This run also uses up
    // the batch of one, which puts rows 2 and 3 together in the next.
    EXPECT_EQ(Statuses(Run(s, 0)), std::vector<std::uint32_t>{0});
    // The batch of two: the longest row that fits, then one byte more.
    auto frames = Run(s, 0);
    ASSERT_EQ(frames.size(), 2u);
    // Eight bytes stand before the text: four of status, two of type and two of length. With 65526
    // bytes of text that makes 65534, and the next row is one byte longer.
    EXPECT_EQ(frames[0].size(), 65534u);
    EXPECT_EQ(ParseRowFrame(frames[0]).values.at(0).bytes.size(), 65526u);
    EXPECT_EQ(frames[1], Failure(22, "Row of 65535 bytes does not fit a reply (at most 65534 bytes)"));
    // Row 4 has 70000 hex digits and row 5 a blob of 65535 bytes; eight more bytes each give the
    // sizes in the texts. Each failure ends its run, and the following run starts with the next
    // row instead of trying the same one again.
    EXPECT_EQ(Run(s, 0), std::vector<Bytes>{Failure(
                             22, "Row of 70008 bytes does not fit a reply (at most 65534 bytes)")});
    EXPECT_EQ(Run(s, 0), std::vector<Bytes>{Failure(
                             22, "Row of 65543 bytes does not fit a reply (at most 65534 bytes)")});
    frames = Run(s, 0);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(ParseRowFrame(frames[0]).values, std::vector<SqlWire>{SqlWire::Text("last")});
    EXPECT_EQ(frames.back(), kStatus9);
    EXPECT_EQ(s.Oversized(), 0u);
}

// A session that ends with statements running and "orv" tables connected
// closes the statements, then the databases, then the files: every record
// file and library reference is released.
TEST_F(SessionSql, SessionEndReleasesStatementsDatabasesAndFiles) {
    const std::string people = dir_.path() + "/people.dat";
    {
        orv::Cihandle creator;
        ASSERT_EQ(creator.Create(people, orvtest::Definition(32, 512, 0, {{{1, 8, 0}}})), 0u);
    }
    // The count is taken after the creating handle has left its block, so its own reference is not
    // part of the baseline.
    const int references = orv::library::ReferenceCount();
    {
        MemorySession s;
        Open(s);
        ASSERT_EQ(StatusOf(s.Exchange(OpenRequest(people)).at(0)), 0u);
        // The record length 32 matches the file created above and is filled by the two columns, 8
        // + 24.
        ASSERT_EQ(Prepare(s, 0, "CREATE VIRTUAL TABLE people USING orv(people.dat, 32, ID CHAR(8), "
                                "NAME CHAR(24))"),
                  std::vector<Bytes>{StmtOpenReply(0, 0)});
        ASSERT_EQ(Run(s, 0), std::vector<Bytes>{kStatus9});
        ASSERT_EQ(Prepare(s, 1, "SELECT count(*) FROM people"), std::vector<Bytes>{StmtOpenReply(0, 1)});
        ASSERT_EQ(Prepare(s, 2, "SELECT id FROM t ORDER BY id"), std::vector<Bytes>{StmtOpenReply(0, 1)});
        // Statement 2 is left in the middle of its rows and statement 1 is prepared but not run,
        // so the session ends with both kinds still open.
        EXPECT_EQ(Statuses(Run(s, 2)), std::vector<std::uint32_t>{0});
        // Without these two checks the comparison after the block would also pass if the session
        // had never taken a reference or opened a file.
        EXPECT_GT(orv::library::ReferenceCount(), references);
        EXPECT_GT(orv::Cxfilemgr::Instance().FileCount(), 0u);
    }
    EXPECT_EQ(orv::library::ReferenceCount(), references);
    EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), 0u);
}

} // namespace
