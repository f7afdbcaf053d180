/*
 * Keeps one outgoing TLS WebSocket connection to the hub, hands the HTTP requests that arrive on
 * it to the HTTP session code and sends the responses back as messages. An attempt runs through
 * run, on_resolve, connect_next, on_connect, on_ssl_handshake and on_handshake; after that a read
 * loop, a write queue and a ping timer share the connection. Errors in any of these steps end in
 * fail, which retires the attempt and arms the timer for the next run. The session's changing
 * state is touched only on its strand, and generation numbers let completions of an abandoned
 * attempt be recognised and ignored.
 */
#include "websocket_session.h"

#include "daemon_text.h"
#include "dorvex.h"
#include "event_log.h"
#include "http_session.h"
#include "net_fail.h"
#include "net_socket.h"
#include "online_id_table.h"
#include "tls_context.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = net::ip::tcp;

static_assert(std::is_same_v<HubHandshakeRequest, websocket::request_type>);

constexpr char kName[] = "VESK";
constexpr char kSourceField[] = "Merovane-Source";
constexpr char kAuthField[] = "Merovane-Auth";

using hub_stream = websocket::stream<net::ssl::stream<tcp::socket>>;

// One connection attempt: its stream and the buffer of the message being read.
// Its pending operations hold it, so it outlives the attempt when it must.
struct hub_link {
    hub_link(net::io_context& io, net::ssl::context& tls, std::uint64_t generation)
        : ws(io, tls), generation(generation) {}

    // Pending operations end as aborted.
    void close() {
        error_code ignored;
        tcp::socket& socket = beast::get_lowest_layer(ws);
        socket.cancel(ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    hub_stream ws;
    beast::flat_buffer buffer;
    // The session's generation when the attempt began; stale compares the two.
    const std::uint64_t generation;
};

using link_ptr = std::shared_ptr<hub_link>;

// Each pending operation and the armed timer hold a shared_ptr to the session, and fail always
// arms the timer again, so the session keeps itself alive without an outside owner. It must be
// created in a shared_ptr, since start calls shared_from_this. The io_context, TLS context and
// owner are held by reference and must outlive it.
class websocket_session : public std::enable_shared_from_this<websocket_session> {
public:
    websocket_session(net::io_context& io, net::ssl::context& tls, CDorvex& owner,
                      std::string host, std::string port, hub_timing timing)
        : io_(io), tls_(tls), strand_(io), timer_(io, net::steady_timer::time_point::max()),
          resolver_(io), host_(std::move(host)), port_(std::move(port)), owner_(owner),
          timing_(std::move(timing)) {}

    void start() {
        net::dispatch(strand_, [self = shared_from_this()] { self->run(); });
    }

private:
    // What the one timer waits for.
    enum class wait_kind { deadline, reconnect, ping };

    // Completion handlers go through here, so that no two of them run at the same time even when
    // several threads run the io_context; the members need no mutex for that reason.
    template <class Handler> auto on_strand(Handler&& handler) {
        return net::bind_executor(strand_, std::forward<Handler>(handler));
    }
    // A completion of an attempt that failed or was replaced.
    bool stale(const hub_link& link) const { return link.generation != generation_; }

    void run();
    void on_resolve(const link_ptr& link, const error_code& ec,
                    const tcp::resolver::results_type& results);
    void connect_next(const link_ptr& link, const tcp::resolver::results_type& results,
                      tcp::resolver::results_type::const_iterator at);
    void on_connect(const link_ptr& link, const error_code& ec);
    void on_ssl_handshake(const link_ptr& link, const error_code& ec);
    void on_handshake(const link_ptr& link, const error_code& ec);
    void fail(const error_code& ec, std::string_view what);

    void arm_timer(std::chrono::milliseconds after, wait_kind kind);
    void on_timer(const error_code& ec, std::uint64_t timer_generation, wait_kind kind);
    void on_hub_deadline();
    void start_ping_timer();
    void on_hub_ping_timer();
    void on_ping(const link_ptr& link, const error_code& ec);

    void do_read();
    void on_read(const link_ptr& link, const error_code& ec);
    void handle_message(hub_link& link);
    void send_response(WebResponse&& response);
    void queue_hub_response(const WebResponse& response);
    void do_write();
    void on_write(const link_ptr& link, const error_code& ec);

    net::io_context& io_;
    net::ssl::context& tls_;
    net::io_context::strand strand_;
    net::steady_timer timer_;
    tcp::resolver resolver_;
    const std::string host_;
    const std::string port_;
    CDorvex& owner_;
    const hub_timing timing_;

    // The current attempt (null while waiting) and its generation; earlier
    // attempts that may still have operations pending, closed once a new
    // connection is up.
    link_ptr link_;
    std::uint64_t generation_ = 0;
    std::vector<std::weak_ptr<hub_link>> retired_;
    std::uint64_t timer_generation_ = 0;
    // Remembered so that an error that repeats on each retry is logged once; a completed handshake
    // resets it.
    error_code last_error_;
    // True from the completed WebSocket handshake until fail. The two flags below it exist because
    // Beast allows only one write and one ping to be outstanding on a stream.
    bool open_ = false;
    bool writing_ = false;
    bool ping_pending_ = false;
    // Serialised responses waiting to be sent; a write holds its text too.
    std::deque<std::shared_ptr<const std::string>> outgoing_;
};

void websocket_session::run() {
    ++generation_;
    bool any_company = false;
    owner_.online_ids().for_each_company(
        [&](int, int, const std::string&) { any_company = true; });
    if (!any_company) {
        // Without a company there is nothing to log in with. Beast counts this error as a failed
        // handshake, so fail waits refused_delay and reloads the online ids, and a company added
        // meanwhile is found by a later run.
        fail(websocket::error::no_connection_upgrade, "start Ostrel connection");
        return;
    }

    link_ = std::make_shared<hub_link>(io_, tls_, generation_);
    hub_stream& ws = link_->ws;
    ws.read_message_max(kHubMessageLimit);
    ws.binary(true);
    // Beast calls the decorator when it builds the upgrade request, so the login fields come from
    // the table as it is at that moment, not as it was when run began. Only a pointer to the table
    // is kept.
    ws.set_option(websocket::stream_base::decorator(
        [ids = &owner_.online_ids()](websocket::request_type& request) {
            decorate_hub_request(*ids, request);
        }));

    // OpenSSL's error queue belongs to the thread and may still hold entries from other work;
    // clearing it keeps those from being taken for the cause of a failure here.
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host_.c_str()) != 1) {
        fail(tls_error(), "set SNI hostname " + host_);
        return;
    }
    error_code ec;
    // Both settings must be in place before the TLS handshake. verify_peer alone would accept a
    // valid certificate issued for some other host; the callback ties it to host_.
    ws.next_layer().set_verify_mode(net::ssl::verify_peer, ec);
    if (!ec)
        ws.next_layer().set_verify_callback(net::ssl::host_name_verification(host_), ec);
    if (ec) {
        fail(ec, "secure Ostrel connection");
        return;
    }

    // One deadline covers the whole attempt: name lookup, each address tried, TLS and the
    // WebSocket handshake. The steps between do not renew it.
    arm_timer(timing_.deadline, wait_kind::deadline);
    resolver_.async_resolve(
        host_, port_,
        on_strand([self = shared_from_this(), link = link_](
                      const error_code& ec, const tcp::resolver::results_type& results) {
            self->on_resolve(link, ec, results);
        }));
}

void websocket_session::on_resolve(const link_ptr& link, const error_code& ec,
                                   const tcp::resolver::results_type& results) {
    if (stale(*link))
        return;
    if (ec) {
        fail(ec, "locate Ostrel connection");
        return;
    }
    if (results.empty()) {
        on_connect(link, net::error::not_found);
        return;
    }
    connect_next(link, results, results.begin());
}

void websocket_session::connect_next(const link_ptr& link,
                                     const tcp::resolver::results_type& results,
                                     tcp::resolver::results_type::const_iterator at) {
    // The addresses are tried in order until one accepts. Each socket is
    // opened here, so that it is close-on-exec before it connects.
    tcp::socket& socket = beast::get_lowest_layer(link->ws);
    error_code ec;
    // A socket that failed to connect to the previous address is still open, and opening an open
    // socket is an error. The new address may also need the other protocol, IPv4 or IPv6.
    socket.close(ec);
    socket.open(at->endpoint().protocol(), ec);
    if (!ec)
        SetCloseOnExec(socket.native_handle(), ec);
    if (ec) {
        on_connect(link, ec);
        return;
    }
    socket.async_connect(
        at->endpoint(),
        on_strand([self = shared_from_this(), link, results, at](const error_code& ec) {
            // With three addresses, a refusal by the first two leads to the third, and only its
            // result reaches on_connect. An aborted connect does not go on to the next address,
            // because that is how the deadline ends the attempt.
            const auto next = std::next(at);
            if (ec && ec != net::error::operation_aborted && next != results.end() &&
                !self->stale(*link))
                self->connect_next(link, results, next);
            else
                self->on_connect(link, ec);
        }));
}

void websocket_session::on_connect(const link_ptr& link, const error_code& ec) {
    if (stale(*link))
        return;
    if (ec) {
        fail(ec, "open Ostrel connection");
        return;
    }
    link->ws.next_layer().async_handshake(
        net::ssl::stream_base::client,
        on_strand([self = shared_from_this(), link](const error_code& ec) {
            self->on_ssl_handshake(link, ec);
        }));
}

void websocket_session::on_ssl_handshake(const link_ptr& link, const error_code& ec) {
    if (stale(*link))
        return;
    if (ec) {
        fail(ec, "secure Ostrel connection");
        return;
    }
    link->ws.async_handshake(host_, kHubTarget,
                             on_strand([self = shared_from_this(), link](const error_code& ec) {
                                 self->on_handshake(link, ec);
                             }));
}

void websocket_session::on_handshake(const link_ptr& link, const error_code& ec) {
    if (stale(*link))
        return;
    if (ec) {
        fail(ec, "complete Ostrel connection");
        return;
    }
    // From here the same error counts as news again and is logged if the connection drops.
    last_error_ = {};
    open_ = true;
    writing_ = false;
    ping_pending_ = false;
    // What earlier connections still have pending ends now, as stale.
    for (const std::weak_ptr<hub_link>& weak : retired_)
        if (const link_ptr old = weak.lock())
            old->close();
    retired_.clear();
    // The session has a single timer, so arming it for the ping also lifts the attempt's deadline.
    // do_write comes after open_ is set and sends what was queued while the connection was down.
    start_ping_timer();
    do_read();
    do_write();
}

// The common end of an attempt, whichever step failed. If a read and a write fail together, the
// first completion gets here and the second is stale by then, so only one reconnect is scheduled.
// Three equal errors in a row give one log line; a different error between them makes the next one
// be logged again.
void websocket_session::fail(const error_code& ec, std::string_view what) {
    if (ec != last_error_ && ec != net::error::operation_aborted && ec != websocket::error::closed)
        ::fail(ec, what, kName);
    last_error_ = ec;

    // The attempt is over: whatever it still completes touches nothing.
    ++generation_;
    open_ = false;
    writing_ = false;
    ping_pending_ = false;
    if (link_) {
        std::erase_if(retired_, [](const std::weak_ptr<hub_link>& weak) { return weak.expired(); });
        // The link is only remembered weakly here: it is destroyed when its last pending handler
        // lets go, or closed by the next successful handshake.
        retired_.push_back(link_);
        link_.reset();
    }

    // The condition matches a whole group of Beast errors, among them an upgrade the hub declined,
    // not just one code.
    const bool refused = ec == websocket::condition::handshake_failed;
    const std::chrono::milliseconds delay =
        refused || ec == net::error::connection_refused || ec == net::error::connection_reset
            ? timing_.refused_delay
            : timing_.retry_delay;
    arm_timer(delay, wait_kind::reconnect);
    if (timing_.on_retry)
        timing_.on_retry(ec, delay);
    // The next attempt sends the credentials as they are now.
    if (refused)
        owner_.online_ids().load_online_ids();
}

// Replaces whatever the timer was waiting for, so at most one of deadline, reconnect and ping is
// in force at a time.
void websocket_session::arm_timer(std::chrono::milliseconds after, wait_kind kind) {
    // Setting the expiry cancels the wait before; its completion, or one that
    // was already queued, no longer matches the timer's generation.
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_after(after);
    timer_.async_wait(on_strand([self = shared_from_this(), generation, kind](const error_code& ec) {
        self->on_timer(ec, generation, kind);
    }));
}

void websocket_session::on_timer(const error_code& ec, std::uint64_t timer_generation,
                                 wait_kind kind) {
    if (ec || timer_generation != timer_generation_)
        return;
    switch (kind) {
    case wait_kind::deadline:
        on_hub_deadline();
        break;
    case wait_kind::reconnect:
        run();
        break;
    case wait_kind::ping:
        on_hub_ping_timer();
        break;
    }
}

void websocket_session::on_hub_deadline() {
    // The operation in progress fails (aborted) and reaches fail.
    resolver_.cancel();
    if (link_)
        link_->close();
}

void websocket_session::start_ping_timer() {
    arm_timer(timing_.ping_interval, wait_kind::ping);
}

// With a ping still outstanding the timer is left unarmed; on_ping starts it again.
void websocket_session::on_hub_ping_timer() {
    if (!open_ || ping_pending_)
        return;
    ping_pending_ = true;
    link_->ws.async_ping({}, on_strand([self = shared_from_this(), link = link_](
                                           const error_code& ec) { self->on_ping(link, ec); }));
}

// The completion means that the ping frame was written, not that a pong has come back.
void websocket_session::on_ping(const link_ptr& link, const error_code& ec) {
    if (stale(*link))
        return;
    ping_pending_ = false;
    if (ec) {
        fail(ec, "ping Ostrel connection");
        return;
    }
    start_ping_timer();
}

// One read at a time: the next starts only after handle_message has emptied the buffer, so no
// operation fills the buffer while it is being parsed.
void websocket_session::do_read() {
    link_->ws.async_read(link_->buffer,
                         on_strand([self = shared_from_this(), link = link_](const error_code& ec,
                                                                             std::size_t) {
                             self->on_read(link, ec);
                         }));
}

// A regular close by the hub arrives here as websocket::error::closed, which fail does not log but
// still follows with a reconnect.
void websocket_session::on_read(const link_ptr& link, const error_code& ec) {
    if (stale(*link))
        return;
    if (ec) {
        link->buffer.clear();
        fail(ec, "read Ostrel request");
        return;
    }
    handle_message(*link);
    do_read();
}

void websocket_session::handle_message(hub_link& link) {
    // The message is one whole request: what the parser still lacks at its
    // end is missing. A request that does not parse is answered 400, never
    // handed on in part.
    web_request_parser parser;
    prepare_request_parser(parser);
    error_code ec;
    if (!parse_buffered_request(parser, link.buffer, ec))
        parser.put_eof(ec);
    // The request is taken out even after a parse error, because refuse builds its response from
    // it.
    WebRequest request = parser.release();
    link.buffer.clear(); // bytes after the first request are dropped
    // The sender holds the session, not the link. A response that is ready only after the
    // connection was lost therefore joins the queue and goes out on the next one.
    WebResponseSender send = [self = shared_from_this()](WebResponse&& response) {
        self->send_response(std::move(response));
    };
    // Uses request and send by reference, so it must not be called once they have been moved into
    // handle_request.
    const auto refuse = [&] {
        WebResponse response = prepare_web_response(request);
        set_bad_request(response);
        send(std::move(response));
    };
    if (ec) {
        ::fail(ec, "parse Ostrel request", kName);
        return refuse();
    }

    std::string source;
    // A request without the field has an empty source, which is_valid_hub_source accepts. If the
    // field occurs more than once, the first gives the source and erase removes them all, so none
    // is handed on.
    if (const auto field = request.find(kSourceField); field != request.end()) {
        source.assign(field->value().data(), field->value().size());
        request.erase(kSourceField);
    }
    if (!is_valid_hub_source(source)) {
        std::string shown;
        append_control_escaped(shown, source);
        log_error("%s: refused a request whose %s \"%s\" cannot be passed on", kName,
                  kSourceField, shown.c_str());
        return refuse();
    }
    http_session::handle_request(owner_, source, std::move(request), std::move(send));
}

// May be called from any thread. dispatch runs the work at once when already on the strand, as for
// a refusal in handle_message, and otherwise passes it over to the strand.
void websocket_session::send_response(WebResponse&& response) {
    net::dispatch(strand_, [self = shared_from_this(), response = std::move(response)] {
        self->queue_hub_response(response);
    });
}

// Head and body become one string and so one WebSocket message. Responses queue in the order they
// are finished, which need not be the order of the requests.
void websocket_session::queue_hub_response(const WebResponse& response) {
    auto text = std::make_shared<std::string>(format_response_head(response));
    text->append(response.body());
    outgoing_.push_back(std::move(text));
    if (timing_.on_queued)
        timing_.on_queued(outgoing_.size());
    do_write();
}

void websocket_session::do_write() {
    // While the connection is down the queue waits for the next handshake.
    if (!open_ || writing_ || outgoing_.empty())
        return;
    start_ping_timer(); // a write postpones the next ping
    writing_ = true;
    // The handler shares the text because async_write does not copy it. After a failure the same
    // text can be sent on a new link while the old link's write is still pending.
    const std::shared_ptr<const std::string> text = outgoing_.front();
    link_->ws.async_write(net::buffer(*text),
                          on_strand([self = shared_from_this(), link = link_,
                                     text](const error_code& ec, std::size_t) {
                              self->on_write(link, ec);
                          }));
}

void websocket_session::on_write(const link_ptr& link, const error_code& ec) {
    // A stale completion must not reach the pop: the head may by then be in the middle of the new
    // connection's write.
    if (stale(*link))
        return;
    writing_ = false;
    if (ec) {
        fail(ec, "write Ostrel response"); // the text stays at the head
        return;
    }
    // Removed only after a successful write, so a response cut off by a lost connection is sent
    // again from its start on the next one.
    outgoing_.pop_front();
    do_write();
}

} // namespace

// Returns at once; connecting and later failures happen on the network threads, and a failure is
// retried, not reported to the caller.
void start_hub_connection(net::io_context& network, net::ssl::context& tls, CDorvex& owner,
                          const std::string& host, const std::string& port, hub_timing timing) {
    std::make_shared<websocket_session>(network, tls, owner, host, port, std::move(timing))
        ->start();
}

void decorate_hub_request(const COnlineIdTable& online_ids, HubHandshakeRequest& request) {
    request.set(http::field::user_agent, kDorvexServerField);
    add_hub_auth_fields(online_ids, request);
}

void add_hub_auth_fields(const COnlineIdTable& online_ids, HubHandshakeRequest& request) {
    online_ids.for_each_company([&](int company, int online_id, const std::string& credential) {
        // The length 3 is needed to include the NUL, at which a plain literal would end. Any of
        // these characters would break the header field, so that company is skipped while the
        // others still log in.
        if (credential.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            log_error("%s: company %d is left out of the hub login: its credential holds a line "
                      "break or NUL",
                      kName, company);
            return;
        }
        // insert adds a field for each company, where set would leave only the last. Online id 77
        // with credential abc gives "77:abc".
        request.insert(kAuthField, std::to_string(online_id) + ":" + credential);
    });
}

bool is_valid_hub_source(std::string_view source) {
    for (const char c : source) {
        // Where char is signed, a byte such as 0xE9 is negative and would pass for a control
        // character without the cast. Bytes from 0x80 up are accepted, a tab (0x09) is not.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    // The sequence that ends an XML comment is refused too, anywhere in the source.
    return source.find("-->") == std::string_view::npos;
}
