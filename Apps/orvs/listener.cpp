/*
 * Opens a listening TCP socket and runs the loop that accepts clients. The constructor tries a
 * dual-stack socket and falls back to IPv4; StartAccept then creates a session and waits for a
 * connection into its socket, and HandleAccept hands the session to the manager, starts it and
 * arms the next accept. Each round leaves either one accept or one retry timer pending, so
 * StartAccept needs calling from outside only once. Handlers hold a weak reference to token_ to
 * tell whether the listener still exists.
 */
#include "listener.h"

#include "server_state.h"
#include "session.h"
#include "sessionmgr.h"
#include "sessiontcp.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>

#include "platform/error_number.h"

#include <exception>

namespace orvs {

namespace {

using boost::asio::ip::tcp;

void Check(const boost::system::error_code& error, const char* step) {
    if (error) throw boost::system::system_error(error, step);
}

} // namespace

bool Clistenertcp::Ipv6Unavailable(const boost::system::error_code& error) {
    return error == boost::system::errc::address_family_not_supported ||
           error == boost::system::errc::protocol_not_supported ||
           error == boost::system::errc::address_not_available;
}

bool Clistenertcp::OutOfResources(const boost::system::error_code& error) {
    return platform::out_of_resources(error);
}

Clistenertcp::Clistenertcp(boost::asio::io_context& context, std::uint16_t port)
    : Clistenertcp(context, port, Family::dualStack) {}

Clistenertcp::Clistenertcp(boost::asio::io_context& context, std::uint16_t port, Family family)
    : context_(context), acceptor_(context), retry_(context), token_(std::make_shared<int>(0)) {
    boost::system::error_code error;
    if (family == Family::dualStack) {
        // One IPv6 socket that takes IPv4 clients too (as IPv4-mapped
        // addresses); a host without IPv6 gets an IPv4 listener instead.
        acceptor_.open(tcp::v6(), error);
        if (!error) {
            Prepare(true, port, error);
            if (!error) return;
            if (!Ipv6Unavailable(error)) throw boost::system::system_error(error, lastStep_);
            // The IPv6 socket must be closed first, since opening an acceptor that is already open
            // fails.
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        } else if (!Ipv6Unavailable(error)) {
            throw boost::system::system_error(error, "open");
        }
        error.clear();
    }
    acceptor_.open(tcp::v4(), error);
    Check(error, "open");
    Prepare(false, port, error);
    if (error) throw boost::system::system_error(error, lastStep_);
}

// Each step writes its word to lastStep_ before it runs, so the constructor can name the step that
// set `error`.
void Clistenertcp::Prepare(bool v6, std::uint16_t port, boost::system::error_code& error) {
    const int fd = acceptor_.native_handle();
    lastStep_ = "open";
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        error.assign(errno, boost::system::system_category());
        return;
    }
    lastStep_ = "set_option";
    if (v6) {
        // Must come before bind; without it the system's default decides whether the IPv6 socket
        // takes IPv4 clients.
        acceptor_.set_option(boost::asio::ip::v6_only(false), error);
        if (error) return;
    }
    // Lets a restarted server bind its port while connections of the earlier run still linger in
    // TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) return;
    lastStep_ = "bind";
    acceptor_.bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port), error);
    if (error) return;
    lastStep_ = "listen";
    acceptor_.listen(kBacklog, error);
}

Clistenertcp::~Clistenertcp() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

std::uint16_t Clistenertcp::LocalPort() const {
    boost::system::error_code error;
    // After listening on port 0 this is how the port chosen by the system is learned; a closed
    // acceptor gives 0.
    const auto endpoint = acceptor_.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

void Clistenertcp::StartAccept() {
    std::shared_ptr<Csessiontcp> session;
    try {
        session = NewSession();
    } catch (const std::exception& e) {
        ErrorLog().Log("Unable to prepare a session for the next connection: %s", e.what());
        RetryLater();
        return;
    }
    // The handler captures a bare `this`, so it must look at the token before touching a member.
    // The captured `session` keeps the socket alive until the accept completes.
    std::weak_ptr<int> alive = token_;
    acceptor_.async_accept(session->Socket(), [this, alive, session](const boost::system::error_code& error) {
        // The listener may be gone when an aborted accept completes late.
        if (alive.expired()) {
            Csession::Destroy(session);
            return;
        }
        HandleAccept(session, error);
    });
}

std::shared_ptr<Csessiontcp> Clistenertcp::NewSession() {
    // A session's own I/O context takes descriptors of its own.
    return std::make_shared<Csessiontcp>();
}

void Clistenertcp::HandleAccept(const std::shared_ptr<Csession>& session, const boost::system::error_code& error) {
    if (error) {
        Csession::Destroy(session);
    } else {
        // A failure here costs only this connection: the session is destroyed and accepting goes
        // on.
        try {
            if (auto* tcp = dynamic_cast<Csessiontcp*>(session.get())) tcp->PrepareSocket();
            if (Csessionmgr* manager = Manager()) manager->AddSession(session);
            session->Start();
        } catch (const std::exception&) {
            Csession::Destroy(session);
        }
    }
    // Accepting goes on after other errors, but never on a closed acceptor.
    if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (OutOfResources(error))
        RetryLater();
    else
        StartAccept();
}

void Clistenertcp::RetryLater() {
    std::weak_ptr<int> alive = token_;
    retry_.expires_after(kRetryDelay);
    retry_.async_wait([this, alive](const boost::system::error_code& error) {
        // Close may run after the timer has expired but before this handler does; cancel then
        // comes too late, and the is_open test stops the loop.
        if (alive.expired() || error || !acceptor_.is_open()) return;
        StartAccept();
    });
}

void Clistenertcp::Close() {
    retry_.cancel();
    boost::system::error_code error;
    // Closing aborts the pending accept, whose handler sees operation_aborted and arms nothing
    // more.
    acceptor_.close(error);
    Check(error, "close");
}

} // namespace orvs
