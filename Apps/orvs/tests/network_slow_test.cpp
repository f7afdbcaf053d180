// Csession::Destroy with a session thread that ends neither when asked nor
// when its socket is closed: it waits its full time (2 x 2500 ms), logs the
// thread and leaves it running; it never kills it. And a listener that cannot
// build its next session: it waits and accepts again.

#include "tcp_client.h"
#include "tcp_server.h"

#include "listener.h"
#include "session.h"
#include "sessionmgr.h"
#include "sessiontcp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using orvsnet::TcpClient;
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

// A listener whose next sessions cannot be built for a while, as when the
// process has run out of descriptors.
class Starved : public orvs::Clistenertcp {
public:
    Starved(boost::asio::io_context& io, int failures)
        : Clistenertcp(io, 0, Family::ipv4), failures_(failures) {}

protected:
    std::shared_ptr<orvs::Csessiontcp> NewSession() override {
        if (failures_-- > 0)
            throw boost::system::system_error(
                boost::system::errc::make_error_code(boost::system::errc::too_many_files_open),
                "epoll");
        return Clistenertcp::NewSession();
    }

private:
    std::atomic<int> failures_;
};

TEST(NetworkListenerSlow, AcceptingGoesOnAfterASessionCouldNotBeBuilt) {
    TestLogs logs;
    boost::asio::io_context io;
    auto manager = std::make_unique<orvs::Csessionmgr>(io);
    auto listener = std::make_unique<Starved>(io, 2);
    Starved* raw = listener.get();
    const std::uint16_t port = raw->LocalPort();
    manager->AddListener(std::move(listener));
    const auto started = std::chrono::steady_clock::now();
    raw->StartAccept(); // fails, and fails again on the first retry
    std::thread loop([&] { io.run(); });

    TcpClient c(port);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Hello(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              2 * orvs::Clistenertcp::kRetryDelay - std::chrono::milliseconds(50));
    EXPECT_TRUE(logs.WaitForError("Unable to prepare a session for the next connection: epoll", 2));

    io.stop();
    loop.join();
    manager.reset();
}

} // namespace
