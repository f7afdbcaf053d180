/*
 * Speaks a length-prefixed frame protocol over loopback sockets and runs the threads that serve
 * them. One acceptor thread polls the listener, stores each accepted socket as a connection and
 * starts a thread that runs the handler on it. The lists of connections and threads are shared
 * under lock_, while the stop flag, the counters and each descriptor are atomics. Stopping goes in
 * a fixed order: end the acceptor, shut the sockets down so that blocked handlers wake, join them,
 * then close the descriptors.
 */
#include "support/fake_server.h"

#include "orv/format/bytes.h"
#include "orv/wire/protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvtest {

// The wait applies to each poll, not to the whole read, so bytes that trickle in can take longer
// than waitMs in total. On false, the bytes already taken are gone and the stream no longer stands
// at a frame boundary.
bool FakeConnection::ReadExact(std::uint8_t* out, std::size_t n, int waitMs) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return false;
        const ssize_t r = ::recv(fd_, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<Bytes> FakeConnection::ReadFrame(int waitMs) {
    for (;;) {
        std::uint8_t header[2];
        if (!ReadExact(header, 2, waitMs))
            return std::nullopt;
        const std::uint16_t n = orv::format::GetU16(header);
        // The keep-alive mark sits in the length field itself, so no payload follows and the next
        // two bytes are a new header.
        if (n == orv::wire::kKeepAliveFrame) {
            ++keepAlives_;
            continue;
        }
        Bytes payload(n);
        if (n > 0 && !ReadExact(payload.data(), n, waitMs))
            return std::nullopt;
        return payload;
    }
}

bool FakeConnection::Greet(int waitMs) {
    const std::optional<Bytes> hello = ReadFrame(waitMs);
    // The size is checked first because the opcode takes two bytes, and an end frame yields an
    // empty payload.
    if (!hello || hello->size() < 2 ||
        orv::format::GetU16(hello->data()) != static_cast<std::uint16_t>(orv::wire::Opcode::Hello))
        return false;
    return WriteFrame(Reply(0));
}

bool FakeConnection::WriteRaw(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, a send to a client that has gone would raise SIGPIPE and end the
        // test program; this way it returns an error.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool FakeConnection::WriteFrame(const Bytes& payload) {
    Bytes frame(2 + payload.size());
    // The length counts the payload alone: 5 payload bytes make a 7-byte frame whose header says
    // 5.
    orv::format::PutU16(frame.data(), static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    return WriteRaw(frame);
}

Bytes FakeConnection::Reply(orv::Status status, const Bytes& rest) {
    Bytes payload(4 + rest.size());
    orv::format::PutU32(payload.data(), status);
    std::copy(rest.begin(), rest.end(), payload.begin() + 4);
    return payload;
}

bool FakeConnection::WaitClosed(int waitMs) {
    // One deadline covers the whole wait, so a client that keeps sending cannot extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        std::uint8_t scratch[4096];
        const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

void FakeConnection::Shutdown() {
    // The descriptor stays open, so a handler blocked in poll or recv wakes up while the number
    // cannot yet pass to another socket.
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void FakeConnection::Close() {
    // Swapping in -1 lets just one caller close the descriptor; Stop later sees -1 and leaves it
    // alone.
    const int fd = fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

FakeServer::FakeServer(Handler handler, int receiveBuffer) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before listen, because accepted sockets inherit the size from the listener and TCP
    // settles its window scale during the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The zeroed port makes the system pick a free one, which getsockname reads back; port_ stays
    // 0 when a step fails.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 16) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
    Stop();
}

void FakeServer::AcceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The short timeout bounds how long Stop waits for this loop to notice stopping_.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(lock_);
        // Held by pointer, so the reference given to the handler stays valid when the vector
        // grows.
        connections_.push_back(std::make_unique<FakeConnection>(fd));
        FakeConnection* c = connections_.back().get();
        // Counted before the handler runs: a client that got an answer finds
        // its connection counted.
        ++accepted_;
        threads_.emplace_back([this, c] {
            if (handler_)
                handler_(*c);
        });
    }
}

FakeConnection* FakeServer::Connection(int n) {
    std::lock_guard lock(lock_);
    return n < static_cast<int>(connections_.size()) ? connections_[n].get() : nullptr;
}

bool FakeServer::WaitAccepted(int n, int waitMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (accepted_.load() < n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void FakeServer::DropConnections() {
    std::lock_guard lock(lock_);
    for (const auto& c : connections_)
        c->Shutdown();
}

void FakeServer::Stop() {
    if (stopping_.exchange(true))
        return;
    // Once the acceptor is joined, no connection or thread can be added behind the steps below.
    acceptor_.join();
    ::close(listener_);
    // The threads are joined outside the lock, since a handler that calls Connection or
    // DropConnections needs lock_ to finish.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(lock_);
        for (const auto& c : connections_)
            c->Shutdown();
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        t.join();
    std::lock_guard lock(lock_);
    for (const auto& c : connections_)
        if (c->fd() >= 0)
            ::close(c->fd());
}

} // namespace orvtest
