// The update server: a small HTTP/1.1 server of the daemon on its own port
// through which the suite's installer stops the database manager server's
// service before it replaces files and starts it again afterwards.
//
// Every request must carry the installer's User-Agent and be a POST. POST
// /prepare makes a new session id and returns it as the cookie session_id and
// in a JSON body; with the cookie of the latest /prepare, POST /orvs/.../status,
// /start and /stop query, start and stop the service. Replies carry a text body
// and follow the request's keep-alive; a connection that owes nothing is closed
// after 30 seconds.
//
// Settings, section [Server] of Dorvex.ini:
//   NoUpdates        1 disables the update server (default 0)
//   UpdatePort       TCP port, 1024 to 65535 (default 2294)
//   UpdateAddress    the address listened on (default 127.0.0.1, this machine
//                    only); :: listens on every address, IPv4 and IPv6
//   UpdateUserAgent  the User-Agent every request must carry exactly (default
//                    "Zdayzfvj Rgfwxkjvv"; empty means the default)
#pragma once

#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

inline constexpr char kDefaultUpdateAddress[] = "127.0.0.1";
inline constexpr char kDefaultUpdateUserAgent[] = "Zdayzfvj Rgfwxkjvv";

// Reads the settings from the ini file and, unless updates are disabled, listens
// and starts accepting on the network io_context, whose threads then serve it.
// A start-up failure (a port out of range, an address that is not one, a port
// in use) is logged as "[CUpdate] startup error: ..." and thrown on.
//
// Until it is released the server keeps the io_context's threads from running
// out of work. Releasing the returned object stops the server: the acceptor and
// every open connection are closed on their own strands, and the release waits
// until each connection has ended. Release it while the network threads still
// run the io_context, or after the io_context was stopped when no thread runs
// it.
std::shared_ptr<void> start_update_server(boost::asio::io_context& network,
                                          const std::string& ini_path);
