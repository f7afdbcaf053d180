// Waiting for the server's reply to a remote step: the wait runs in slices of
// 200 ms, asks the progress callback after each, sends one DbInterrupt per
// step when it asks to stop, and keeps the connection to itself meanwhile.
// The stand-in server holds its replies for real time, hence slow.
#include "QZSetup/remote_database.h"
#include "QZSetup/remote_statement.h"

#include "support/sql_script.h"
#include "support/sql_server.h"

#include "orv/client/client.h"
#include "orv/client/clientmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qzsetup::COrvRemoteDatabase;
using qztest::Bytes;
using qztest::Reply;
using qztest::Wire;
namespace op = qztest::op;

const std::string kSql = "SELECT v FROM t;";

class RemoteSqlWait : public ::testing::Test {
protected:
    void TearDown() override {
        statement.reset();
        database.reset();
        orv::ClientManager().Clear();
    }

    // A server whose StmtRun replies come from `run`, and whose DbInterrupt
    // replies (to a held run) from `interrupt`; then open and prepare.
    void Start(std::function<std::vector<Bytes>()> run,
               std::function<std::vector<Bytes>()> interrupt) {
        server = std::make_unique<qztest::SqlServer>(
            [run, interrupt](const Bytes& request) -> std::vector<Bytes> {
                switch (qztest::OpcodeOf(request)) {
                case op::kStmtOpen:
                    return {Wire().U32(0).U16(0).U16(1)};
                case op::kStmtRun:
                    return run();
                case op::kDbInterrupt:
                    return interrupt();
                default:
                    return {Reply(0)};
                }
            });
        database = std::make_unique<COrvRemoteDatabase>(server->Name("suite.db"));
        ASSERT_EQ(database->Open(), 0u);
        statement = database->NewStatement();
        ASSERT_EQ(statement->Prepare(kSql.c_str()), 0u);
    }

    // The requests between the StmtOpen and the end, after Finalize and Close.
    std::vector<Bytes> RequestsToTheEnd() {
        statement->Finalize();
        database->Close();
        const std::vector<Bytes> all = server->Requests();
        EXPECT_GE(all.size(), 4u);
        EXPECT_EQ(all[0], Wire().U16(18).U16(0).S("suite.db").bytes());
        EXPECT_EQ(all[1], Wire().U16(21).U16(0).U16(0).S(kSql).bytes());
        EXPECT_EQ(all[all.size() - 2], Wire().U16(22).U16(0).bytes());
        EXPECT_EQ(all.back(), Wire().U16(19).U16(0).bytes());
        return std::vector<Bytes>(all.begin() + 2, all.end() - 2);
    }

    std::unique_ptr<qztest::SqlServer> server;
    std::unique_ptr<COrvRemoteDatabase> database;
    std::unique_ptr<orv::COrvStatement> statement;
};

TEST_F(RemoteSqlWait, AStepTheCallbackStopsSendsOneInterruptAndEndsWithoutRows) {
    // A run is answered only after its interrupt, and late, so that the wait
    // goes on over further slices; the rows that still come are dropped.
    Start([] { return std::vector<Bytes>{}; },
          [] {
              std::this_thread::sleep_for(650ms);
              return std::vector<Bytes>{Reply(401, Wire().Text("dropped")),
                                        Reply(0, Wire().Text("too"))};
          });
    std::atomic<int> calls{0};
    database->SetProgressHandler(
        [](void* counter) {
            ++*static_cast<std::atomic<int>*>(counter);
            return 1;
        },
        &calls);

    EXPECT_EQ(statement->Step(), 9u);
    EXPECT_TRUE(database->InterruptSent());
    EXPECT_EQ(statement->Reset(), 0u);
    EXPECT_EQ(statement->Step(), 9u);
    EXPECT_EQ(statement->Step(), 9u); // the end is kept: nothing sent
    EXPECT_GE(calls.load(), 4);       // the callback is asked after every slice

    const Bytes interrupt = Wire().U16(20).U16(0);
    EXPECT_EQ(RequestsToTheEnd(), (std::vector<Bytes>{
                                      Wire().U16(23).U16(0).U16(0xFFFE),
                                      interrupt,
                                      Wire().U16(23).U16(0).U16(0xFFFF).U16(0xFFFE),
                                      interrupt,
                                  }));
}

// A callback that lets the step go on is asked while the reply is awaited;
// a request it makes on the same connection is refused with 210 and never
// reaches the server.
TEST_F(RemoteSqlWait, TheCallbackIsAskedAndItsRequestsAreRefused) {
    Start(
        [] {
            std::this_thread::sleep_for(450ms);
            return std::vector<Bytes>{Reply(0, Wire().Text("row"))};
        },
        [] { return std::vector<Bytes>{}; });
    struct Nested {
        qztest::SqlServer* server = nullptr;
        std::mutex lock;
        std::vector<orv::Status> statuses;
    } nested;
    nested.server = server.get();
    database->SetProgressHandler(
        [](void* argument) {
            auto& n = *static_cast<Nested*>(argument);
            std::shared_ptr<orv::Cclient> connection;
            orv::ClientManager().GetClient(*n.server->Name("")->Name(), &connection);
            connection->Request().Clear();
            connection->Request().WriteU16(3); // RecordCount
            connection->Request().WriteU16(0);
            const orv::Status s = connection->Transact(0);
            connection->ReleaseUse();
            std::lock_guard lock(n.lock);
            n.statuses.push_back(s);
            return 0;
        },
        &nested);

    ASSERT_EQ(statement->Step(), 0u);
    std::uint8_t text[3];
    ASSERT_EQ(statement->GetColumn(0, orv::OrvTextField(3), text), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 3), "row");
    EXPECT_FALSE(database->InterruptSent());
    {
        std::lock_guard lock(nested.lock);
        EXPECT_FALSE(nested.statuses.empty());
        for (const orv::Status s : nested.statuses)
            EXPECT_EQ(s, 210u);
    }
    EXPECT_EQ(RequestsToTheEnd(), (std::vector<Bytes>{Wire().U16(23).U16(0).U16(0xFFFE)}));
}

} // namespace
