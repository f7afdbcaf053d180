// Cclient: one connection to a database manager server. The remote record
// files (and remote SQL databases) of this process share the connection of
// their server, one request at a time: the caller fills Request(), calls
// Transact and reads the rest of Reply() after the status.
//
// Statuses of the connection itself: 99 for every broken or refused
// connection and every reply that breaks the protocol (the socket is then
// closed), 210 while a remote SQL wait is in progress, 400 when no reply came
// within a timeout, 22 for a request longer than one frame can carry (nothing
// is sent; the reply then reads as status 22 with a text, like a server's
// failure). Any other status is the server's.
#pragma once

#include "orv/name/clientname.h"
#include "orv/os/status.h"
#include "orv/wire/combuffer.h"

#include <atomic>
#include <cstdint>

namespace orv {

class Cclient {
public:
    Cclient() = default;
    virtual ~Cclient() = default;
    Cclient(const Cclient&) = delete;
    Cclient& operator=(const Cclient&) = delete;

    // The server this connection reaches.
    virtual const Cclientname& GetName() const = 0;
    // True when connected (also when it already was).
    virtual bool Connect() = 0;
    // Stops the keep-alive thread, sends the end-session request and closes.
    virtual void Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    // Sends the request buffer as one frame (an empty request sends nothing).
    virtual Status Send() = 0;
    // Reads one frame into the reply buffer; `timeoutUs` bounds the wait for
    // its first byte (0: the long deadline).
    virtual Status Receive(std::uint32_t timeoutUs) = 0;
    // Closes the socket at once, without the end-session request: the
    // stream can no longer be trusted.
    virtual void Abandon() = 0;

    // Sends the pending request (if any) and reads one reply; answers the
    // reply's status and leaves the reply's cursor after it. With an empty
    // request it only waits for the next frame (the further replies of a
    // batch). `timeoutUs` 0 means no timeout.
    Status Transact(std::uint32_t timeoutUs);

    Ccombuffer& Request() { return request_; }
    Ccombuffer& Reply() { return reply_; }

    // Users (open remote files and databases) that hold the connection.
    std::uint32_t UseCount() const { return uses_.load(); }
    void AddUse() { uses_.fetch_add(1); }
    // Gives one use back (never below 0).
    void ReleaseUse();

    // Above 0 while a remote SQL step or wait runs on this connection; only
    // the thread that uses the connection changes it.
    std::int32_t BusyCount() const { return busy_; }
    void AddBusy(std::int32_t delta) { busy_ += delta; }

protected:
    Ccombuffer request_;
    Ccombuffer reply_;

private:
    std::atomic<std::uint32_t> uses_{0};
    std::int32_t busy_ = 0;
};

} // namespace orv
