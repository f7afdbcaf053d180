// The remote SQL database and statement against a stand-in server on
// 127.0.0.1: the exact bytes of every request, in order, and what the
// classes make of the server's answers.
#include "QZSetup/remote_database.h"
#include "QZSetup/remote_statement.h"
#include "QZSetup/remote_statement_table.h"

#include "support/column_text.h"
#include "support/sql_script.h"
#include "support/sql_server.h"

#include "orv/client/clientmgr.h"
#include "orv/field/orv_field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qzsetup::COrvRemoteDatabase;
using qzsetup::COrvRemoteStatement;
using qztest::Bytes;
using qztest::ColumnText;
using qztest::Failure;
using qztest::Reply;
using qztest::Wire;
namespace op = qztest::op;

// Travels to the server only as text; no file of this name is opened.
const std::string kPath = "D:\\orvdata\\co1\\suite.db";
const std::string kSql = "SELECT a, b FROM t WHERE x=? AND y=?;";

// Fields take raw bytes without a length, so the text passed here must have at least as many
// characters as the field is wide.
const std::uint8_t* Bytes0(const char* text) {
    return reinterpret_cast<const std::uint8_t*>(text);
}

// Runs the client classes against a scripted server. A test queues the answers for a kind of
// request before the call that sends it, then compares the requests the server recorded.
class RemoteSql : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<qztest::SqlServer>(script.Answer());
        database = std::make_unique<COrvRemoteDatabase>(server->Name(kPath));
    }
    void TearDown() override {
        // The statement goes before its database, and both before the connections are cleared, so
        // that their close requests can still be sent. The client manager is shared by the whole
        // process; clearing it keeps a connection from reaching into the next test.
        statement.reset();
        database.reset();
        orv::ClientManager().Clear();
    }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void Open() { ASSERT_EQ(database->Open(), 0u) << database->ErrorText(); }
    // Opens and prepares kSql, which the server gives `parameters` and `columns`.
    void Prepare(std::uint16_t parameters, std::uint16_t columns) {
        Open();
        // The reply holds a 32-bit status, then the parameter count and the column count in 16
        // bits each.
        script.Queue(op::kStmtOpen, {Wire().U32(0).U16(parameters).U16(columns)});
        statement = database->NewStatement();
        ASSERT_EQ(statement->Prepare(kSql.c_str()), 0u) << statement->ErrorText();
    }
    // The requests received so far, after the DbOpen and the StmtOpen.
    std::vector<Bytes> RequestsAfterPrepare() const {
        std::vector<Bytes> all = server->Requests();
        // With fewer than two requests, begin() + 2 would lie past the end, so the answer is an
        // empty list.
        return all.size() < 2 ? std::vector<Bytes>{} : std::vector<Bytes>(all.begin() + 2, all.end());
    }

    // The builders below give the expected bytes of each request: a 16-bit operation code, then
    // the database handle, the statement index or both. The handle is 0 throughout.
    static Bytes DbOpen() { return Wire().U16(18).U16(0).S(kPath); }
    static Bytes DbClose() { return Wire().U16(19).U16(0); }
    static Bytes StmtOpen(std::uint16_t index, const std::string& sql = kSql) {
        return Wire().U16(21).U16(0).U16(index).S(sql);
    }
    static Bytes StmtClose(std::uint16_t index) { return Wire().U16(22).U16(index); }
    // Returns the unfinished Wire and not Bytes, so a test can append the bindings and the markers
    // that follow.
    static Wire StmtRun(std::uint16_t index) { return Wire().U16(23).U16(index); }

    // Declared before the server, so it is destroyed after the server that takes its answers from
    // it.
    qztest::SqlScript script;
    std::unique_ptr<qztest::SqlServer> server;
    std::unique_ptr<COrvRemoteDatabase> database;
    std::unique_ptr<orv::COrvStatement> statement;
};

// Bind and Reset send nothing themselves. They add items to a pending StmtRun request, which goes
// out whole with the first Step.
TEST_F(RemoteSql, RequestsCarryTheirItemsInOrder) {
    Prepare(2, 1);
    EXPECT_EQ(statement->ParameterCount(), 2);
    EXPECT_EQ(statement->ColumnCount(), 1);
    // The fields turn their bytes into wire values: trailing blanks are dropped ("ab  " becomes
    // "ab"), "007" becomes the integer 7, and "0125" with two decimals becomes 1.25.
    const orv::OrvTextField text(4);
    const orv::OrvNumField integer(3, 0, false);
    const orv::OrvNumField decimal(4, 2, false);
    EXPECT_EQ(statement->Bind(0, text, Bytes0("ab  ")), 0u);
    EXPECT_EQ(statement->Bind(1, integer, Bytes0("007")), 0u);
    EXPECT_EQ(statement->Reset(), 0u);
    EXPECT_EQ(statement->Bind(0, text, Bytes0("cd  ")), 0u);
    EXPECT_EQ(statement->Bind(1, decimal, Bytes0("0125")), 0u);
    // Queued just before Step, since no run request leaves the client earlier.
    script.Queue(op::kStmtRun, {Reply(0, Wire().Text("row"))});
    ASSERT_EQ(statement->Step(), 0u);
    EXPECT_EQ(ColumnText(*statement, 0), "row");
    statement->Finalize();
    database->Close();

    // Inside a StmtRun each binding is the parameter index, counted from 0, followed by its value.
    // 0xFFFF in place of an index stands for a reset and 0xFFFE for the run. The earlier bindings
    // stay in the request; the reset does not remove them.
    const std::vector<Bytes> expected = {
        DbOpen(),
        StmtOpen(0),
        StmtRun(0)
            .U16(0).Text("ab").U16(1).Int(7)     // the first bindings
            .U16(0xFFFF)                         // the reset
            .U16(0).Text("cd").U16(1).Real(1.25) // bound again
            .U16(0xFFFE),                        // and run
        StmtClose(0),
        DbClose(),
    };
    EXPECT_EQ(server->Requests(), expected);
    EXPECT_FALSE(statement->IsOpen());
    // Closing also drops the handle on the client's side.
    EXPECT_EQ(database->Handle(), COrvRemoteDatabase::kClosed);
}

TEST_F(RemoteSql, StatementsTakeTheLowestFreeIndex) {
    Open();
    auto first = database->NewStatement();
    auto second = database->NewStatement();
    auto third = database->NewStatement();
    ASSERT_EQ(first->Prepare("SELECT 1;"), 0u);
    ASSERT_EQ(second->Prepare("SELECT 2;"), 0u);
    // Frees index 0 while index 1 is still in use, so the third statement has to fill the gap and
    // does not get 2.
    first->Finalize();
    ASSERT_EQ(third->Prepare("SELECT 3;"), 0u);
    EXPECT_EQ(static_cast<COrvRemoteStatement&>(*third).Index(), 0);
    EXPECT_EQ(static_cast<COrvRemoteStatement&>(*second).Index(), 1);
    // The table is reached without an object and serves the whole process, so a statement left
    // over elsewhere would change this count and the indexes above.
    EXPECT_EQ(qzsetup::RemoteStatementTable::Size(), 2u);
    // The order of these two resets decides the order of the last two StmtClose requests expected
    // below.
    third.reset();
    second.reset();
    database->Close();

    const std::vector<Bytes> expected = {
        DbOpen(),
        StmtOpen(0, "SELECT 1;"),
        StmtOpen(1, "SELECT 2;"),
        StmtClose(0),
        StmtOpen(0, "SELECT 3;"),
        StmtClose(0),
        StmtClose(1),
        DbClose(),
    };
    EXPECT_EQ(server->Requests(), expected);
}

// A binding that fails halfway must leave nothing in the pending request, since a lone parameter
// index would make the server misread every item after it.
TEST_F(RemoteSql, ARefusedBindIsTakenBack) {
    struct Case {
        const char* what;
        std::unique_ptr<orv::OrvField> field;
        std::string bytes;
    };
    // The two cases fail at different places: the first when the field decodes its digits, the
    // second when the value is put on the wire, where 65535 bytes is the limit.
    Case cases[] = {
        {"digits the codec refuses", std::make_unique<orv::OrvNumField>(3, 0, false), "1x3"},
        {"a text longer than a wire value carries", std::make_unique<orv::OrvTextField>(65536),
         std::string(65536, 't')},
    };
    Open();
    statement = database->NewStatement();
    for (Case& c : cases) {
        script.Queue(op::kStmtOpen, {Wire().U32(0).U16(2).U16(1)});
        // The same statement is prepared again in each round and keeps index 0, as the expected
        // run shows.
        ASSERT_EQ(statement->Prepare(kSql.c_str()), 0u);
        ASSERT_EQ(statement->Bind(0, orv::OrvTextField(2), Bytes0("ok")), 0u);
        EXPECT_EQ(statement->Bind(1, *c.field, Bytes0(c.bytes.c_str())), 209u) << c.what;
        // The message counts parameters from 1, so index 1 is named parameter 2.
        EXPECT_STREQ(statement->ErrorText(), "Failed to set parameter 2 with error 209") << c.what;
        // No answer is queued for this run, and the script then replies 9, the end of the rows.
        ASSERT_EQ(statement->Step(), 9u) << c.what;
        // The run carries the good binding alone.
        EXPECT_EQ(server->Requests().back(), StmtRun(0).U16(0).Text("ok").U16(0xFFFE).bytes())
            << c.what;
    }
}

TEST_F(RemoteSql, RowsArriveInBatchesAndEachStepTakesOne) {
    Prepare(0, 5);
    // Status 401 marks a row with more to follow in the same batch, and 0 the row that ends the
    // batch. The first three steps are served from this one answer.
    script.Queue(op::kStmtRun, {
                                   Reply(401, Wire().Int(42).Real(0.1).Text("a b").Null().Blob("x")),
                                   Reply(401, Wire().Int(-7).Real(1.0).Text("").Null().Blob("")),
                                   Reply(0, Wire().Int(0).Real(1e20).Text("z").Null().Blob("yz")),
                               });
    // The fourth step needs a second request. Its batch brings one row and then 9, which the fifth
    // step reports without asking the server again.
    script.Queue(op::kStmtRun, {Reply(401, Wire().Int(9).Real(2.5).Text("last").Null().Blob("")),
                                Reply(9)});
    const std::vector<std::vector<std::string>> rows = {
        {"42", "0.1", "a b", "<null>", "x"},
        {"-7", "1.0", "", "<null>", ""},
        {"0", "1.0e+20", "z", "<null>", "yz"},
        {"9", "2.5", "last", "<null>", ""},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(statement->Step(), 0u);
        std::vector<std::string> seen;
        for (int i = 0; i < 5; ++i)
            seen.push_back(ColumnText(*statement, i));
        EXPECT_EQ(seen, row);
    }
    EXPECT_EQ(statement->Step(), 9u);
    EXPECT_EQ(statement->Step(), 9u); // the end is kept: no further request
    // A number field takes the received integer and double as numbers.
    std::uint8_t digits[4];
    // The last row can still be read after the end was reached: its 9 fills the four-digit field
    // as "0009".
    EXPECT_EQ(statement->GetColumn(0, orv::OrvNumField(4, 0, false), digits), 0u);
    // The field writes no terminator, so the length has to be given.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digits), 4), "0009");

    const Bytes run = StmtRun(0).U16(0xFFFE);
    // Six steps cost just two requests, and neither carries a binding.
    EXPECT_EQ(RequestsAfterPrepare(), (std::vector<Bytes>{run, run}));
}

TEST_F(RemoteSql, FailuresTakeTheTextTheReplyCarries) {
    struct Case {
        Bytes answer;
        orv::Status status;
        const char* text;
    };
    // A text in the reply wins over the status's own, as the last case shows for status 1. Without
    // a text, or with an empty one, the status supplies it: "Invalid operation" for 1 and "Unknown
    // error" for 79.
    const Case cases[] = {
        {Reply(1), 1, "Invalid operation"},
        {Reply(79), 79, "Unknown error"},
        {Failure(79, ""), 79, "Unknown error"},
        {Failure(3, "Database not open {StmtOpen:0:1}"), 3, "Database not open {StmtOpen:0:1}"},
        {Failure(1, "Failed to compile statement with error 1: near \"SELEC\": syntax error"), 1,
         "Failed to compile statement with error 1: near \"SELEC\": syntax error"},
    };
    Open();
    statement = database->NewStatement();
    for (const Case& c : cases) {
        script.Queue(op::kStmtOpen, {c.answer});
        // Each round prepares on the statement that has just failed, without finalising it in
        // between.
        EXPECT_EQ(statement->Prepare("SELEC 1;"), c.status) << c.text;
        EXPECT_STREQ(statement->ErrorText(), c.text);
        // A failed Prepare keeps its index until it is finalised.
        EXPECT_TRUE(statement->IsOpen());
    }

    // A failure that ends a batch comes after the rows before it.
    script.Queue(op::kStmtOpen, {Wire().U32(0).U16(0).U16(1)});
    ASSERT_EQ(statement->Prepare(kSql.c_str()), 0u);
    script.Queue(op::kStmtRun,
                 {Reply(401, Wire().Text("first")),
                  Failure(84, "Failed to run statement with error 6: t: ORV error 84 reading")});
    // The failure has already arrived with the row, but it must not hide that row: it is reported
    // by the step after it.
    ASSERT_EQ(statement->Step(), 0u);
    EXPECT_EQ(ColumnText(*statement, 0), "first");
    EXPECT_EQ(statement->Step(), 84u);
    EXPECT_STREQ(statement->ErrorText(),
                 "Failed to run statement with error 6: t: ORV error 84 reading");
    // The failure is kept. A new request would find no queued answer and give 9 instead of 84.
    EXPECT_EQ(statement->Step(), 84u);
}

TEST_F(RemoteSql, AColumnOutsideTheRowAnswers1) {
    Prepare(0, 1);
    script.Queue(op::kStmtRun, {Reply(0, Wire().Text("123"))});
    ASSERT_EQ(statement->Step(), 0u);
    std::uint8_t buffer[8];
    // The row has one column, so only index 0 is valid. The message counts from 1: index 1 is
    // named column 2, -1 column 0 and 1000 column 1001.
    for (const int index : {1, -1, 1000}) {
        EXPECT_EQ(statement->GetColumn(index, orv::OrvTextField(8), buffer), 1u);
        EXPECT_EQ(statement->ErrorText(),
                  "Failed to get column " + std::to_string(index + 1) + " with error 1");
    }
    // A column the field refuses (three digits for two) names the field's status.
    EXPECT_EQ(statement->GetColumn(0, orv::OrvNumField(2, 0, false), buffer), 209u);
    EXPECT_STREQ(statement->ErrorText(), "Failed to get column 1 with error 209");
}

// Each text of 40000 bytes fits a wire value, so both binds succeed; only together are they too
// long, which shows when Step comes to send them.
TEST_F(RemoteSql, AStmtRunTooLongForOneFrameSendsNothing) {
    Prepare(2, 1);
    const std::string big(40000, 'b');
    const orv::OrvTextField wide(40000);
    ASSERT_EQ(statement->Bind(0, wide, Bytes0(big.c_str())), 0u);
    ASSERT_EQ(statement->Bind(1, wide, Bytes0(big.c_str())), 0u);
    EXPECT_EQ(statement->Step(), 22u);
    EXPECT_NE(std::strstr(statement->ErrorText(), "longer than one message can carry"), nullptr)
        << statement->ErrorText();
    // The refusal lasts: a second step answers the same and still sends nothing.
    EXPECT_EQ(statement->Step(), 22u);
    // After a reset the statement runs again with what is bound then.
    statement->Reset();
    ASSERT_EQ(statement->Bind(0, orv::OrvTextField(1), Bytes0("s")), 0u);
    EXPECT_EQ(statement->Step(), 9u);
    // A single request in the list proves that neither refused step sent anything.
    EXPECT_EQ(RequestsAfterPrepare(),
              (std::vector<Bytes>{StmtRun(0).U16(0xFFFF).U16(0).Text("s").U16(0xFFFE)}));
}

// Replies that break their layout: a short StmtOpen reply closes the
// connection (nothing after it can be trusted); a row's values are read only
// as far as the frame goes, an unknown type reading as NULL.
TEST_F(RemoteSql, MalformedRepliesAreReadNoFurtherThanTheyGo) {
    struct RowCase {
        const char* what;
        Bytes values;
        std::vector<std::string> columns;
    };
    // Type 5 reads as NULL and takes no bytes with it, so the integer after it is still found. The
    // text claims 50 bytes but gets the two that are left, 0x6968 in little-endian order, which is
    // "hi". A column that starts at or runs past the end of the frame is NULL.
    const RowCase rows[] = {
        {"an unknown type", Wire().U16(5).Int(1), {"<null>", "1"}},
        {"a number cut short", Wire().Text("a").U16(3).U32(7), {"a", "<null>"}},
        {"a text longer than the frame", Wire().U16(1).U16(50).U16(0x6968), {"hi", "<null>"}},
        {"a value cut inside its type", Wire().Int(4).Raw({3}), {"4", "<null>"}},
    };
    Open();
    statement = database->NewStatement();
    for (const RowCase& c : rows) {
        // Announces two columns in each case, so the second one is asked for even where the row's
        // bytes do not reach that far.
        script.Queue(op::kStmtOpen, {Wire().U32(0).U16(0).U16(2)});
        ASSERT_EQ(statement->Prepare(kSql.c_str()), 0u) << c.what;
        script.Queue(op::kStmtRun, {Reply(0, c.values)});
        ASSERT_EQ(statement->Step(), 0u) << c.what;
        EXPECT_EQ(ColumnText(*statement, 0), c.columns[0]) << c.what;
        EXPECT_EQ(ColumnText(*statement, 1), c.columns[1]) << c.what;
    }

    // The first reply stops after the status, the second after the parameter count, so the column
    // count is absent from both.
    for (const Bytes& reply : {Reply(0), Reply(0, Wire().U16(1))}) {
        // Opened again in each round, because the short reply of the round before closed the
        // connection.
        ASSERT_EQ(database->Open(), 0u);
        script.Queue(op::kStmtOpen, {reply});
        EXPECT_EQ(statement->Prepare(kSql.c_str()), 99u);
        EXPECT_STREQ(statement->ErrorText(), "Unknown error");
        // The statement keeps the failure of its Prepare, so Step reports 99 as well.
        EXPECT_EQ(statement->Step(), 99u);
    }
}

// The client always opens under handle 0, and a server keeps the slot of an
// open that failed after it took the slot: Close gives it back then, and only
// then, so the next open on the connection finds it free and no other
// database's slot is closed.
TEST_F(RemoteSql, CloseGivesBackTheSlotOfAFailedOpen) {
    struct Case {
        Bytes answer;
        orv::Status status;
        bool closed;
    };
    // The status alone does not decide. With 11, the text "Invalid database path" means the slot
    // was not taken, while "Failed to open database" means it was. With 3 the slot belongs to a
    // database already open, and a DbClose would close that one.
    const Case cases[] = {
        {Failure(209, "Database \"D:\\x.db\" version mismatch (found 0, expected 2)"), 209, true},
        {Failure(12, "Failed to open database \"D:\\x.db\" with error 14: unable to open"), 12,
         true},
        {Failure(11, "Failed to open database \"D:\\x.db\": path too long"), 11, true},
        {Reply(1), 1, true},
        {Failure(3, "Database already open"), 3, false},
        {Failure(11, "Invalid database path"), 11, false},
        {Failure(101, "Out of memory"), 101, false},
        {Reply(205), 205, false},
    };
    for (const Case& c : cases) {
        // The server records requests across all cases, so this count marks where the current one
        // begins.
        const std::size_t before = server->Requests().size();
        script.Queue(op::kDbOpen, {c.answer});
        EXPECT_EQ(database->Open(), c.status);
        // Called after every failed open alike; whether a DbClose goes out is decided inside from
        // the failure.
        database->Close();
        std::vector<Bytes> expected = {DbOpen()};
        if (c.closed)
            expected.push_back(DbClose());
        const std::vector<Bytes> all = server->Requests();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + before, all.end()), expected)
            << database->ErrorText();
    }
    // The text of the last failure stays with the database.
    EXPECT_STREQ(database->ErrorText(), "Unknown error");
    // After all those failures the same object still opens normally, again under handle 0.
    Open();
    EXPECT_EQ(database->Handle(), 0);
}

// Without a connection each call answers 99 instead of waiting or throwing, and Step does not
// mistake the lost statement for one without rows, which would give 9.
TEST_F(RemoteSql, WithoutItsServerADatabaseAnswers99) {
    server->Stop();
    EXPECT_EQ(database->Open(), 99u);
    // A statement can be created even though the open failed; the failure shows when it is
    // prepared.
    auto lost = database->NewStatement();
    EXPECT_EQ(lost->Prepare("SELECT 1;"), 99u);
    EXPECT_STREQ(lost->ErrorText(), "Unknown error");
    EXPECT_EQ(lost->Step(), 99u);
}

} // namespace
