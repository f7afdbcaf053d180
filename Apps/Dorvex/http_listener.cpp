#include "http_listener.h"

#include "http_session.h"
#include "net_fail.h"
#include "net_socket.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>


#include <chrono>
#include <memory>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = net::ip::tcp;

// Decides between TLS and plain HTTP on the first bytes of one connection,
// then hands the socket and the bytes read to the session that serves it.
class detect_session : public std::enable_shared_from_this<detect_session> {
public:
    detect_session(tcp::socket&& socket, net::ssl::context* tls, CDorvex& owner)
        : socket_(std::move(socket)),
          strand_(static_cast<net::io_context&>(socket_.get_executor().context())),
          timer_(socket_.get_executor()), tls_(tls), owner_(owner) {}

    void run() {
        timer_.expires_after(http_session_time_limit());
        timer_.async_wait(net::bind_executor(
            strand_, [self = shared_from_this()](const error_code& ec) { self->on_timer(ec); }));
        beast::async_detect_ssl(
            socket_, buffer_,
            net::bind_executor(strand_,
                               [self = shared_from_this()](const error_code& ec, bool tls) {
                                   self->on_detect(ec, tls);
                               }));
    }

private:
    void on_timer(const error_code& ec) {
        if (ec || detected_)
            return;
        timed_out_ = true;
        error_code ignored;
        socket_.cancel(ignored);
    }

    void on_detect(const error_code& ec, bool tls) {
        detected_ = true;
        timer_.cancel();
        // A client that sent nothing within the time limit is closed with
        // this object.
        if (timed_out_)
            return;
        // An error or a client that is not TLS gets a plain session; after an
        // error its first read ends the same way (a client that closed at
        // once is closed quietly).
        if (!ec && tls && tls_)
            start_ssl_http_session(std::move(socket_), *tls_, std::move(buffer_), owner_);
        else
            start_plain_http_session(std::move(socket_), std::move(buffer_), owner_, ec);
    }

    tcp::socket socket_;
    net::io_context::strand strand_;
    net::steady_timer timer_;
    net::ssl::context* tls_;
    CDorvex& owner_;
    beast::flat_buffer buffer_;
    bool detected_ = false;
    bool timed_out_ = false;
};

class listener : public std::enable_shared_from_this<listener> {
public:
    listener(net::io_context& network, net::ssl::context* tls, CDorvex& owner)
        : tls_(tls), acceptor_(network), socket_(network), retry_(network), owner_(owner) {}

    // Prepares the acceptor and starts accepting; false after a failure it
    // has logged.
    bool run(const tcp::endpoint& endpoint) {
        error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (ec)
            return fail(ec, "open acceptor"), false;
        error_code unmarked; // a descriptor left inheritable still serves
        SetCloseOnExec(acceptor_.native_handle(), unmarked);
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (ec)
            return fail(ec, "configure acceptor"), false;
        acceptor_.bind(endpoint, ec);
        if (ec)
            return fail(ec, "bind acceptor"), false;
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            return fail(ec, "listen on acceptor"), false;
        do_accept();
        return true;
    }

    std::uint16_t port() const {
        error_code ec;
        const tcp::endpoint local = acceptor_.local_endpoint(ec);
        return ec ? 0 : local.port();
    }

private:
    void do_accept() {
        acceptor_.async_accept(socket_, [self = shared_from_this()](const error_code& ec) {
            self->on_accept(ec);
        });
    }

    void on_accept(const error_code& ec) {
        if (ec && OutOfResources(ec)) {
            // Logged once until an accept succeeds; the connections waiting
            // in the backlog are taken when descriptors are free again.
            if (!out_of_resources_)
                fail(ec, "accept new connection");
            out_of_resources_ = true;
            retry_.expires_after(kAcceptRetryDelay);
            retry_.async_wait([self = shared_from_this()](const error_code& wait_error) {
                if (!wait_error)
                    self->do_accept();
            });
            return;
        }
        if (ec) {
            fail(ec, "accept new connection");
            // The acceptor can no longer accept.
            if (ec == net::error::invalid_argument)
                return;
        } else {
            out_of_resources_ = false;
            error_code unmarked;
            SetCloseOnExec(socket_.native_handle(), unmarked);
            std::make_shared<detect_session>(std::move(socket_), tls_, owner_)->run();
        }
        do_accept();
    }

    net::ssl::context* tls_;
    tcp::acceptor acceptor_;
    tcp::socket socket_;
    net::steady_timer retry_;
    CDorvex& owner_;
    bool out_of_resources_ = false;
};

} // namespace

std::uint16_t start_listener(net::io_context& network, net::ssl::context* tls, CDorvex& owner,
                             const std::string& address, std::uint16_t port) {
    error_code ec;
    const net::ip::address ip = net::ip::make_address(address, ec);
    if (ec) {
        fail(ec, "open acceptor");
        return 0;
    }
    const auto server = std::make_shared<listener>(network, tls, owner);
    if (!server->run(tcp::endpoint(ip, port)))
        return 0;
    return server->port();
}
