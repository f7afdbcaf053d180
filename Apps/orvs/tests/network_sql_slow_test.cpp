// SQL over real sockets on 127.0.0.1 with the real session threads: long
// statements meet interrupts, clients that go away, requests that may not run
// during them and a server that stops; two clients work on one database and
// its record files at once. These wait for the server's real 200 ms polls.

#include "tcp_client.h"
#include "tcp_server.h"

#include "support/suite_database.h"

#include "orv/file/xfilemgr.h"
#include "orv/sql/sql_wire_value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvsnet;
using Clock = std::chrono::steady_clock;

// Counts a sequence far too long to end within any test, unless stopped.
constexpr const char* kLong = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                              "WHERE x < 1000000000) SELECT count(*) FROM c";
constexpr const char* kInvalidLine =
    ") Runtime error Invalid request processed during long-running operation in SessionThreadProc";

std::int64_t IntegerOf(const Bytes& row) {
    orv::Ccombuffer values;
    values.WriteBytes(row.data(), row.size());
    std::uint16_t type = 0;
    std::uint64_t bits = 0;
    if (!values.ReadU16(type) || type != 3 || !values.ReadU64(bits)) return -1;
    return static_cast<std::int64_t>(bits);
}

class NetworkSql : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = data_.path() + "/suite.db";
        orvstest::MakeSuiteDatabase(path_, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
        server_ = std::make_unique<TestServer>();
    }

    // A client after Hello with the database open as 0 and `sql` prepared as 0.
    void Start(TcpClient& client, const char* sql) {
        ASSERT_TRUE(client.Connected());
        ASSERT_EQ(client.Hello(), 0);
        ASSERT_EQ(client.DbOpen(0, path_), 0);
        ASSERT_EQ(client.StmtOpen(0, 0, sql), 0);
    }
    // Starts the long statement and makes sure it runs: no answer comes.
    void StartLong(TcpClient& client) {
        Start(client, kLong);
        ASSERT_TRUE(client.SendStmtRun(0));
        ASSERT_TRUE(client.Quiet(300));
    }

    TestLogs logs_;
    TempFolder data_;
    std::string path_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(NetworkSql, AnInterruptEndsALongStatementWithinAFractionOfASecond) {
    TcpClient client(server_->Port());
    StartLong(client);
    const auto sent = Clock::now();
    ASSERT_TRUE(client.SendDbInterrupt(0));
    const TcpClient::SqlAnswer answer = client.ReceiveRows();
    const auto took = Clock::now() - sent;
    EXPECT_EQ(answer.status, 9);
    EXPECT_TRUE(answer.rows.empty());
    EXPECT_LT(took, std::chrono::milliseconds(1000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The session goes on.
    ASSERT_EQ(client.StmtOpen(0, 1, "SELECT count(*) FROM t"), 0);
    const TcpClient::SqlAnswer count = client.AllRows(1);
    ASSERT_EQ(count.rows.size(), 1u);
    EXPECT_EQ(IntegerOf(count.rows[0]), 0);
}

TEST_F(NetworkSql, AClientThatClosesDuringAStatementEndsItsSession) {
    auto client = std::make_unique<TcpClient>(server_->Port());
    StartLong(*client);
    const std::string id = logs_.SessionId(client->LocalPort());
    ASSERT_FALSE(id.empty());
    client.reset();
    EXPECT_TRUE(logs_.WaitForError("(ID " + id + ") Ending session (lost client connection)"));
    EXPECT_TRUE(server_->WaitForSessions(0));
}

TEST_F(NetworkSql, ARequestThatMayNotRunDuringAStatementEndsTheSession) {
    TcpClient client(server_->Port());
    StartLong(client);
    const std::string id = logs_.SessionId(client.LocalPort());
    orv::Ccombuffer close;
    orv::wire::EncodeHandleRequest(close, orv::wire::Opcode::DbClose, {0});
    ASSERT_TRUE(client.Send(close));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(logs_.WaitForError("(ID " + id + kInvalidLine));
    EXPECT_TRUE(server_->WaitForSessions(0));
}

TEST_F(NetworkSql, AServerStopDuringALongStatementEndsWithinItsBudget) {
    TcpClient client(server_->Port());
    StartLong(client);
    ASSERT_TRUE(server_->WaitForSessions(1));
    const std::string id = logs_.SessionId(client.LocalPort());
    const auto started = Clock::now();
    server_->Stop();
    const auto took = Clock::now() - started;
    // Destroy waits 2500 ms for a session thread before it closes the socket.
    EXPECT_LT(took, std::chrono::milliseconds(2500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(logs_.WaitForError("(ID " + id + ") Ending session (forced shutdown)"));
    EXPECT_EQ(logs_.Errors().find("did not end"), std::string::npos);
}

// Two clients write and read one database at once, each with its own
// connection: SQLite's locks and busy wait keep them apart, and no write is
// lost.
TEST_F(NetworkSql, TwoSessionsRunSqlOnOneDatabaseAtOnce) {
    constexpr int kInserts = 40;
    const auto work = [&](int client, long* failures) {
        TcpClient c(server_->Port());
        if (!c.Connected() || c.Hello() != 0 || c.DbOpen(0, path_) != 0 ||
            c.StmtOpen(0, 0, "INSERT INTO t(b) VALUES(?)") != 0 ||
            c.StmtOpen(0, 1, "SELECT count(*), max(a) FROM t") != 0) {
            ++*failures;
            return;
        }
        for (int i = 0; i < kInserts; ++i) {
            orv::Ccombuffer items;
            items.WriteU16(0xFFFF);
            items.WriteU16(0);
            const std::string text = "client " + std::to_string(client) + " row " + std::to_string(i);
            orv::WriteSqlText(items, text.data(), text.size());
            if (!c.SendStmtRun(0, items) || c.ReceiveRows().status != 9) ++*failures;
            // The count, then its end: a statement left inside its rows
            // would keep its read lock and hold the other writer off.
            orv::Ccombuffer reset;
            reset.WriteU16(0xFFFF);
            if (!c.SendStmtRun(1, reset) || c.ReceiveRows().status != 0) ++*failures;
            if (!c.SendStmtRun(1) || c.ReceiveRows().status != 9) ++*failures;
        }
    };
    long failures[2] = {0, 0};
    std::thread first(work, 1, &failures[0]);
    std::thread second(work, 2, &failures[1]);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);

    TcpClient check(server_->Port());
    Start(check, "SELECT count(*) FROM t");
    const TcpClient::SqlAnswer count = check.AllRows(0);
    ASSERT_EQ(count.rows.size(), 1u);
    EXPECT_EQ(IntegerOf(count.rows[0]), 2 * kInserts);
}

} // namespace
