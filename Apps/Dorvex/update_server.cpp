// CUpdate and its sessions on Boost.Asio and Boost.Beast. The acceptor runs on
// a strand of its own and every connection on another, all on the network
// io_context. Pending operations hold shared pointers to the session and to the
// server, so both live as long as anything is under way.
#include "update_server.h"

#include "dorvex.h"
#include "event_log.h"
#include "net_socket.h"
#include "update_orvs_control.h"
#include "update_session_id.h"

#include "platform/profile.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>


#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

using Strand = net::strand<net::io_context::executor_type>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::uint32_t kTextBuffer = 1024;
// How long a connection may take to send a request and take its reply.
constexpr std::chrono::seconds kRequestTimeout{30};

std::string ServerField() {
    return std::string(kDorvexDisplayName) + "/" + kDorvexVersion;
}

std::string_view FieldValue(const Request& request, http::field field) {
    const auto value = request[field];
    return {value.data(), value.size()};
}


void ThrowOnError(const beast::error_code& error, const char* step) {
    if (error)
        throw std::system_error(error, step); // "bind: Address already in use"
}

// The address to listen on from the setting's text; an IPv4 address becomes
// its IPv4-mapped IPv6 form, so that the one IPv6 acceptor takes it.
net::ip::address_v6 ListeningAddress(const std::string& text) {
    beast::error_code error;
    const net::ip::address address = net::ip::make_address(text, error);
    if (error)
        throw std::invalid_argument("Server.UpdateAddress is invalid. Must be an IP address.");
    if (address.is_v4())
        return net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4());
    return address.to_v6();
}

class CUpdate : public std::enable_shared_from_this<CUpdate> {
public:
    class Session;

    // Reads the settings, opens the acceptor and listens; throws after logging
    // a start-up failure. With updates disabled the acceptor stays closed.
    CUpdate(net::io_context& io, const std::string& ini_path);

    bool Listening() const { return acceptor_.is_open(); }
    // Starts accepting one connection; each accepted one gets a new strand.
    void DoAccept();
    // Closes the acceptor and every session, each on its own strand, and waits
    // until every session has ended. Called once, by the owner's release.
    void Stop();

    // Routes one parsed request of the session and starts its reply.
    void HandleRequest(const std::shared_ptr<Session>& session);
    void DropSession(const std::shared_ptr<Session>& session);

private:
    void OnAccept(beast::error_code error, tcp::socket socket);
    // Starts the next accept after kAcceptRetryDelay.
    void RetryAccept();
    void CloseAcceptor();
    // True when the Cookie field carries the current session id (the caller
    // holds the session id lock).
    bool CheckSessionCookie(std::string_view cookie) const;

    net::io_context& io_;
    // Keeps the network threads running until the stop, so that what the stop
    // posts always finds a thread, also when nothing else gives them work.
    net::executor_work_guard<net::io_context::executor_type> work_;
    Strand acceptor_strand_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    // Set while accepting waits for resources: the episode is logged once.
    bool out_of_resources_ = false;
    std::string user_agent_;

    std::mutex sessions_mutex_;
    std::condition_variable sessions_ended_;
    std::list<std::shared_ptr<Session>> sessions_;
    bool stopping_ = false;

    // Held through each /prepare and /orvs/ request, so that service controls
    // never overlap and always check the id of the latest /prepare.
    std::mutex session_id_mutex_;
    std::string session_id_; // empty until the first /prepare
};

// One connection: reads a request, has the server handle it, writes the reply,
// and reads again while the connection is kept alive.
class CUpdate::Session : public std::enable_shared_from_this<Session> {
public:
    // Takes the peer's address for the log lines; throws when it is unknown.
    explicit Session(tcp::socket&& socket);
    ~Session();

    const std::string& Remote() const { return remote_; }
    const Request& GetRequest() const { return request_; }
    net::any_io_executor Executor() { return stream_.get_executor(); }

    void DoRead(std::shared_ptr<CUpdate> server);
    void SendStatus(http::status status, std::shared_ptr<CUpdate> server);
    void SendJson(std::string json, const std::string& session_id, std::shared_ptr<CUpdate> server);
    // Shuts the socket down both ways and closes it, ignoring errors.
    void Close();
    // True once the socket was closed: by a stop, whose close may run on the
    // strand before the handler of an operation that had already completed,
    // or by the time-out.
    bool Closed();

private:
    void OnRead(std::shared_ptr<CUpdate> server, beast::error_code error, std::size_t);
    void Send(std::shared_ptr<CUpdate> server, Response&& response);
    void OnWrite(std::shared_ptr<CUpdate> server, std::shared_ptr<Response> response,
                 beast::error_code error, std::size_t);
    // A response with the fields every reply starts with.
    Response NewResponse(http::status status, const char* content_type) const;

    std::string remote_; // "[address]:port"
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    Request request_;
};

CUpdate::CUpdate(net::io_context& io, const std::string& ini_path)
    : io_(io), work_(io.get_executor()), acceptor_strand_(net::make_strand(io)),
      acceptor_(acceptor_strand_), retry_(acceptor_strand_) {
    try {
        if (platform::GetProfileInt("Server", "NoUpdates", 0, ini_path) == 1) {
            log_message(kEventInformation, "Updates are disabled in the configuration file");
            return;
        }
        const std::int32_t port = platform::GetProfileInt("Server", "UpdatePort", 2294, ini_path);
        if (port < 1024 || port > 65535)
            throw std::invalid_argument(
                "Server.UpdatePort is invalid. Must be between 1024 and 65535.");
        user_agent_ = platform::ProfileString("Server", "UpdateUserAgent", kDefaultUpdateUserAgent,
                                              kTextBuffer, ini_path);
        if (user_agent_.empty())
            user_agent_ = kDefaultUpdateUserAgent;
        const net::ip::address_v6 address = ListeningAddress(platform::ProfileString(
            "Server", "UpdateAddress", kDefaultUpdateAddress, kTextBuffer, ini_path));

        beast::error_code error;
        acceptor_.open(tcp::v6(), error);
        ThrowOnError(error, "open");
        SetCloseOnExec(acceptor_.native_handle(), error);
        ThrowOnError(error, "open");
        // IPv4 clients come in through the same socket, as IPv4-mapped addresses.
        acceptor_.set_option(net::ip::v6_only(false), error);
        ThrowOnError(error, "set_option");
        acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        ThrowOnError(error, "set_option");
        acceptor_.bind(tcp::endpoint(address, static_cast<unsigned short>(port)), error);
        ThrowOnError(error, "bind");
        acceptor_.listen(net::socket_base::max_listen_connections, error);
        ThrowOnError(error, "listen");
        log_message(kEventInformation, "Update server listening on port %d", port);
    } catch (const std::exception& e) {
        log_error("[CUpdate] startup error: %s", e.what());
        CloseAcceptor();
        throw;
    }
}

void CUpdate::DoAccept() {
    acceptor_.async_accept(net::make_strand(io_),
                           beast::bind_front_handler(&CUpdate::OnAccept, shared_from_this()));
}

void CUpdate::OnAccept(beast::error_code error, tcp::socket socket) {
    if (!error) {
        out_of_resources_ = false;
        try {
            beast::error_code ignored;
            SetCloseOnExec(socket.native_handle(), ignored);
            auto session = std::make_shared<Session>(std::move(socket));
            std::lock_guard lock(sessions_mutex_);
            if (stopping_) {
                session->Close();
            } else {
                sessions_.push_back(session);
                // Posted under the lock, so that a stop's close comes after it
                // on the session's strand.
                net::post(session->Executor(),
                          [session, self = shared_from_this()] { session->DoRead(self); });
            }
        } catch (const std::exception& e) {
            log_error("[CUpdate] socket accept error: %s", e.what());
        }
    }
    // Accepting goes on after other errors, but never on a closed acceptor.
    if (error == net::error::operation_aborted || !acceptor_.is_open())
        return;
    if (OutOfResources(error)) {
        if (!out_of_resources_)
            log_error("[CUpdate] socket accept error: %s", ErrorMessage(error).c_str());
        out_of_resources_ = true;
        RetryAccept();
        return;
    }
    DoAccept();
}

void CUpdate::RetryAccept() {
    retry_.expires_after(kAcceptRetryDelay);
    retry_.async_wait([self = shared_from_this()](const beast::error_code& error) {
        if (!error && self->acceptor_.is_open())
            self->DoAccept();
    });
}

void CUpdate::CloseAcceptor() {
    retry_.cancel();
    beast::error_code ignored;
    acceptor_.close(ignored);
}

void CUpdate::Stop() {
    std::list<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(sessions_mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        open = sessions_;
    }
    if (io_.stopped()) {
        // No thread runs the handlers any more: close everything here.
        CloseAcceptor();
        for (const auto& session : open)
            session->Close();
        std::lock_guard lock(sessions_mutex_);
        sessions_.clear();
        work_.reset();
        return;
    }
    std::promise<void> acceptor_closed;
    net::post(acceptor_strand_, [this, &acceptor_closed] {
        CloseAcceptor();
        acceptor_closed.set_value();
    });
    // Each close ends the session's pending read or write, whose handler then
    // drops the session.
    for (const auto& session : open)
        net::post(session->Executor(), [session] { session->Close(); });
    open.clear();
    acceptor_closed.get_future().wait();
    std::unique_lock lock(sessions_mutex_);
    sessions_ended_.wait(lock, [this] { return sessions_.empty(); });
    work_.reset();
}

void CUpdate::DropSession(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.remove(session);
    if (sessions_.empty())
        sessions_ended_.notify_all();
}

bool CUpdate::CheckSessionCookie(std::string_view cookie) const {
    return session_cookie_matches(cookie, session_id_);
}

void CUpdate::HandleRequest(const std::shared_ptr<Session>& session) {
    const Request& request = session->GetRequest();
    const char* remote = session->Remote().c_str();
    try {
        if (FieldValue(request, http::field::user_agent) != user_agent_)
            return session->SendStatus(http::status::unauthorized, shared_from_this());
        if (request.method() != http::verb::post)
            return session->SendStatus(http::status::method_not_allowed, shared_from_this());
        const std::string_view target(request.target().data(), request.target().size());
        if (target == "/prepare") {
            std::lock_guard lock(session_id_mutex_);
            session_id_ = make_session_id();
            log_message(kEventInformation, "[CUpdate] %s Preparing for update", remote);
            session->SendJson(prepare_body(session_id_), session_id_, shared_from_this());
        } else if (target.starts_with("/orvs/")) {
            std::lock_guard lock(session_id_mutex_);
            if (!CheckSessionCookie(FieldValue(request, http::field::cookie)))
                return session->SendStatus(http::status::forbidden, shared_from_this());
            const unsigned status = control_orvs_service(target, session->Remote());
            session->SendStatus(static_cast<http::status>(status), shared_from_this());
        } else {
            session->SendStatus(http::status::not_found, shared_from_this());
        }
    } catch (const std::exception& e) {
        log_error("[CUpdate] %s Error processing request: %s", remote, e.what());
        session->SendStatus(http::status::internal_server_error, shared_from_this());
    } catch (...) {
        session->Close();
        DropSession(session);
    }
}

CUpdate::Session::Session(tcp::socket&& socket) : stream_(std::move(socket)) {
    beast::error_code error;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(error);
    if (error)
        throw std::system_error(error, "remote_endpoint");
    std::ostringstream text;
    text << peer;
    remote_ = text.str();
    log_message(kEventInformation, "[CUpdate] %s accepted connection", remote_.c_str());
}

CUpdate::Session::~Session() {
    log_message(kEventInformation, "[CUpdate] %s connection closed", remote_.c_str());
}

bool CUpdate::Session::Closed() {
    return !stream_.socket().is_open();
}

void CUpdate::Session::DoRead(std::shared_ptr<CUpdate> server) {
    if (Closed())
        return server->DropSession(shared_from_this());
    request_ = {};
    // Covers reading this request and writing its reply.
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, request_,
        beast::bind_front_handler(&Session::OnRead, shared_from_this(), std::move(server)));
}

void CUpdate::Session::OnRead(std::shared_ptr<CUpdate> server, beast::error_code error,
                              std::size_t) {
    if (Closed()) // closed meanwhile: nothing is handled or logged any more
        return server->DropSession(shared_from_this());
    if (!error)
        return server->HandleRequest(shared_from_this());
    // The peer closing, a reset, the time-out and our own close end the
    // connection quietly.
    if (error != http::error::end_of_stream && error != net::error::connection_reset &&
        error != beast::error::timeout && error != net::error::operation_aborted)
        log_message(kEventWarning, "[CUpdate] %s socket read error: %s", remote_.c_str(),
                    error.message().c_str());
    Close();
    server->DropSession(shared_from_this());
}

Response CUpdate::Session::NewResponse(http::status status, const char* content_type) const {
    Response response{status, request_.version()};
    response.set(http::field::server, ServerField());
    response.set(http::field::content_type, content_type);
    response.keep_alive(request_.keep_alive());
    return response;
}

void CUpdate::Session::SendStatus(http::status status, std::shared_ptr<CUpdate> server) {
    Response response = NewResponse(status, "text/html");
    const auto reason = http::obsolete_reason(status);
    response.body().assign(reason.data(), reason.size());
    response.prepare_payload();
    Send(std::move(server), std::move(response));
}

void CUpdate::Session::SendJson(std::string json, const std::string& session_id,
                                std::shared_ptr<CUpdate> server) {
    Response response = NewResponse(http::status::ok, "application/json");
    response.set(http::field::set_cookie, "session_id=" + session_id);
    response.body() = std::move(json);
    response.prepare_payload();
    Send(std::move(server), std::move(response));
}

void CUpdate::Session::Send(std::shared_ptr<CUpdate> server, Response&& response) {
    auto message = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *message,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this(),
                                                std::move(server), message));
}

void CUpdate::Session::OnWrite(std::shared_ptr<CUpdate> server, std::shared_ptr<Response> response,
                               beast::error_code error, std::size_t) {
    if (Closed())
        return server->DropSession(shared_from_this());
    if (error)
        log_message(kEventWarning, "[CUpdate] %s socket write error: %s", remote_.c_str(),
                    error.message().c_str());
    if (error || !response->keep_alive()) {
        Close();
        server->DropSession(shared_from_this());
        return;
    }
    DoRead(std::move(server));
}

void CUpdate::Session::Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

} // namespace

std::shared_ptr<void> start_update_server(net::io_context& network, const std::string& ini_path) {
    auto update = std::make_shared<CUpdate>(network, ini_path);
    if (update->Listening())
        update->DoAccept();
    // The owner's release stops the server before its own reference goes.
    return std::shared_ptr<void>(update.get(), [update](void*) mutable {
        update->Stop();
        update.reset();
    });
}
