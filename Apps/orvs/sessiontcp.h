#pragma once

// A session over one TCP connection. The session thread does blocking reads
// and writes on the socket through an I/O context of its own; other threads
// (the watchdog, the teardown) only read the I/O-in-progress tick and shut the
// socket down, which makes a blocked read or write on the session thread fail.

#include "session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvs {

class Csessiontcp : public Csession {
public:
    // Reply frames are gathered here and sent together; a frame that does not
    // fit is split across sends.
    static constexpr std::size_t kSendStage = 14600;
    // Requests are received into an inbox of this size, as many bytes at a
    // time as are waiting.
    static constexpr std::size_t kInbox = 16384;

    Csessiontcp();
    ~Csessiontcp() override;

    // Shuts the connection down in both directions; nothing when already
    // closed; errors are ignored. Safe from any thread: the descriptor itself
    // stays allocated until the session goes, so a session thread that is
    // still inside a receive or send never touches a descriptor number that
    // has been handed out again.
    void Close() override;
    int ReadMessage(bool block) override;
    int WriteMessage(bool flush) override;
    // "[v6 address]:port" or "v4 address:port"; 0 when closed, when the text
    // (with its NUL) does not fit, or when the peer is unknown.
    std::size_t RemoteAddress(char* buffer, std::size_t size) override;
    bool IsBusy() const override { return ioTick_.load(std::memory_order_acquire) != 0; }
    // Closed here, or the peer has closed or reset its side (a look at the
    // socket that does not wait).
    bool PeerGone() override;

    // The socket the listener accepts into.
    boost::asio::ip::tcp::socket& Socket() { return socket_; }
    // Called once the socket is connected: close-on-exec and no Nagle delay.
    // Raises boost::system::system_error on failure.
    void PrepareSocket();

    // The millisecond tick at which the current receive or send began; 0 while
    // no socket operation is in progress.
    std::uint32_t IoTick() const { return ioTick_.load(std::memory_order_acquire); }
    // Number of send calls made so far (how well frames were gathered).
    std::uint64_t SendCount() const { return sendCount_.load(); }
    // Number of receive calls that brought bytes so far.
    std::uint64_t ReceiveCount() const { return receiveCount_.load(); }

private:
    // Reads exactly n bytes, from the inbox first: n when done, 0 when nothing
    // was waiting (non-blocking), -1 on failure, a closed peer or a stop
    // request.
    int ReadExact(void* buffer, int n, bool block);
    // Destroyed, or closed here: the loops stop before their next receive or send.
    bool StopAsked() const;
    void BeginIo();
    void EndIo() { ioTick_.store(0, std::memory_order_release); }
    int SendStage();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::atomic<std::uint32_t> ioTick_{0};
    std::array<std::uint8_t, kSendStage> stage_{};
    std::size_t staged_ = 0;
    // Received bytes not read yet: [inStart_, inEnd_) of the inbox. Only the
    // session thread reads.
    std::array<std::uint8_t, kInbox> inbox_{};
    std::size_t inStart_ = 0;
    std::size_t inEnd_ = 0;

    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> sendCount_{0};
    std::atomic<std::uint64_t> receiveCount_{0};
    // Once an end-of-session frame has been read, every later read reports it
    // again, so a frame read while a long request polls for input ends the
    // session as soon as that request is done.
    bool endFrameSeen_ = false;
};

} // namespace orvs
