// A stand-in database manager server for the client's tests: it listens on
// 127.0.0.1 (an ephemeral port) and runs a test-given handler on a thread of
// its own for each connection, with frame helpers that wait with deadlines.
// Stop closes the listener and every live connection, as a server that dies.
#pragma once

#include "orv/os/status.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvtest {

using Bytes = std::vector<std::uint8_t>;

class FakeConnection {
public:
    explicit FakeConnection(int fd) : fd_(fd) {}

    // The next frame's payload; keep-alive frames are counted and skipped.
    // None when the client closed, the stream failed or nothing came in time.
    // An end frame (length 0) answers an empty payload.
    std::optional<Bytes> ReadFrame(int waitMs = 10000);
    // Reads and answers the client's Hello (status 0); false when the first
    // frame was not a Hello.
    bool Greet(int waitMs = 10000);
    bool WriteFrame(const Bytes& payload);
    bool WriteRaw(const Bytes& bytes);
    // A reply payload: u32 status, then `rest`.
    static Bytes Reply(orv::Status status, const Bytes& rest = {});
    // True when the client closes the connection within the wait (bytes
    // that still come are read over).
    bool WaitClosed(int waitMs = 10000);
    // Shuts the socket down in both directions.
    void Shutdown();
    // Closes the socket: the client reads the end of the stream, and what it
    // sends afterwards is answered with a reset.
    void Close();

    int fd() const { return fd_; }
    int KeepAlives() const { return keepAlives_.load(); }

private:
    bool ReadExact(std::uint8_t* out, std::size_t n, int waitMs);

    std::atomic<int> fd_;
    std::atomic<int> keepAlives_{0};
};

class FakeServer {
public:
    using Handler = std::function<void(FakeConnection&)>;

    // `receiveBuffer`, when not 0, is the accepted sockets' receive buffer size.
    explicit FakeServer(Handler handler, int receiveBuffer = 0);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    // The connection accepted as number n (from 0), once it exists.
    FakeConnection* Connection(int n);
    // Waits until `n` connections have been accepted.
    bool WaitAccepted(int n, int waitMs = 10000) const;
    // Shuts every live connection down; the server goes on listening.
    void DropConnections();
    // Closes the listener and every connection, and joins their threads.
    void Stop();

private:
    void AcceptLoop();

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::unique_ptr<FakeConnection>> connections_;
    std::vector<std::thread> threads_;
};

} // namespace orvtest
