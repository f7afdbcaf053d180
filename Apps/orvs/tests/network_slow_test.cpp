// Csession::Destroy with a session thread that ends neither when asked nor
// when its socket is closed: it waits its full time (2 x 2500 ms), logs the
// thread and leaves it running; it never kills it.

#include "tcp_server.h"

#include "session.h"
#include "sessionmgr.h"
#include "sessiontcp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using orvsnet::TestLogs;

// A handler stuck in something that neither a stop request nor a closed
// socket ends, until the test lets it go.
class Stuck : public orvs::Csessiontcp {
public:
    int ReadMessage(bool) override {
        entered = true;
        release.get_future().wait();
        finished = true;
        return -1;
    }
    std::promise<void> release;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};

TEST(SessionThreadSlow, AThreadThatDoesNotEndIsLoggedAndLeftToFinish) {
    TestLogs logs;
    boost::asio::io_context io;
    orvs::Csessionmgr manager(io);
    auto session = std::make_shared<Stuck>();
    manager.AddSession(session);
    session->Start();
    ASSERT_TRUE(WaitUntil([&] { return session->entered.load(); }));
    ASSERT_TRUE(logs.WaitForMain("Starting new session"));
    const std::string id = logs.SessionId();

    const auto started = std::chrono::steady_clock::now();
    orvs::Csession::Destroy(session);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(9000));
    EXPECT_TRUE(logs.WaitForError("(ID " + id + ") Session thread did not end"));
    EXPECT_FALSE(session->finished.load());

    // The thread still holds the session; once let go it ends the session
    // normally and frees it.
    std::weak_ptr<orvs::Csession> watch = session;
    Stuck* raw = session.get();
    session.reset();
    EXPECT_FALSE(watch.expired());
    raw->release.set_value();
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }, 10000));
    EXPECT_TRUE(logs.WaitForError("(ID " + id + ") Ending session (forced shutdown)"));
}

} // namespace
