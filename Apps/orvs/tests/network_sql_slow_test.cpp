// SQL over real sockets on 127.0.0.1 with the real session threads: long
// statements meet interrupts, clients that go away, requests that may not run
// during them and a server that stops. These wait for the server's real
// 200 ms polls.

#include "sql_server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace orvsnet;
using Clock = std::chrono::steady_clock;

// Counts a sequence far too long to end within any test, unless stopped.
constexpr const char* kLong = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                              "WHERE x < 1000000000) SELECT count(*) FROM c";
constexpr const char* kInvalidLine =
    ") Runtime error Invalid request processed during long-running operation in SessionThreadProc";

class NetworkSql : public SqlServerTest {
protected:
    // Starts the long statement and makes sure it runs: no answer comes.
    void StartLong(TcpClient& client) {
        Start(client, kLong);
        ASSERT_TRUE(client.SendStmtRun(0));
        ASSERT_TRUE(client.Quiet(300));
    }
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

} // namespace
