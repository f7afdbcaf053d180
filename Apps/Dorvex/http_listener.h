// The daemon's HTTP(S) listener: one TCP port for plain HTTP and HTTPS. For
// each accepted connection a detect_session looks at the first bytes the
// client sends: a TLS ClientHello makes it a TLS session, anything else a
// plain one (http_session.h). All of it runs on the network io_context.
//
// The listener logs its set-up failures ("open acceptor", "configure
// acceptor", "bind acceptor", "listen on acceptor") and accept failures
// ("accept new connection") through fail; after a set-up failure the port is
// not served and the daemon runs on. When accepting fails because
// descriptors, buffers or memory ran out, it waits a second before it tries
// again and logs once until an accept succeeds. Detection has the sessions'
// time limit: a client that sends nothing is closed quietly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
} // namespace boost::asio

class CDorvex;

// The time limit of protocol detection and of the sessions: 15 seconds
// unless a test set another.
std::chrono::milliseconds http_session_time_limit();
void set_http_session_time_limit(std::chrono::milliseconds limit);

// Starts the listener on the address and port; the listener keeps itself
// alive through its accepts. Returns the port it listens on (the system's pick
// for port 0), or 0 after a set-up failure it has logged. Without a TLS
// context every connection is plain.
std::uint16_t start_listener(boost::asio::io_context& network, boost::asio::ssl::context* tls,
                             CDorvex& owner, const std::string& address, std::uint16_t port);
