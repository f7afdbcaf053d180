// The session thread's frame and Csession::Destroy, with sessions whose reads
// stand in for a request that runs long.

#include "tcp_server.h"

#include "session.h"
#include "sessionmgr.h"
#include "sessiontcp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace {

using orvsnet::TestLogs;

// Stands for a handler that runs for a long time but stops when the thread
// is asked to (an interruption point).
class InterruptibleWork : public orvs::Csessiontcp {
public:
    // The Boost sleep is an interruption point: an interrupt throws out of it, so the return is
    // reached only if nobody interrupts for the full 60 seconds. The flag is set first to tell the
    // test that the thread has got this far.
    int ReadMessage(bool) override {
        entered = true;
        boost::this_thread::sleep_for(boost::chrono::seconds(60));
        return -1;
    }
    // Written by the session's thread and polled by the test's thread, hence atomic.
    std::atomic<bool> entered{false};
};

// Throws from inside the request loop.
class Throwing : public orvs::Csessiontcp {
public:
    enum Kind { memory, runtime, logic };
    explicit Throwing(Kind kind) : kind_(kind) {}
    // Each kind is an exception type that the thread's frame reports with a line of its own. The
    // three share std::exception as a base, so a broader handler placed first would swallow the
    // special cases.
    int ReadMessage(bool) override {
        switch (kind_) {
        case memory: throw std::bad_alloc();
        case runtime: throw std::runtime_error("disc gone");
        case logic: throw std::logic_error("bad state");
        }
        return -1;
    }

private:
    Kind kind_;
};

// Calls Destroy on its own thread.
class SelfDestroying : public orvs::Csessiontcp {
public:
    int ReadMessage(bool) override {
        // This needs the session to be owned by a shared_ptr already, which the test provides with
        // make_shared.
        Destroy(shared_from_this());
        return -1;
    }
};

// The I/O context is never run here, so the results checked after Destroy must come from that call
// itself and not from a posted handler.
TEST(SessionThread, DestroyInterruptsAThreadInsideAHandler) {
    TestLogs logs;
    boost::asio::io_context io;
    orvs::Csessionmgr manager(io);
    auto session = std::make_shared<InterruptibleWork>();
    manager.AddSession(session);
    session->Start();
    // Destroy must not come before the thread is inside the handler, or the test would not show
    // that a running handler is interrupted.
    ASSERT_TRUE(WaitUntil([&] { return session->entered.load(); }));
    ASSERT_TRUE(logs.WaitForMain("Starting new session"));
    const std::string id = logs.SessionId();

    const auto started = std::chrono::steady_clock::now();
    orvs::Csession::Destroy(session);
    // Two seconds is far below the 60 of the sleep, so the call cannot have waited for the handler
    // to finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
    EXPECT_TRUE(session->Destroyed());
    EXPECT_EQ(manager.SessionCount(), 0u);
    EXPECT_EQ(session->Manager(), nullptr);
    EXPECT_EQ(session->Id(), id); // the thread has been joined
    EXPECT_TRUE(logs.WaitForError("(ID " + id + ") Ending session (forced shutdown)"));
    EXPECT_TRUE(logs.WaitForMain("(ID " + id + ") Ending session"));

    orvs::Csession::Destroy(session); // once only: nothing more happens
    EXPECT_EQ(orvsnet::TestLogs::Count(logs.Errors(), "Ending session"), 1u);
}

TEST(SessionThread, ExceptionsEndTheSessionWithTheirLogLines) {
    const struct {
        Throwing::Kind kind;
        const char* line;
    } cases[] = {
        {Throwing::memory, ") Out of memory in server thread"},
        {Throwing::runtime, ") Runtime error disc gone in SessionThreadProc"},
        {Throwing::logic, ") General exception bad state in SessionThreadProc"},
    };
    // Each kind gets its own logs, context and manager, so a line left by one case cannot satisfy
    // the next.
    for (const auto& c : cases) {
        TestLogs logs;
        boost::asio::io_context io;
        auto manager = std::make_unique<orvs::Csessionmgr>(io);
        auto session = std::make_shared<Throwing>(c.kind);
        manager->AddSession(session);
        session->Start();
        // The thread posts the session's end to the main I/O context.
        ASSERT_TRUE(WaitUntil([&] {
            io.poll();
            return manager->SessionCount() == 0;
        })) << c.line;
        EXPECT_TRUE(session->Destroyed());
        const std::string id = session->Id();
        // The expected lines begin with the closing bracket because the session's id, known only
        // at run time, is put in front of them.
        EXPECT_TRUE(logs.WaitForError("(ID " + id + c.line)) << c.line;
        EXPECT_TRUE(logs.WaitForError("(ID " + id + ") Ending session (lost client connection)")) << c.line;
    }
}

// A thread cannot join itself, so the call is refused with a log line. The handler then returns -1
// and the session ends in the ordinary way, through the handler that poll runs.
TEST(SessionThread, DestroyOnTheSessionsOwnThreadIsRefused) {
    TestLogs logs;
    boost::asio::io_context io;
    orvs::Csessionmgr manager(io);
    auto session = std::make_shared<SelfDestroying>();
    manager.AddSession(session);
    session->Start();
    ASSERT_TRUE(logs.WaitForError("Csession::Destroy(): invalid state"));
    ASSERT_TRUE(WaitUntil([&] {
        io.poll();
        return manager.SessionCount() == 0;
    }));
    EXPECT_TRUE(session->Destroyed());
}

// There is no thread to interrupt or join, yet the session must still be marked destroyed and
// leave the manager, without the I/O context being run.
TEST(SessionThread, DestroyOfASessionThatNeverStarted) {
    TestLogs logs;
    boost::asio::io_context io;
    orvs::Csessionmgr manager(io);
    auto session = std::make_shared<orvs::Csessiontcp>();
    manager.AddSession(session);
    orvs::Csession::Destroy(session);
    EXPECT_TRUE(session->Destroyed());
    EXPECT_EQ(manager.SessionCount(), 0u);
}

} // namespace
