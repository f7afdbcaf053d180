#pragma once

// The session manager keeps the listeners and the sessions of one server run,
// closes sockets blocked for too long (the watchdog) and tears everything down
// when the server stops.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace orvs {

class Clistener;
class Csession;

class Csessionmgr {
public:
    struct Options {
        std::chrono::milliseconds period{60000};  // watchdog pass interval
        std::uint32_t limitMs = 240000;           // a socket operation blocked this long is closed
        // Millisecond tick; default platform::tick_count, with which sessions
        // stamp their socket operations (a replacement must count the same way).
        std::function<std::uint32_t()> tick;
    };

    explicit Csessionmgr(boost::asio::io_context& context);
    Csessionmgr(boost::asio::io_context& context, Options options);
    ~Csessionmgr();
    Csessionmgr(const Csessionmgr&) = delete;
    Csessionmgr& operator=(const Csessionmgr&) = delete;

    // The manager owns the listeners it holds: the newest is first, and
    // RemoveListener unlinks and deletes one.
    void AddListener(std::unique_ptr<Clistener> listener);
    void RemoveListener(Clistener* listener);
    // A session is in at most one manager's list; adding it here takes it out
    // of any other. RemoveSession also clears the session's manager.
    void AddSession(const std::shared_ptr<Csession>& session);
    void RemoveSession(Csession* session);
    std::size_t SessionCount() const;
    // The sessions in the list now, newest first.
    std::vector<std::shared_ptr<Csession>> Sessions() const;

    boost::asio::io_context& Context() { return context_; }

private:
    void Arm();
    void OnWatchdogTimer(const boost::system::error_code& error);

    boost::asio::io_context& context_;
    Options options_;
    mutable std::mutex lock_;
    std::list<std::unique_ptr<Clistener>> listeners_;
    std::list<std::shared_ptr<Csession>> sessions_;
    boost::asio::steady_timer watchdog_;
    // Watched by the timer's handler, which may still be queued on the I/O
    // context after the manager has gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace orvs
