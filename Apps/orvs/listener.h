#pragma once

// Listeners accept client connections and hand each one to the session
// manager as a new session.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvs {

class Csession;
class Csessionmgr;
class Csessiontcp;

class Clistener {
public:
    virtual ~Clistener() = default;
    virtual void StartAccept() = 0;
    virtual void Close() = 0;

    Csessionmgr* Manager() const { return manager_; }
    void SetManager(Csessionmgr* manager) { manager_ = manager; }

private:
    Csessionmgr* manager_ = nullptr;
};

// Dual-stack TCP listener on the main I/O context (IPv4 only where the host
// has no IPv6). Failures raise boost::system::system_error with the failing
// step's word ("open", "set_option", "bind", "listen", "close").
class Clistenertcp : public Clistener {
public:
    static constexpr int kBacklog = 5;
    // When the process is out of descriptors or memory, accepting pauses
    // this long instead of failing the main loop or spinning on the error.
    static constexpr std::chrono::milliseconds kRetryDelay{1000};
    enum class Family { dualStack, ipv4 };

    // Listens on every address of the host; port 0 takes a free port.
    Clistenertcp(boost::asio::io_context& context, std::uint16_t port);
    Clistenertcp(boost::asio::io_context& context, std::uint16_t port, Family family);
    ~Clistenertcp() override;

    // Errors of an IPv6 socket that mean the host has no IPv6 (the listener
    // then listens on IPv4 only).
    static bool Ipv6Unavailable(const boost::system::error_code& error);
    // Accept errors that last until descriptors or memory are freed elsewhere.
    static bool OutOfResources(const boost::system::error_code& error);

    void StartAccept() override;
    void Close() override;
    std::uint16_t LocalPort() const;

protected:
    // The session the next connection is accepted into. Raises an exception
    // when it cannot be built (for example when descriptors ran out).
    virtual std::shared_ptr<Csessiontcp> NewSession();

private:
    void HandleAccept(const std::shared_ptr<Csession>& session, const boost::system::error_code& error);
    // Starts the next accept after kRetryDelay.
    void RetryLater();
    // Close-on-exec, options, bind and listen on the open acceptor; on failure
    // `error` is set and lastStep_ names the step.
    void Prepare(bool v6, std::uint16_t port, boost::system::error_code& error);

    boost::asio::io_context& context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    const char* lastStep_ = "open";
    // Watched by accept handlers that complete after the listener has gone.
    std::shared_ptr<int> token_;
};

} // namespace orvs
