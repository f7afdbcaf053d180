// What a session does with the requests that arrive while one of its SQL
// statements runs, through the in-memory session with a tick that moves
// 250 ms at every look, so that every progress callback polls: interrupts are
// served, keep-alives skipped, EndSession ends the session after the
// statement, a lost connection stops the statement, and every other request
// is left unrun and ends the session once the statement has stopped.
#include "support/record_wire.h"
#include "support/session_harness.h"
#include "support/sql_wire.h"
#include "support/suite_database.h"

#include "orv/handle/ihandle.h"
#include "orv/tests/support/definition_builder.h"
#include "platform/timing.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace orvstest;

const Bytes kStatus0{0, 0, 0, 0};
const Bytes kStatus9{9, 0, 0, 0};
constexpr const char* kInvalid = "Invalid request processed during long-running operation";

// Counts a sequence far too long to end within any test, unless stopped.
constexpr const char* kLong = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                              "WHERE x < 100000000) SELECT count(*) FROM c";
// Ends on its own, after a few hundred progress callbacks.
constexpr const char* kShort = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < 20000) SELECT count(*) FROM c";

Bytes Frame(const Bytes& payload) {
    Bytes frame = ByteWriter().u16(static_cast<std::uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

class SessionSqlPoll : public ::testing::Test {
protected:
    void SetUp() override {
        auto now = std::make_shared<std::atomic<std::uint32_t>>(0);
        platform::set_tick_function([now] { return now->fetch_add(250) + 250; });
        path_ = dir_.path() + "/suite.db";
        MakeSuiteDatabase(path_, "CREATE TABLE t(a);");
    }
    void TearDown() override { platform::set_tick_function({}); }

    // Handshake, databases 0 and 1 open, `sql` prepared as statement 0 on 0.
    void Start(MemorySession& s, const char* sql) {
        ASSERT_TRUE(s.Handshake());
        ASSERT_EQ(s.Exchange(DbOpenRequest(0, path_)), std::vector<Bytes>{kStatus0});
        ASSERT_EQ(s.Exchange(DbOpenRequest(1, path_)), std::vector<Bytes>{kStatus0});
        ASSERT_EQ(s.Exchange(StmtOpenRequest(0, 0, sql)), std::vector<Bytes>{StmtOpenReply(0, 1)});
    }
    // Statement 1 on database 0 counts the short sequence to its end.
    static void ExpectShortRuns(MemorySession& s) {
        s.Exchange(StmtCloseRequest(1));
        ASSERT_EQ(s.Exchange(StmtOpenRequest(0, 1, kShort)), std::vector<Bytes>{StmtOpenReply(0, 1)});
        const auto frames = s.Exchange(StmtRunRequest(1, RunItem()));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(ParseRowFrame(frames[0]).values, std::vector<SqlWire>{SqlWire::Int(20000)});
    }

    TempFolder dir_;
    std::string path_;
};

TEST_F(SessionSqlPoll, RequestsThatArriveWhileAStatementRuns) {
    enum Outcome { Interrupted, RunsToTheEnd, SessionEnds };
    struct Case {
        const char* name;
        const char* sql;
        Bytes arriving; // bytes on the connection behind the StmtRun
        Outcome outcome;
    };
    const Case cases[] = {
        {"interrupt", kLong, Frame(DbInterruptRequest(0)), Interrupted},
        {"keep-alive, then interrupt", kLong,
         ByteWriter().u16(0xFFFF).bytes(Frame(DbInterruptRequest(0))), Interrupted},
        {"cut interrupt", kShort, Frame(ByteWriter().u16(20)), RunsToTheEnd},
        {"interrupt of the other database", kShort, Frame(DbInterruptRequest(1)), RunsToTheEnd},
        {"interrupt of no database", kShort, Frame(DbInterruptRequest(7)), RunsToTheEnd},
        {"keep-alive", kShort, ByteWriter().u16(0xFFFF), RunsToTheEnd},
        {"connection lost inside a frame", kLong, ByteWriter().u16(10).u8(1).u8(2), Interrupted},
        {"DbClose", kLong, Frame(DbCloseRequest(0)), SessionEnds},
        {"StmtClose", kLong, Frame(StmtCloseRequest(0)), SessionEnds},
        {"StmtRun", kLong, Frame(StmtRunRequest(0, RunItem())), SessionEnds},
        {"DbOpen", kLong, Frame(DbOpenRequest(2, "x.db")), SessionEnds},
        {"Hello", kLong, Frame(ByteWriter().u16(11).u16(3).u16(7)), SessionEnds},
        {"unassigned opcode", kLong, Frame(ByteWriter().u16(16)), SessionEnds},
        {"a lone byte", kLong, Frame(Bytes{0x14}), SessionEnds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySession s;
        Start(s, c.sql);
        s.FeedRequest(StmtRunRequest(0, RunItem()));
        s.Feed(c.arriving);
        if (c.outcome == SessionEnds) {
            try {
                s.Run();
                ADD_FAILURE() << "the session went on";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), kInvalid);
            }
            EXPECT_TRUE(s.TakeSent().empty()); // no answer to the StmtRun
            // The request was not run: database and statement are still there.
            s.FeedRequest(StmtRunRequest(0, ResetItem()));
            s.Run();
            EXPECT_EQ(s.TakeFrames(), std::vector<Bytes>{kStatus0});
            ExpectShortRuns(s);
            continue;
        }
        s.Run();
        const auto frames = s.TakeFrames();
        ASSERT_EQ(frames.size(), 1u);
        if (c.outcome == Interrupted) {
            EXPECT_EQ(frames[0], kStatus9);
        } else {
            EXPECT_EQ(ParseRowFrame(frames[0]).values, std::vector<SqlWire>{SqlWire::Int(20000)});
        }
        EXPECT_FALSE(s.InputLeft());
        // An interrupt ends only the step it met: the next one runs.
        ExpectShortRuns(s);
    }
}

TEST_F(SessionSqlPoll, EndSessionEndsTheSessionAfterTheStatement) {
    MemorySession s;
    Start(s, kShort);
    s.FeedRequest(StmtRunRequest(0, RunItem()));
    s.FeedRequest(ByteWriter().u16(15));
    s.FeedRequest(StmtRunRequest(0, ResetItem())); // never read
    s.Run();
    const auto frames = s.TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ParseRowFrame(frames[0]).values, std::vector<SqlWire>{SqlWire::Int(20000)});
    EXPECT_TRUE(s.Ended());
    EXPECT_TRUE(s.InputLeft());
}

// A record request arriving during a statement would change the data the
// statement reads: it is not run, even though it would succeed.
TEST_F(SessionSqlPoll, ARecordDeleteDuringAStatementIsNotRun) {
    const std::string file = dir_.path() + "/people.dat";
    {
        orv::Cihandle creator;
        ASSERT_EQ(creator.Create(file, orvtest::Definition(16, 512, 0, {{{1, 8, 0}}})), 0u);
    }
    MemorySession s;
    Start(s, kLong);
    const auto opened = s.Exchange(OpenRequest(file));
    ASSERT_EQ(StatusOf(opened.at(0)), 0u);
    const std::uint16_t h = static_cast<std::uint16_t>(opened[0][4] | (opened[0][5] << 8));
    Bytes record = ByteWriter().bytes("K0000001", 8);
    record.resize(16, 0);
    ASSERT_EQ(StatusOf(s.Exchange(InsertRequest(h, record)).at(0)), 0u);
    const Reply read =
        ParseRecordReply(s.Exchange(ReadRequest(h, 0, 0, 1, 16, Bytes(record.begin(), record.begin() + 8))).at(0));
    ASSERT_EQ(read.status, 0u);
    const Bytes remove = ByteWriter().u16(6).u16(h).u32(read.pos.current).bytes(PosBytes(read.pos));

    s.FeedRequest(StmtRunRequest(0, RunItem()));
    s.FeedRequest(remove);
    EXPECT_THROW(s.Run(), std::runtime_error);
    EXPECT_TRUE(s.TakeSent().empty());
    const auto count = [&] {
        const auto frames = s.Exchange(CountRequest(h));
        return frames.size() == 1 && frames[0].size() == 8
                   ? frames[0][4] | (frames[0][5] << 8) | (frames[0][6] << 16) | (frames[0][7] << 24)
                   : -1;
    };
    EXPECT_EQ(count(), 1);
    // Sent on its own, the same request deletes the record.
    EXPECT_EQ(StatusOf(s.Exchange(remove).at(0)), 0u);
    EXPECT_EQ(count(), 0);
}

// Whatever fails while the waiting requests are read stops the statement;
// the failure reaches the request loop after the step, never through SQLite.
TEST_F(SessionSqlPoll, AFailureWhileLookingStopsTheStatementAndEndsTheSession) {
    class FailingRead : public MemorySession {
    public:
        int ReadMessage(bool block) override {
            if (!block && fail)
                throw std::length_error("no buffer for the request");
            return MemorySession::ReadMessage(block);
        }
        bool fail = false;
    };
    FailingRead s;
    Start(s, kLong);
    s.fail = true;
    s.FeedRequest(StmtRunRequest(0, RunItem()));
    try {
        s.Run();
        ADD_FAILURE() << "the session went on";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "no buffer for the request");
    }
    s.fail = false;
    EXPECT_EQ(s.Exchange(StmtRunRequest(0, ResetItem())), std::vector<Bytes>{kStatus0});
    ExpectShortRuns(s);
}

// Without the clock moving on, nothing is read during a statement: the
// requests behind it wait for their turn.
TEST_F(SessionSqlPoll, LooksAtMostEvery200Milliseconds) {
    platform::set_tick_function([] { return 5000u; });
    MemorySession s;
    Start(s, kShort);
    s.FeedRequest(StmtRunRequest(0, RunItem()));
    s.FeedRequest(DbInterruptRequest(0));
    s.FeedRequest(StmtRunRequest(0, ResetItem()));
    s.Run();
    const auto frames = s.TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(ParseRowFrame(frames[0]).values, std::vector<SqlWire>{SqlWire::Int(20000)});
    EXPECT_EQ(frames[1], kStatus0);
}

} // namespace
