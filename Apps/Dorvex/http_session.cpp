/*
 * Serves one HTTP connection: it reads requests, has a worker thread answer the accepted ones and
 * writes the responses in the order the requests came. The base class runs the read, timer and
 * write chains; the plain and TLS subclasses supply the socket operations and the way a connection
 * ends. Session state is touched on the strand, and a worker's answer returns to it through
 * send_response. Each asynchronous handler holds a shared pointer to the session, so a session
 * with no operation or job left is destroyed and its socket closes.
 */
#include "http_session.h"

#include "dorvex.h"
#include "net_fail.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <atomic>
#include <utility>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = net::ip::tcp;

// Atomic, so that it can be changed while sessions run. A new value counts from the next timer
// start; a wait already running keeps its old expiry.
std::atomic<std::int64_t> g_time_limit_ms{15000};

constexpr char kSessionName[] = "HTTP";
constexpr char kBadRequestBody[] = "Bad request\r\n";
constexpr char kLocalSource[] = "LOCAL";
// At most this much is read at once.
constexpr std::size_t kReadLimit = 65536;

// The job a worker thread runs for an accepted request.
struct request_job {
    // Not owned: the daemon object must outlive the queued jobs.
    CDorvex* owner;
    std::string source;
    WebRequest request;
    WebResponse response;
    WebResponseSender send;

    // Runs once, since it moves the response away. An empty source is passed on as null. The
    // payload fields are set after the handler has filled the body, because the content length
    // depends on it.
    void operator()() {
        owner->core().handle_web_request(request, response,
                                         source.empty() ? nullptr : source.c_str());
        response.prepare_payload();
        send(std::move(response));
    }
};

class plain_http_session final : public http_session {
public:
    // The base is built first and reads the executor and the peer address from the socket, so the
    // move into stream_ must come after it.
    plain_http_session(tcp::socket&& socket, beast::flat_buffer&& buffer, CDorvex& owner,
                       const error_code& detect_error)
        : http_session(socket, std::move(buffer), owner, detect_error),
          stream_(std::move(socket)) {}

    void start() {
        net::dispatch(strand_, [self = shared_from_this(), this] { do_read(); });
    }

private:
    tcp::socket& socket() override { return stream_; }
    void read_some(net::mutable_buffer buffer, io_completion done) override {
        stream_.async_read_some(buffer, std::move(done));
    }
    void write_some(const std::vector<net::const_buffer>& buffers, io_completion done) override {
        stream_.async_write_some(buffers, std::move(done));
    }
    // Shuts the connection down for sending; the socket is closed when the
    // session is released.
    void do_eof() override {
        closing_ = true;
        error_code ignored;
        stream_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    tcp::socket stream_;
};

class ssl_http_session final : public http_session {
public:
    ssl_http_session(tcp::socket&& socket, net::ssl::context& tls, beast::flat_buffer&& buffer,
                     CDorvex& owner)
        : http_session(socket, std::move(buffer), owner), stream_(std::move(socket), tls) {}

    // The handshake takes the bytes read during detection as its first input.
    void start() {
        // The timer covers the handshake too; no response is owed yet, so start_timer does set a
        // limit. The data in buffer_ must stay untouched until the handler learns how much of it
        // was used.
        net::dispatch(strand_, [self = shared_from_this(), this] {
            start_timer();
            stream_.async_handshake(net::ssl::stream_base::server, buffer_.data(),
                                    on_strand([this](const error_code& ec, std::size_t used) {
                                        on_handshake(ec, used);
                                    }));
        });
    }

private:
    // A TLS write sends only its first buffer: smaller pieces are gathered
    // into one, so that a response goes in few records.
    static constexpr std::size_t kGatherLimit = 16384;

    tcp::socket& socket() override { return stream_.next_layer(); }
    void read_some(net::mutable_buffer buffer, io_completion done) override {
        stream_.async_read_some(buffer, std::move(done));
    }
    void write_some(const std::vector<net::const_buffer>& buffers, io_completion done) override {
        // A small head and its body are joined: a head of 200 bytes and a body of 20000 give a
        // first piece of 200 + 16184 = 16384 bytes. Once that is written, the remaining 3816 bytes
        // are a single buffer and go out directly. gathered_ is a member because its bytes must
        // live until the write completes.
        if (buffers.size() == 1 || buffers.front().size() >= kGatherLimit) {
            stream_.async_write_some(buffers.front(), std::move(done));
            return;
        }
        gathered_.clear();
        for (const net::const_buffer& piece : buffers) {
            const std::size_t take = std::min(piece.size(), kGatherLimit - gathered_.size());
            gathered_.append(static_cast<const char*>(piece.data()), take);
            if (gathered_.size() == kGatherLimit)
                break;
        }
        stream_.async_write_some(net::buffer(gathered_), std::move(done));
    }
    // Sends the TLS close message, within the time limit.
    void do_eof() override {
        // Tells on_timer to close the socket outright if the peer never answers the close message.
        closing_ = true;
        start_timer();
        stream_.async_shutdown(net::bind_executor(
            strand_, [self = shared_from_this(), this](const error_code& ec) { on_shutdown(ec); }));
    }

    void on_handshake(const error_code& ec, std::size_t used) {
        cancel_timer();
        if (ec) {
            fail(ec, "complete HTTPS handshake");
            return;
        }
        // Drops the handshake bytes, which would otherwise be parsed as the start of an HTTP
        // request.
        buffer_.consume(used);
        do_read();
    }

    void on_shutdown(const error_code& ec) {
        cancel_timer();
        // Many clients drop the connection without a TLS close message of their own, so these two
        // errors are not logged.
        if (ec && ec != net::ssl::error::stream_truncated && ec != net::error::eof)
            fail(ec, "complete shutdown");
    }

    net::ssl::stream<tcp::socket> stream_;
    std::string gathered_;
};

// The cast holds only for sockets that run directly on an io_context.
net::io_context& ContextOf(tcp::socket& socket) {
    return static_cast<net::io_context&>(socket.get_executor().context());
}

} // namespace

std::chrono::milliseconds http_session_time_limit() {
    return std::chrono::milliseconds(g_time_limit_ms.load());
}

void set_http_session_time_limit(std::chrono::milliseconds limit) {
    g_time_limit_ms = limit.count();
}

bool is_private_address(std::uint32_t address) {
    return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1) ||
           (address >> 16) == ((192u << 8) | 168);
}

std::string request_source(const net::ip::address& address) {
    if (address.is_loopback())
        return kLocalSource;
    if (address.is_v6()) {
        const net::ip::address_v6 v6 = address.to_v6();
        if (!v6.is_v4_mapped())
            return v6.to_bytes()[0] == 0xFD ? kLocalSource : "";
        return is_private_address(net::ip::make_address_v4(net::ip::v4_mapped, v6).to_uint())
                   ? kLocalSource
                   : "";
    }
    return is_private_address(address.to_v4().to_uint()) ? kLocalSource : "";
}

// Targets are compared by prefix and case, so a query string after the path does not matter. A
// "/raw" target needs a local source.
bool accepts_web_request(const WebRequest& request, std::string_view source) {
    if (request.method() != http::verb::post)
        return false;
    const std::string_view target(request.target().data(), request.target().size());
    return target.starts_with("/web") || (target.starts_with("/raw") && !source.empty());
}

// Must run before the parser gets its first bytes, so that the limits hold for the whole message.
// Eager parsing lets one put go on from the header into the body.
void prepare_request_parser(web_request_parser& parser) {
    parser.header_limit(kHttpHeaderLimit);
    parser.body_limit(kHttpBodyLimit);
    parser.eager(true);
}

// True means the message is complete or has failed, as ec tells; false asks for more bytes. Bytes
// after a complete message stay in the buffer for the next request.
bool parse_buffered_request(web_request_parser& parser, beast::flat_buffer& buffer,
                            error_code& ec) {
    while (buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        // Not a failure here: the incomplete part stays in the buffer and is parsed again once
        // more bytes have arrived.
        if (ec == http::error::need_more) {
            ec = {};
            return false;
        }
        if (ec || parser.is_done())
            return true;
        // Without progress another turn would see the same bytes and loop for ever.
        if (used == 0)
            return false;
    }
    return false;
}

// Builds the status line and fields without the body, so the payload fields must be set already.
// Version 11 becomes "HTTP/1.1".
std::string format_response_head(const WebResponse& response) {
    const unsigned version = response.version();
    std::string head = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
                       " " + std::to_string(response.result_int()) + " ";
    head.append(response.reason());
    head += "\r\n";
    for (const auto& field : response) {
        head.append(field.name_string());
        head += ": ";
        head.append(field.value());
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

WebResponse prepare_web_response(const WebRequest& request) {
    WebResponse response{http::status::ok, request.version()};
    response.set(http::field::server, kDorvexServerField);
    // How keep-alive is expressed depends on the HTTP version, which is therefore set first.
    response.keep_alive(request.keep_alive());
    if (const auto id = request.find("Ostrel-Id"); id != request.end())
        response.set("Ostrel-Id", id->value());
    return response;
}

// The response is prepared before the request is moved into the job. A refused request is answered
// on the calling thread, an accepted one from a worker thread, so send must work from both.
void http_session::handle_request(CDorvex& owner, const std::string& source, WebRequest&& request,
                                  WebResponseSender send) {
    WebResponse response = prepare_web_response(request);
    if (accepts_web_request(request, source)) {
        net::post(owner.worker_io(), request_job{&owner, source, std::move(request),
                                                 std::move(response), std::move(send)});
        return;
    }
    set_bad_request(response);
    send(std::move(response));
}

void set_bad_request(WebResponse& response) {
    response.result(http::status::bad_request);
    response.set(http::field::content_type, "text/plain");
    response.body() = kBadRequestBody;
    response.prepare_payload();
}

http_session::http_session(tcp::socket& socket, beast::flat_buffer&& buffer, CDorvex& owner,
                           const error_code& detect_error)
    : strand_(ContextOf(socket)), timer_(ContextOf(socket)), buffer_(std::move(buffer)),
      owner_(owner), detect_error_(detect_error) {
    error_code ec;
    remote_ = socket.remote_endpoint(ec); // a peer already gone leaves 0.0.0.0:0
}

http_session::~http_session() = default;

// Wraps a handler so that it runs on the strand and keeps the session alive; that is what makes
// the bare this in the callers' lambdas valid.
http_session::io_completion http_session::on_strand(io_handler handler) {
    return net::bind_executor(strand_, io_handler([self = shared_from_this(),
                                                   handler = std::move(handler)](
                                                      const error_code& ec, std::size_t bytes) {
                                  handler(ec, bytes);
                              }));
}

void http_session::start_timer() {
    // While a response is owed but not yet being written, the wait is for the worker and not for
    // the client, so no limit applies.
    if (!pending_.empty() && !closing_ && !writing_) {
        cancel_timer();
        return;
    }
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_after(http_session_time_limit());
    timer_.async_wait(net::bind_executor(
        strand_, [self = shared_from_this(), this, generation](const error_code& ec) {
            on_timer(ec, generation);
        }));
}

void http_session::cancel_timer() {
    ++timer_generation_;
    timer_.cancel();
}

void http_session::on_timer(const error_code& ec, std::uint64_t generation) {
    if (ec == net::error::operation_aborted)
        return;
    if (ec) {
        fail(ec, "wait on timeout");
        return;
    }
    // Cancelling cannot recall a wait that has expired and is already queued. If wait 7 is queued
    // when start_timer moves on to 8, its handler finds 7 != 8 and does nothing.
    if (generation != timer_generation_)
        return;
    error_code ignored;
    if (closing_) {
        // Ends a TLS shutdown that hangs.
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        return;
    }
    // The read, or a write that made no progress, ends with operation aborted.
    write_timed_out_ = writing_;
    socket().cancel(ignored);
}

// Each message gets a new parser, while buffer_ carries over. Buffered requests recurse through
// on_read; each adds an entry to pending_, and entries leave only in on_write, so
// kMaxPendingResponses bounds the depth.
void http_session::do_read() {
    start_timer();
    parser_.emplace();
    prepare_request_parser(*parser_);
    // A following request may be buffered already.
    error_code ec;
    if (parse_buffered_request(*parser_, buffer_, ec))
        on_read(ec);
    else
        read_more();
}

void http_session::read_more() {
    if (detect_error_) {
        // The error from detection is replayed as the result of the first read, and cleared so
        // that it counts once.
        const error_code ec = std::exchange(detect_error_, {});
        on_read_some(ec, 0);
        return;
    }
    read_some(buffer_.prepare(beast::read_size(buffer_, kReadLimit)),
              on_strand([this](const error_code& ec, std::size_t bytes) {
                  on_read_some(ec, bytes);
              }));
}

void http_session::on_read_some(const error_code& ec, std::size_t bytes) {
    if (ec == net::error::eof) {
        // The client closed: between requests that is the end of the stream,
        // within one a partial message.
        error_code result = http::error::end_of_stream;
        // Bytes already parsed make put_eof report a partial message, which on_read logs; an end
        // between requests passes quietly.
        if (parser_->got_some()) {
            result = {};
            parser_->put_eof(result);
        }
        on_read(result);
        return;
    }
    if (ec) {
        on_read(ec);
        return;
    }
    buffer_.commit(bytes);
    error_code result;
    if (parse_buffered_request(*parser_, buffer_, result))
        on_read(result);
    else
        read_more();
}

void http_session::on_read(const error_code& ec) {
    // During a write the timer belongs to that write and must go on running.
    if (!writing_)
        cancel_timer();
    if (ec == net::error::operation_aborted || ec == http::error::end_of_stream ||
        ec == net::ssl::error::stream_truncated) {
        // The client closed, or the time limit ran out: the responses owed
        // are still written, then the connection ends.
        keep_alive_ = false;
        if (pending_.empty())
            do_eof();
        return;
    }
    if (ec) {
        fail(ec, "read request");
        keep_alive_ = false;
        return;
    }
    WebRequest request = parser_->release();
    keep_alive_ = request.keep_alive();
    const std::string source = request_source(remote_.address());
    const std::uint32_t sequence_id = next_sequence_id_++;
    // The place is reserved before the request is handled: a refused request may be answered
    // inside handle_request, and deliver_response drops a response whose entry it cannot find.
    pending_.push_back({sequence_id, {}, false});
    handle_request(owner_, source, std::move(request),
                   [self = shared_from_this(), sequence_id](WebResponse&& response) {
                       self->send_response(sequence_id, std::move(response));
                   });
    // At the limit reading pauses until on_write has removed an entry.
    if (keep_alive_ && pending_.size() < kMaxPendingResponses)
        do_read();
}

void http_session::send_response(std::uint32_t sequence_id, WebResponse&& response) {
    net::dispatch(strand_, [self = shared_from_this(), sequence_id,
                            response = std::move(response)]() mutable {
        self->deliver_response(sequence_id, std::move(response));
    });
}

void http_session::deliver_response(std::uint32_t sequence_id, WebResponse&& response) {
    for (pending_response& entry : pending_) {
        if (entry.sequence_id != sequence_id)
            continue;
        entry.response = std::move(response);
        entry.ready = true;
        // Only the head may be written. If the second of two requests is answered first, its
        // response waits here until on_write has finished the first and finds it ready.
        if (&entry == &pending_.front() && !writing_)
            write_if_ready(entry);
        return;
    }
}

void http_session::write_if_ready(pending_response& entry) {
    if (entry.ready)
        write_response(entry.response);
}

void http_session::write_response(WebResponse& response) {
    // Points into the head entry of pending_, which must stay in place until on_write.
    written_ = &response;
    written_head_ = format_response_head(response);
    written_bytes_ = 0;
    // Set before start_timer, which would otherwise see a response owed and set no limit.
    writing_ = true;
    write_timed_out_ = false;
    start_timer();
    write_more();
}

// Treats head and body as one run of bytes. With a head of 200 bytes, 150 written leaves 50 of the
// head and the whole body; 700 written continues at byte 500 of the body.
void http_session::write_more() {
    const std::string& body = written_->body();
    write_buffers_.clear();
    if (written_bytes_ < written_head_.size()) {
        write_buffers_.emplace_back(net::buffer(written_head_) + written_bytes_);
        write_buffers_.emplace_back(net::buffer(body));
    } else {
        write_buffers_.emplace_back(net::buffer(body) + (written_bytes_ - written_head_.size()));
    }
    write_some(write_buffers_, on_strand([this](const error_code& ec, std::size_t bytes) {
                   on_write_some(ec, bytes);
               }));
}

void http_session::on_write_some(const error_code& ec, std::size_t bytes) {
    if (ec) {
        on_write(ec);
        return;
    }
    written_bytes_ += bytes;
    if (written_bytes_ >= written_head_.size() + written_->body().size()) {
        on_write(ec);
        return;
    }
    start_timer(); // progress: the write's time limit starts again
    write_more();
}

void http_session::on_write(const error_code& ec) {
    written_ = nullptr;
    writing_ = false;
    // The write's time limit ends here; what follows sets the next one.
    cancel_timer();
    if (ec) {
        if (write_timed_out_)
            fail(net::error::timed_out, "write response");
        else if (ec != net::error::connection_reset && ec != net::error::broken_pipe)
            fail(ec, "write response");
        return; // the entry stays at the head; nothing more is started
    }
    // A response that closes the connection ends reading.
    if (pending_.front().response.need_eof())
        keep_alive_ = false;
    // Taken before the removal, because a full queue is the sign that on_read stopped reading.
    // Below the limit a read is still under way, and a second one must not be started beside it.
    const std::size_t pending_before = pending_.size();
    pending_.pop_front();
    if (!pending_.empty())
        write_if_ready(pending_.front());
    if (keep_alive_ && pending_before == kMaxPendingResponses)
        do_read(); // reading was paused
    else if (keep_alive_ || !pending_.empty())
        start_timer();
    else
        do_eof();
}

void http_session::fail(const error_code& ec, std::string_view what) const {
    const std::string step = std::string(what) + " (" + remote_.address().to_string() + ":" +
                             std::to_string(remote_.port()) + ")";
    ::fail(ec, step, kSessionName);
}

void start_plain_http_session(tcp::socket&& socket, beast::flat_buffer&& buffer, CDorvex& owner,
                              const error_code& detect_error) {
    // The session must be owned by a shared pointer before start, which calls shared_from_this.
    // This pointer is dropped at once; the handlers keep the session alive.
    std::make_shared<plain_http_session>(std::move(socket), std::move(buffer), owner, detect_error)
        ->start();
}

void start_ssl_http_session(tcp::socket&& socket, net::ssl::context& tls,
                            beast::flat_buffer&& buffer, CDorvex& owner) {
    std::make_shared<ssl_http_session>(std::move(socket), tls, std::move(buffer), owner)->start();
}
