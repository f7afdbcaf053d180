// The hub connection: one outgoing websocket over TLS to the Ostrel hub,
// through which the hub relays HTTP requests from outside the site. Each
// binary message from the hub holds one HTTP request; the connection routes it
// like a request of the daemon's own HTTP sessions (http_session::
// handle_request), a worker answers it, and the response goes back as one
// binary message, responses in the order in which they are finished.
//
// The handshake (GET "/hub/login", Host and SNI the Hub text, the hub's
// certificate verified against the trust store and the Hub text) carries the
// User-Agent "Dorvex/2.33.0.62179" and one "Merovane-Auth: <online id>:
// <credential>" field per company with an online id, in ascending company
// order. The connection is made again after every failure, for ever: one timer
// serves as the deadline of an attempt (10 s), the delay before the next one
// (100 s after a refused upgrade, a refused or reset connection, or when no
// company has an online id; 5 s otherwise) and the ping interval (100 s after
// the last write or ping). A failure is logged ("VESK: failed to ...") unless
// it repeats the one before (until a connection succeeds), is an aborted
// operation, or is the hub's normal close; a refused upgrade reads the online
// ids again.
//
// Each attempt has a generation number. Completions of an attempt that has
// failed, or that a newer one replaced, touch nothing: an old stream lives on
// only as long as its pending operations, and is closed once a newer
// connection is up. A response whose write did not finish stays at the head of
// the queue and is sent again whole after the next handshake.
//
// Everything of the connection runs on its own strand on the network
// io_context; it lives as long as one of its pending operations holds it.
#pragma once

#include "web_message.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace boost {
namespace asio {
class io_context;
namespace ssl {
class context;
}
} // namespace asio
namespace system {
class error_code;
}
namespace beast::http {
struct empty_body;
}
} // namespace boost

// The websocket handshake request (Beast's websocket::request_type).
using HubHandshakeRequest = boost::beast::http::message<true, boost::beast::http::empty_body,
                                                        WebFields>;

class COnlineIdTable;
class CDorvex;

inline constexpr char kHubTarget[] = "/hub/login";
inline constexpr std::size_t kHubMessageLimit = 16777216;

// The connection's times; tests shorten them.
struct hub_timing {
    std::chrono::milliseconds deadline{10000};
    std::chrono::milliseconds retry_delay{5000};
    std::chrono::milliseconds refused_delay{100000};
    std::chrono::milliseconds ping_interval{100000};
    // Called on the strand after each failure with its error and the delay
    // before the next attempt (tests watch the policy through it).
    std::function<void(const boost::system::error_code& ec, std::chrono::milliseconds delay)>
        on_retry;
    // Called on the strand when a finished response joins the outgoing queue,
    // with the number of responses now queued.
    std::function<void(std::size_t queued)> on_queued;
};

// Creates the connection on the network io_context and starts its first
// attempt to host and port.
void start_hub_connection(boost::asio::io_context& network, boost::asio::ssl::context& tls,
                          CDorvex& owner, const std::string& host, const std::string& port,
                          hub_timing timing = {});

// The handshake's own fields: User-Agent "Dorvex/2.33.0.62179" (replacing
// the library's), then add_hub_auth_fields.
void decorate_hub_request(const COnlineIdTable& online_ids, HubHandshakeRequest& request);

// Adds one "Merovane-Auth" field per company with an online id, in ascending
// company order: the online id in decimal, ':' and the credential as it is. A
// credential holding CR, LF or NUL would break the header: that company is
// left out with an error naming it (never its bytes).
void add_hub_auth_fields(const COnlineIdTable& online_ids, HubHandshakeRequest& request);

// Whether a Merovane-Source value can be handed to the runtime: it holds
// neither "-->" nor a control character, either of which would break the
// request's framing on the runtime's pipe.
bool is_valid_hub_source(std::string_view source);
