// A manual-reset event: once set it stays signalled, for every waiter, until
// it is reset. Backed by an eventfd, so a waiter can also poll() it together
// with other descriptors (folder change notifications, sockets).
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class ManualResetEvent {
public:
    // Created not signalled. valid() is false when the descriptor could not be
    // made; Set, Reset and Wait then do nothing (Wait reports a timeout).
    ManualResetEvent();
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    bool valid() const { return fd_ >= 0; }

    // Signals the event; safe from any thread and from a signal handler.
    void Set();
    // Clears the signal.
    void Reset();
    // Waits until the event is signalled or timeout_ms have passed (negative:
    // no limit). Returns true when signalled. Does not clear the signal.
    bool Wait(std::int64_t timeout_ms) const;
    bool IsSet() const { return Wait(0); }

    // The descriptor: readable while the event is signalled. Only for poll().
    int fd() const { return fd_; }

private:
    int fd_;
    // Bit 0: a Set has signalled the descriptor since the last Reset, so a
    // Set that finds it has nothing to do (no system call while the event
    // stays set). The other bits count the Resets: a Set marks the event set
    // only if no Reset came between its look and its mark, since that Reset
    // may have drained the Set's signal.
    std::atomic<std::uint64_t> state_{0};
};

} // namespace platform
