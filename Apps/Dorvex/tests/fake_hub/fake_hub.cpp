/*
 * Runs a TLS WebSocket server on the loopback address that accepts, refuses or ignores clients and
 * records what they send. One thread runs io_, and the chain of accept, TLS handshake, upgrade
 * request and message loop runs in its callbacks. Calls that send or close are posted to that
 * thread, so the state of a connection needs no lock. Settings and recorded results are shared
 * with the test's threads and are guarded by lock_. Connections are numbered in the order they are
 * accepted, and the calls name them by that number.
 */
#include "fake_hub/fake_hub.h"

#include "support/child_process.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <strings.h>
#include <sys/ioctl.h>

#include <deque>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = net::ip::tcp;

// Large enough for the biggest response a test makes the daemon send.
constexpr std::size_t kHubReadLimit = 64 * 1024 * 1024;
constexpr std::size_t kDaemonMessageLimit = 16777216;

} // namespace

struct FakeHub::Impl {
    explicit Impl(net::io_context& io) : tls(net::ssl::context::tls_server), acceptor(io) {}
    net::ssl::context tls;
    tcp::acceptor acceptor;
    // Used on the io_ thread without a lock. Entries stay until the hub is destroyed, which keeps
    // a silent client's socket open although no operation holds it.
    std::map<int, std::shared_ptr<Connection>> connections;
};

struct FakeHub::Connection {
    Connection(tcp::socket&& socket, net::ssl::context& tls, int number, bool reading)
        : ws(std::move(socket), tls), number(number), reading(reading) {}

    websocket::stream<net::ssl::stream<tcp::socket>> ws;
    const int number;
    // Fixed when the connection is accepted; a later SetReading affects just the connections that
    // follow.
    const bool reading;
    // True from the WebSocket accept until a close has begun. Messages queued earlier wait in
    // outgoing, and no new write starts afterwards.
    bool open = false;
    bool writing = false;
    // A normal close or a half close waits for the queued messages; then
    // nothing more is sent.
    bool closing = false;
    bool half_closing = false;
    std::deque<std::string> outgoing;
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    http::response<http::string_body> refusal;
};

// Names are compared without regard to case. The lengths are compared first, as strncasecmp alone
// would accept a longer field that begins with the name. A header sent twice gives two values.
std::vector<std::string> FakeHub::Handshake::Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [field, value] : fields)
        if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0)
            values.push_back(value);
    return values;
}

FakeHub::FakeHub(const std::string& cert, const std::string& key)
    : impl_(std::make_unique<Impl>(io_)) {
    impl_->tls.use_certificate_chain_file(cert);
    impl_->tls.use_private_key_file(key, net::ssl::context::pem);
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({net::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    // The first accept must be queued before the thread starts: with no work, run would return at
    // once and the hub would never answer.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
}

// The join comes between the stop and the reset so that no callback can still be using the
// acceptor or the connections when they are destroyed.
FakeHub::~FakeHub() {
    io_.stop();
    thread_.join();
    impl_.reset();
}

// The answer is read twice: at the accept for kSilent and after the upgrade request for kRefuse. A
// switch to kRefuse in between therefore still reaches a connection already under way.
void FakeHub::SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = answer;
}

void FakeHub::SetReading(bool reading) {
    std::lock_guard<std::mutex> guard(lock_);
    reading_ = reading;
}

void FakeHub::OnMessage(std::function<void(int, std::string&&)> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    on_message_ = std::move(callback);
}

void FakeHub::Accept() {
    impl_->acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (ec)
            return; // the hub is going
        Answer answer;
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> guard(lock_);
            answer = answer_;
            // With no reads to empty it, a small receive buffer fills soon, so the client's writes
            // back up after less data.
            if (!reading_) {
                error_code ignored;
                socket.set_option(tcp::socket::receive_buffer_size(16384), ignored);
            }
            // Taken while the socket is still here, since the next statement moves it away;
            // accepted_ + 1 is the number that the increment there gives.
            descriptors_[accepted_ + 1] = socket.native_handle();
            connection =
                std::make_shared<Connection>(std::move(socket), impl_->tls, ++accepted_, reading_);
        }
        impl_->connections[connection->number] = connection;
        if (answer != Answer::kSilent)
            Start(connection);
        Accept();
    });
}

void FakeHub::Start(const std::shared_ptr<Connection>& connection) {
    connection->ws.read_message_max(kHubReadLimit);
    connection->ws.binary(true);
    // Beast calls this from within a read, so pings are counted just for connections that are
    // being read. It captures the number and not the shared pointer, because a stream that holds
    // its own connection would keep it from being freed.
    connection->ws.control_callback([this, number = connection->number](
                                        websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::ping)
            return;
        std::lock_guard<std::mutex> guard(lock_);
        ++pings_[number];
    });
    connection->ws.next_layer().async_handshake(
        net::ssl::stream_base::server, [this, connection](const error_code& ec) {
            if (ec)
                return;
            // The upgrade request is read here and not by the WebSocket stream, so that its target
            // and fields can be recorded and the answer can still be a refusal.
            http::async_read(
                connection->ws.next_layer(), connection->buffer, connection->upgrade,
                [this, connection](const error_code& ec, std::size_t) {
                    if (ec)
                        return;
                    Handshake handshake;
                    handshake.connection = connection->number;
                    handshake.target = std::string(connection->upgrade.target());
                    for (const auto& field : connection->upgrade)
                        handshake.fields.emplace_back(std::string(field.name_string()),
                                                      std::string(field.value()));
                    Answer answer;
                    {
                        std::lock_guard<std::mutex> guard(lock_);
                        handshakes_.push_back(std::move(handshake));
                        answer = answer_;
                    }
                    if (answer == Answer::kRefuse) {
                        // The response is a member because the write refers to it until it
                        // completes. 11 stands for HTTP/1.1.
                        connection->refusal = {http::status::forbidden, 11};
                        connection->refusal.body() = "refused\n";
                        connection->refusal.prepare_payload();
                        connection->refusal.keep_alive(false);
                        http::async_write(connection->ws.next_layer(), connection->refusal,
                                          [connection](const error_code&, std::size_t) {
                                              error_code ignored;
                                              beast::get_lowest_layer(connection->ws)
                                                  .close(ignored);
                                          });
                        return;
                    }
                    connection->ws.async_accept(connection->upgrade,
                                                [this, connection](const error_code& ec) {
                                                    if (ec)
                                                        return;
                                                    connection->open = true;
                                                    Write(connection);
                                                    if (connection->reading)
                                                        Read(connection);
                                                });
                });
        });
}

void FakeHub::Read(const std::shared_ptr<Connection>& connection) {
    connection->buffer.clear();
    connection->ws.async_read(connection->buffer, [this, connection](const error_code& ec,
                                                                     std::size_t) {
        std::function<void(int, std::string&&)> callback;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (ec)
                return;
            messages_[connection->number].push_back(
                beast::buffers_to_string(connection->buffer.data()));
            // Copied so that it can be called after lock_ is released; the callback can then use
            // hub calls that take the same mutex. The message is recorded first, so those calls
            // already see it.
            callback = on_message_;
        }
        if (callback)
            callback(connection->number,
                     beast::buffers_to_string(connection->buffer.data()));
        Read(connection);
    });
}

// Takes the next step for the queue: it sends the front message, or carries out a requested close
// once the queue is empty. It does nothing before the upgrade or while a write is under way, as
// its completion calls this again. A half close wins if both kinds were asked for.
void FakeHub::Write(const std::shared_ptr<Connection>& connection) {
    if (!connection->open || connection->writing)
        return;
    if (connection->outgoing.empty()) {
        if (connection->half_closing) {
            connection->open = false;
            error_code ignored;
            // Ends just the sending side of the TCP connection, so the client sees the stream end
            // without a TLS or WebSocket close.
            beast::get_lowest_layer(connection->ws).shutdown(tcp::socket::shutdown_send, ignored);
        } else if (connection->closing) {
            // The stream takes one close, and only while no message is being
            // written: the close frame goes after the last one.
            connection->open = false;
            connection->ws.async_close(websocket::close_code::normal,
                                       [connection](const error_code&) {});
        }
        return;
    }
    connection->writing = true;
    // The buffer refers to the string in the queue, so the entry is removed after the write is
    // done; a deque leaves its elements in place when more are added at the end.
    connection->ws.async_write(net::buffer(connection->outgoing.front()),
                               [this, connection](const error_code& ec, std::size_t) {
                                   connection->writing = false;
                                   if (ec)
                                       return;
                                   connection->outgoing.pop_front();
                                   Write(connection);
                               });
}

// An unknown number is ignored without a report. Actions posted from one thread run in order, so a
// Send followed by a Close puts the message ahead of the close frame.
template <class Action> void FakeHub::OnConnection(int number, Action action) {
    net::post(io_, [this, number, action = std::move(action)]() mutable {
        const auto found = impl_->connections.find(number);
        if (found != impl_->connections.end())
            action(found->second);
    });
}

void FakeHub::Send(int connection, std::string message) {
    OnConnection(connection,
                 [this, message = std::move(message)](const std::shared_ptr<Connection>& c) {
                     c->outgoing.push_back(message);
                     Write(c);
                 });
}

void FakeHub::SendOversize(int connection) {
    Send(connection, std::string(kDaemonMessageLimit + 1, 'x'));
}

void FakeHub::Close(int connection) {
    OnConnection(connection, [this](const std::shared_ptr<Connection>& c) {
        c->closing = true;
        Write(c);
    });
}

void FakeHub::HalfClose(int connection) {
    OnConnection(connection, [this](const std::shared_ptr<Connection>& c) {
        c->half_closing = true;
        Write(c);
    });
}

int FakeHub::Connections() const {
    std::lock_guard<std::mutex> guard(lock_);
    return accepted_;
}

std::vector<FakeHub::Handshake> FakeHub::Handshakes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return handshakes_;
}

std::vector<std::string> FakeHub::Messages(int connection) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = messages_.find(connection);
    return found == messages_.end() ? std::vector<std::string>{} : found->second;
}

// Asks the kernel how many received bytes the hub has not read yet. These are bytes of the TLS
// stream, not message lengths. An unknown number or a failed query gives 0.
int FakeHub::Unread(int connection) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = descriptors_.find(connection);
    int bytes = 0;
    if (found == descriptors_.end() || ::ioctl(found->second, FIONREAD, &bytes) != 0)
        return 0;
    return bytes;
}

int FakeHub::Pings(int connection) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = pings_.find(connection);
    return found == pings_.end() ? 0 : found->second;
}

bool FakeHub::WaitForConnections(int count, int timeout_ms) const {
    return WaitUntil([&] { return Connections() >= count; }, timeout_ms);
}

bool FakeHub::WaitForHandshakes(std::size_t count, int timeout_ms) const {
    return WaitUntil([&] { return Handshakes().size() >= count; }, timeout_ms);
}

// Checks the count under the lock instead of through Messages, which would copy the stored
// messages on each poll.
bool FakeHub::WaitForMessages(int connection, std::size_t count, int timeout_ms) const {
    return WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock_);
            const auto found = messages_.find(connection);
            return found != messages_.end() && found->second.size() >= count;
        },
        timeout_ms);
}

bool FakeHub::WaitForPings(int connection, int count, int timeout_ms) const {
    return WaitUntil([&] { return Pings(connection) >= count; }, timeout_ms);
}
