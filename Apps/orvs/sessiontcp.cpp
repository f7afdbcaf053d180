#include "sessiontcp.h"

#include "orv/wire/protocol.h"
#include "platform/timing.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvs {

Csessiontcp::Csessiontcp() : socket_(io_) {}

Csessiontcp::~Csessiontcp() {
    Close();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void Csessiontcp::PrepareSocket() {
    const int fd = socket_.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()), "fcntl");
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
}

void Csessiontcp::Close() {
    if (closed_.exchange(true)) return;
    // Only the shutdown happens here: it wakes a receive or send blocked on
    // the session thread. The descriptor is closed with the session.
    if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

bool Csessiontcp::PeerGone() {
    if (closed_.load() || !socket_.is_open()) return true;
    pollfd look{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&look, 1, 0) <= 0) return false;
    return (look.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Csessiontcp::StopAsked() const {
    // Destroy marks the session before it interrupts the thread or closes the
    // socket, so the mark alone tells a stop, and reading it takes no lock
    // (asking the thread library whether an interruption is pending does).
    return Destroyed() || closed_.load(std::memory_order_relaxed);
}

void Csessiontcp::BeginIo() {
    // The watchdog only compares the tick with its own clock: no ordering
    // with other memory is needed, so no fence on every receive and send.
    const std::uint32_t now = platform::tick_count();
    ioTick_.store(now == 0 ? 1 : now, std::memory_order_release);
}

int Csessiontcp::ReadExact(void* buffer, int n, bool block) {
    if (n < 1) return n;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    int got = 0;
    while (got < n) {
        if (StopAsked()) return -1;
        // Bytes an earlier receive brought along come first.
        if (inStart_ < inEnd_) {
            const std::size_t take = std::min<std::size_t>(inEnd_ - inStart_, static_cast<std::size_t>(n - got));
            std::memcpy(bytes + got, inbox_.data() + inStart_, take);
            inStart_ += take;
            got += static_cast<int>(take);
            continue;
        }
        // Only the first byte may be waited for without blocking; once a frame
        // has begun it is read to its end.
        const bool nonBlocking = !block && got == 0;
        // A receive takes whatever is waiting into the inbox (a whole request
        // in one call, often the next ones too); a rest too long for the inbox
        // goes straight to the caller.
        const std::size_t missing = static_cast<std::size_t>(n - got);
        const bool direct = missing >= inbox_.size();
        std::uint8_t* into = direct ? bytes + got : inbox_.data();
        const std::size_t room = direct ? missing : inbox_.size();
        boost::system::error_code error;
        if (nonBlocking) {
            socket_.non_blocking(true, error);
            if (error) throw boost::system::system_error(error, "non_blocking");
        }
        BeginIo();
        const std::size_t received = socket_.receive(boost::asio::buffer(into, room), 0, error);
        EndIo();
        if (nonBlocking) {
            boost::system::error_code switchError;
            socket_.non_blocking(false, switchError);
            if (switchError) throw boost::system::system_error(switchError, "non_blocking");
        }
        if (received == 0 || error) {
            if (nonBlocking && error == boost::asio::error::would_block) return 0;
            return -1;
        }
        receiveCount_.fetch_add(1, std::memory_order_relaxed);
        if (direct) {
            got += static_cast<int>(received);
        } else {
            inStart_ = 0;
            inEnd_ = received;
        }
    }
    return n;
}

int Csessiontcp::ReadMessage(bool block) {
    if (endFrameSeen_) return 0;
    std::uint8_t word[2];
    std::uint16_t length = orv::wire::kKeepAliveFrame;
    while (length == orv::wire::kKeepAliveFrame) {
        const int result = ReadExact(word, 2, block);
        if (result <= 0) return result;
        length = static_cast<std::uint16_t>(word[0] | (word[1] << 8));
    }
    if (length == 0) {
        endFrameSeen_ = true;
        return 0;
    }
    orv::Ccombuffer& request = Request();
    request.Reserve(length);
    const int result = ReadExact(request.Data(), length, true);
    if (result <= 0) return result;
    request.SetLength(length);
    request.SetReadOffset(0);
    return length;
}

int Csessiontcp::SendStage() {
    std::size_t sent = 0;
    while (sent < staged_) {
        if (StopAsked()) {
            staged_ = 0;
            return -1;
        }
        boost::system::error_code error;
        BeginIo();
        const std::size_t n = socket_.send(boost::asio::buffer(stage_.data() + sent, staged_ - sent), 0, error);
        EndIo();
        sendCount_.fetch_add(1);
        if (n == 0 || error) {
            staged_ = 0;
            return -1;
        }
        sent += n;
    }
    staged_ = 0;
    return 0;
}

int Csessiontcp::WriteMessage(bool flush) {
    orv::Ccombuffer& reply = Reply();
    const std::uint32_t length = reply.Length();
    if (length == 0) return 0;
    // The length word must describe the payload exactly; a handler that built
    // a longer reply is a server fault, not something to put on the wire.
    if (length > orv::wire::kMaxPayload)
        throw std::runtime_error("Reply of " + std::to_string(length) + " bytes exceeds the frame limit");

    // A frame that did not fill the stage left room for this length word.
    stage_[staged_++] = static_cast<std::uint8_t>(length & 0xFF);
    stage_[staged_++] = static_cast<std::uint8_t>(length >> 8);
    reply.SetReadOffset(0);

    std::uint32_t copied = 0;
    for (;;) {
        const std::size_t take = std::min<std::size_t>(kSendStage - staged_, length - copied);
        std::memcpy(stage_.data() + staged_, reply.Data() + copied, take);
        staged_ += take;
        copied += static_cast<std::uint32_t>(take);
        if (!flush && staged_ < kSendStage - 2) return 0;
        if (SendStage() < 0) return -1;
        if (copied == length) return static_cast<int>(length);
    }
}

std::size_t Csessiontcp::RemoteAddress(char* buffer, std::size_t size) {
    if (closed_.load() || !socket_.is_open() || buffer == nullptr) return 0;
    boost::system::error_code error;
    const auto peer = socket_.remote_endpoint(error);
    if (error) return 0;
    const std::string address = peer.address().to_string(error);
    if (error) return 0;
    std::string text;
    if (peer.address().is_v6()) {
        text += '[';
        text += address;
        text += ']';
    } else {
        text = address;
    }
    text += ':';
    text += std::to_string(peer.port());
    if (text.size() + 1 > size) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return text.size();
}

} // namespace orvs
