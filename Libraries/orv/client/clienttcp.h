// Cclienttcp: the connection to a database manager server over TCP.
//
// Every socket operation runs on the connection's own I/O context against one
// deadline timer: writes and frame reads have the long deadline (4 minutes),
// the wait for a reply's first byte may have a shorter timeout, and connecting
// (resolving included) has a deadline of its own, so an unreachable host costs
// seconds rather than the system's minutes. A failed operation closes the
// socket; the connection stays registered and a later first user reconnects.
//
// Frames are written in pieces of at most 2000 bytes from one staging area;
// replies are read through an inbox that takes whatever has arrived, so the
// many frames of a read-ahead batch cost few socket reads.
// Sockets are opened close-on-exec and written with MSG_NOSIGNAL, so a server
// that goes away never raises SIGPIPE in the host program.
//
// Keep-alive: while connected, one thread writes the bare frame FF FF after
// every quiet interval so that the server's watchdog keeps the session. The
// thread belongs to one socket: it ends when that socket closes, and it is
// stopped and joined before a reconnect opens the next socket and before the
// connection goes, so no thread outlives its connection or writes on another
// socket. A keep-alive write stuck on a server that no longer reads is ended
// by shutting the socket down once the stop wait has passed.
//
// The connection lock is held by each frame write and each frame read, so a
// keep-alive may fall between a request and its reply (the server skips it).
#pragma once

#include "orv/client/client.h"
#include "orv/name/clientname.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace orv {

// The deadlines and intervals of a TCP connection.
struct ClientTiming {
    std::chrono::milliseconds connect{30000};   // resolving and connecting
    std::chrono::milliseconds io{240000};       // each write; reads without a timeout
    std::chrono::milliseconds keepAlive{60000}; // quiet time before a keep-alive frame
    std::chrono::milliseconds stopWait{5000};   // for the keep-alive thread to end
};

class Cclienttcp final : public Cclient {
public:
    using Timing = ClientTiming;

    static constexpr std::size_t kStagingSize = 2000;

    // Not connected; the server name is a copy of `name`.
    explicit Cclienttcp(const Ctcpname& name, const Timing& timing = Timing{});
    // Disconnects.
    ~Cclienttcp() override;

    const Cclientname& GetName() const override;
    bool Connect() override;
    void Disconnect() override;
    bool IsConnected() const override;
    Status Send() override;
    Status Receive(std::uint32_t timeoutUs) override;
    void Abandon() override;

    // For tests: keep-alive frames written so far, and whether a keep-alive
    // thread exists (started and not yet joined) or is inside its write.
    std::uint64_t KeepAlivesSent() const;
    bool KeepAliveThreadExists() const;
    bool KeepAliveWriting() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orv
