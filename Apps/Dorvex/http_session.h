// HTTP sessions: one accepted connection after protocol detection, over plain
// TCP (plain_http_session) or TLS (ssl_http_session), both on the common base
// http_session. A session reads HTTP/1.x requests one after another
// (pipelined ones too), routes each (handle_request, shared with the hub
// connection), lets a worker thread of the owner answer the accepted ones
// through the web request handler, and writes the responses in the order of
// the requests, however the workers finish. At most 8 responses are pending;
// reading pauses until the first of them is written.
//
// Every completion of a session runs on its own strand on the network
// io_context; a session lives as long as one of its pending operations or
// worker jobs holds a shared pointer to it.
//
// Time limit (15 s): a connection that owes nothing is closed after it, while
// reading, in the TLS handshake or in the TLS shutdown; a response write that
// makes no progress for that long fails with timed out. While a worker
// prepares a response there is no limit.
//
// The sessions drive Beast's parser themselves over the stream's read_some,
// and write a response as its head (status line and fields) and its body over
// the stream's write_some, so that the HTTP code is compiled once for both
// kinds of stream.
#pragma once

#include "http_listener.h"
#include "web_message.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

class CDorvex;

inline constexpr char kDorvexServerField[] = "Dorvex/2.33.0.62179";
inline constexpr std::size_t kHttpHeaderLimit = 8192;
inline constexpr std::uint64_t kHttpBodyLimit = 16777216;
inline constexpr std::size_t kMaxPendingResponses = 8;

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 (address as a number).
bool is_private_address(std::uint32_t address);
// The source of a request from this peer: "LOCAL" for loopback addresses,
// IPv6 addresses in fd00::/8 and private IPv4 addresses (also IPv4-mapped);
// otherwise empty.
std::string request_source(const boost::asio::ip::address& address);

// Whether the routing step gives the request to the web request handler: a
// POST whose target begins with "/web", or with "/raw" when the request has a
// source (both compared case-sensitively).
bool accepts_web_request(const WebRequest& request, std::string_view source);

using web_request_parser = boost::beast::http::request_parser<WebBody>;

// A new parser with the sessions' limits: header 8192 bytes, body 16 MiB.
void prepare_request_parser(web_request_parser& parser);

// Feeds the buffered bytes to the parser and consumes what it used. True
// when the parser is done or failed (ec set); false when it needs more bytes.
bool parse_buffered_request(web_request_parser& parser, boost::beast::flat_buffer& buffer,
                            boost::system::error_code& ec);

// The response the routing step starts from: the request's version and
// keep-alive, the Server field, and the request's Ostrel-Id field when it has
// one.
WebResponse prepare_web_response(const WebRequest& request);

// Turns a response into the routing step's refusal: 400, Content-Type
// "text/plain", body "Bad request\r\n", its Content-Length set.
void set_bad_request(WebResponse& response);

// The status line and the fields of a response, with the empty line after
// them.
std::string format_response_head(const WebResponse& response);

// Where the finished response of a routed request goes: called once, on a
// worker thread or, for a request answered at once, on the caller's.
using WebResponseSender = std::function<void(WebResponse&& response)>;

// One pending response, in request order.
struct pending_response {
    std::uint32_t sequence_id = 0;
    WebResponse response;
    bool ready = false;
};

class http_session : public std::enable_shared_from_this<http_session> {
public:
    virtual ~http_session();

    // The routing step, from the response of prepare_web_response. An
    // accepted request (accepts_web_request) becomes a job on the owner's
    // worker io_context that runs the web request handler and sends the
    // response; anything else is sent at once as 400 "Bad request\r\n"
    // (text/plain).
    static void handle_request(CDorvex& owner, const std::string& source, WebRequest&& request,
                               WebResponseSender send);

protected:
    using tcp = boost::asio::ip::tcp;
    using io_handler = std::function<void(const boost::system::error_code&, std::size_t)>;
    using strand_type = boost::asio::io_context::strand;
    // The one completion type of the streams' reads and writes.
    using io_completion = boost::asio::executor_binder<io_handler, strand_type>;

    // The strand and timer are made on the socket's io_context; buffer holds
    // the bytes read while the protocol was detected.
    http_session(tcp::socket& socket, boost::beast::flat_buffer&& buffer, CDorvex& owner,
                 const boost::system::error_code& detect_error = {});

    // What the stream decides (plain TCP or TLS). read_some and write_some
    // complete through the given completion; do_eof ends the connection
    // after the last response.
    virtual tcp::socket& socket() = 0;
    virtual void read_some(boost::asio::mutable_buffer buffer, io_completion done) = 0;
    virtual void write_some(const std::vector<boost::asio::const_buffer>& buffers,
                            io_completion done) = 0;
    virtual void do_eof() = 0;

    // A completion on the strand that keeps the session alive until it ran.
    io_completion on_strand(io_handler handler);

    // Arms the time limit, or cancels it while responses are owed and none
    // is being written.
    void start_timer();
    void cancel_timer();
    void do_read();
    // Logs the failure with the peer's address and port, context "HTTP".
    void fail(const boost::system::error_code& ec, std::string_view what) const;

    strand_type strand_;
    boost::asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    bool closing_ = false;

private:
    // generation tells a wait that ended just before the timer was cancelled
    // or set again from the current one.
    void on_timer(const boost::system::error_code& ec, std::uint64_t generation);
    void read_more();
    void on_read_some(const boost::system::error_code& ec, std::size_t bytes);
    void on_read(const boost::system::error_code& ec);
    void send_response(std::uint32_t sequence_id, WebResponse&& response);
    void deliver_response(std::uint32_t sequence_id, WebResponse&& response);
    void write_if_ready(pending_response& entry);
    void write_response(WebResponse& response);
    void write_more();
    void on_write_some(const boost::system::error_code& ec, std::size_t bytes);
    void on_write(const boost::system::error_code& ec);

    CDorvex& owner_;
    tcp::endpoint remote_;
    std::optional<web_request_parser> parser_;
    // The response being written: its head as text, and how much of head and
    // body went.
    const WebResponse* written_ = nullptr;
    std::string written_head_;
    std::size_t written_bytes_ = 0;
    std::vector<boost::asio::const_buffer> write_buffers_;
    std::deque<pending_response> pending_;
    std::uint32_t next_sequence_id_ = 0;
    bool keep_alive_ = false;
    bool writing_ = false;
    bool write_timed_out_ = false;
    std::uint64_t timer_generation_ = 0;
    // How the protocol detection's read ended when it failed: the first read
    // ends the same way without reading again (a socket read after its end
    // of stream was seen would wait for readiness that never comes).
    boost::system::error_code detect_error_;
};

// Start a session on an accepted connection: the plain one reads its first
// request (its first read ends with detect_error when the detection's read
// failed); the TLS one starts its server-side handshake with the buffered
// bytes as the first input.
void start_plain_http_session(boost::asio::ip::tcp::socket&& socket,
                              boost::beast::flat_buffer&& buffer, CDorvex& owner,
                              const boost::system::error_code& detect_error = {});
void start_ssl_http_session(boost::asio::ip::tcp::socket&& socket,
                            boost::asio::ssl::context& tls, boost::beast::flat_buffer&& buffer,
                            CDorvex& owner);
