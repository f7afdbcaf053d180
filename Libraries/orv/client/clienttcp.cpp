// The TCP connection's socket work. Boost.Asio is used only in this file.
#include "orv/client/clienttcp.h"

#include "orv/format/bytes.h"
#include "orv/wire/protocol.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace orv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How often a keep-alive thread that waits for the connection lock looks
// whether it has been asked to stop.
constexpr std::chrono::milliseconds kLockPoll{20};

} // namespace

struct Cclienttcp::Impl {
    Impl(const Ctcpname& server, const Timing& t) : timing(t) { name.Assign(server); }

    // What one socket operation came to.
    struct Outcome {
        error_code error;
        std::size_t bytes = 0;
        bool expired = false; // the deadline passed before the operation ended
    };

    // Starts the operation (which calls `done(error, bytes)` when it ends)
    // with the deadline timer armed, and runs the I/O context until both have
    // finished. The operation's end cancels the timer; the deadline cancels
    // the operation through `cancel`. Called with the connection lock held.
    template <typename Start, typename Cancel>
    Outcome Run(Start&& start, Clock::duration deadline, Cancel&& cancel) {
        Outcome out;
        io.restart();
        timer.expires_after(deadline);
        timer.async_wait([&out, &cancel](const error_code& e) {
            if (!e) {
                out.expired = true;
                cancel();
            }
        });
        start([this, &out](const error_code& e, std::size_t n) {
            out.error = e;
            out.bytes = n;
            timer.cancel();
        });
        io.run();
        return out;
    }

    void CancelSocket() {
        error_code ignored;
        socket.cancel(ignored);
    }

    // Resolves the host and connects to the first endpoint that accepts,
    // all within the connect deadline. Connection lock held.
    bool Open() {
        if (!name.Host())
            return false;
        const Clock::time_point end = Clock::now() + timing.connect;
        tcp::resolver resolver(io);
        tcp::resolver::results_type endpoints;
        const Outcome resolved = Run(
            [&](auto done) {
                resolver.async_resolve(
                    *name.Host(), std::to_string(name.Port()),
                    [&endpoints, done](const error_code& e, tcp::resolver::results_type r) {
                        endpoints = std::move(r);
                        done(e, 0);
                    });
            },
            end - Clock::now(), [&resolver] { resolver.cancel(); });
        if (resolved.error)
            return false;
        for (const auto& entry : endpoints) {
            const tcp::endpoint endpoint = entry.endpoint();
            const Clock::duration left = end - Clock::now();
            if (left <= Clock::duration::zero())
                return false;
            // Opened close-on-exec from the start: a host that starts another
            // program on another thread must not pass the socket on.
            const int raw = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                                     IPPROTO_TCP);
            if (raw < 0)
                continue;
            error_code e;
            socket.assign(endpoint.protocol(), raw, e);
            if (e) {
                ::close(raw);
                continue;
            }
            const Outcome connected = Run(
                [&](auto done) {
                    socket.async_connect(endpoint, [done](const error_code& c) { done(c, 0); });
                },
                left, [this] { CancelSocket(); });
            if (!connected.error) {
                socket.set_option(tcp::no_delay(true), e);
                std::lock_guard lock(fdLock);
                fd = socket.native_handle();
                return true;
            }
            socket.close(e);
        }
        return false;
    }

    // Shuts the socket down and closes it. Connection lock held.
    void CloseSocket() {
        std::lock_guard lock(fdLock);
        error_code ignored;
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
        fd = -1;
        connected = false;
        inStart = inEnd = 0;
    }

    // Writes every byte within the deadline; otherwise closes the socket: 99.
    Status WriteAll(const std::uint8_t* data, std::size_t n, Clock::duration deadline) {
        const Outcome o = Run(
            [&](auto done) { asio::async_write(socket, asio::buffer(data, n), done); }, deadline,
            [this] { CancelSocket(); });
        if (o.error || o.bytes != n) {
            CloseSocket();
            return status::NoConnection;
        }
        return status::Ok;
    }

    // Copies what the inbox holds, at most n bytes; answers the count.
    std::size_t TakeBuffered(std::uint8_t* out, std::size_t n) {
        const std::size_t k = std::min(n, inEnd - inStart);
        if (k > 0)
            std::memcpy(out, inbox.data() + inStart, k);
        inStart += k;
        return k;
    }

    // Reads exactly n bytes, through the inbox: each socket read takes what
    // has arrived, so the frames of a batch cost no read each. With a
    // timeout, the wait while nothing of the n bytes has arrived is that
    // long: when it passes the answer is 400 and the socket stays open (the
    // frame may still come); once a byte has come the rest has the long
    // deadline. Other failures close the socket: 99.
    Status ReadExact(std::uint8_t* out, std::size_t n, std::uint32_t timeoutUs) {
        std::size_t got = TakeBuffered(out, n);
        while (got < n) {
            const bool short_wait = got == 0 && timeoutUs >= 1;
            const Outcome o = Run(
                [&](auto done) { socket.async_read_some(asio::buffer(inbox), done); },
                short_wait ? Clock::duration(std::chrono::microseconds(timeoutUs)) : timing.io,
                [this] { CancelSocket(); });
            if (!o.error && o.bytes > 0) {
                inStart = 0;
                inEnd = o.bytes;
                got += TakeBuffered(out + got, n - got);
                continue;
            }
            if (short_wait && o.expired)
                return status::NoReply;
            CloseSocket();
            return status::NoConnection;
        }
        return status::Ok;
    }

    bool StopRequested() {
        std::lock_guard lock(keepAliveLock);
        return keepAliveStop;
    }

    void KeepAliveLoop(std::uint64_t socketEpoch) {
        for (;;) {
            {
                std::unique_lock lock(keepAliveLock);
                if (keepAliveWake.wait_for(lock, timing.keepAlive, [this] { return keepAliveStop; }))
                    break;
            }
            std::unique_lock<std::timed_mutex> held(connection, std::defer_lock);
            bool stop = false;
            while (!stop && !held.try_lock_for(kLockPoll))
                stop = StopRequested();
            // The thread belongs to one socket: once that one is closed it
            // ends, whatever socket the connection holds by now.
            if (stop || !connected || epoch != socketEpoch)
                break;
            std::uint8_t frame[wire::kFrameHeaderSize];
            format::PutU16(frame, wire::kKeepAliveFrame);
            writing = true;
            const Status s = WriteAll(frame, sizeof frame, timing.io);
            writing = false;
            if (s != status::Ok)
                break;
            ++keepAlivesSent;
        }
        {
            std::lock_guard lock(keepAliveLock);
            keepAliveDone = true;
        }
        keepAliveWake.notify_all();
    }

    void StartKeepAlive() {
        {
            std::lock_guard lock(keepAliveLock);
            keepAliveStop = false;
            keepAliveDone = false;
        }
        try {
            keepAlive = std::thread([this, e = epoch.load()] { KeepAliveLoop(e); });
        } catch (const std::system_error&) {
            // No thread to be had: the connection works without keep-alives
            // (an idle session may then be closed by the server's watchdog).
        }
    }

    // Asks the keep-alive thread to end and joins it. A thread that has not
    // ended within the stop wait can only be inside a keep-alive write that
    // the server does not take: the socket is shut down so that the write
    // fails at once and the thread lets go of the connection lock.
    void StopKeepAlive() {
        if (!keepAlive.joinable())
            return;
        {
            std::unique_lock lock(keepAliveLock);
            keepAliveStop = true;
            keepAliveWake.notify_all();
            if (!keepAliveWake.wait_for(lock, timing.stopWait, [this] { return keepAliveDone; })) {
                std::lock_guard fdHeld(fdLock);
                if (fd >= 0)
                    ::shutdown(fd, SHUT_RDWR);
            }
        }
        keepAlive.join();
    }

    Ctcpname name;
    Timing timing;
    asio::io_context io;
    tcp::socket socket{io};
    asio::steady_timer timer{io};
    std::array<std::uint8_t, kStagingSize> staging{};
    std::array<std::uint8_t, 65536> inbox{}; // bytes received and not yet taken
    std::size_t inStart = 0, inEnd = 0;

    std::timed_mutex connection;      // each frame write and each frame read
    std::mutex fdLock;                // the socket's opening and closing, against StopKeepAlive
    int fd = -1;                      // the open socket's descriptor, -1 when closed
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> epoch{0}; // counts the sockets opened

    std::thread keepAlive;
    std::mutex keepAliveLock;
    std::condition_variable keepAliveWake;
    bool keepAliveStop = false;
    bool keepAliveDone = false;
    std::atomic<bool> writing{false};
    std::atomic<std::uint64_t> keepAlivesSent{0};
};

Cclienttcp::Cclienttcp(const Ctcpname& name, const Timing& timing)
    : impl_(std::make_unique<Impl>(name, timing)) {}

Cclienttcp::~Cclienttcp() {
    Disconnect();
}

const Cclientname& Cclienttcp::GetName() const {
    return impl_->name;
}

bool Cclienttcp::IsConnected() const {
    return impl_->connected;
}

bool Cclienttcp::Connect() {
    if (IsConnected())
        return true;
    // The previous socket's keep-alive thread goes before the next socket exists.
    impl_->StopKeepAlive();
    {
        std::lock_guard<std::timed_mutex> held(impl_->connection);
        if (!impl_->Open()) {
            impl_->CloseSocket();
            return false;
        }
        ++impl_->epoch;
        impl_->connected = true;
    }
    impl_->StartKeepAlive();
    return true;
}

void Cclienttcp::Disconnect() {
    impl_->StopKeepAlive();
    request_.Clear();
    if (!IsConnected())
        return;
    std::lock_guard<std::timed_mutex> held(impl_->connection);
    if (impl_->connected) {
        // End of session; the server sends no reply. A server that takes
        // nothing any more is not waited for longer than the stop wait.
        std::array<std::uint8_t, 4> frame{};
        format::PutU16(frame.data(), 2);
        format::PutU16(frame.data() + 2, static_cast<std::uint16_t>(wire::Opcode::EndSession));
        impl_->WriteAll(frame.data(), frame.size(), impl_->timing.stopWait);
    }
    impl_->CloseSocket();
}

void Cclienttcp::Abandon() {
    std::lock_guard<std::timed_mutex> held(impl_->connection);
    impl_->CloseSocket();
}

Status Cclienttcp::Send() {
    if (!IsConnected())
        return status::NoConnection;
    const std::uint32_t n = request_.Length();
    if (n == 0)
        return status::Ok;
    if (n > wire::kMaxPayload)
        return status::BufferTooSmall;
    std::lock_guard<std::timed_mutex> held(impl_->connection);
    if (!impl_->connected)
        return status::NoConnection;
    // The first piece holds the length and up to 1998 request bytes, each
    // further piece up to 2000; the request's cursor counts the bytes sent.
    std::uint8_t* staging = impl_->staging.data();
    format::PutU16(staging, static_cast<std::uint16_t>(n));
    std::uint32_t fill = wire::kFrameHeaderSize;
    request_.SetReadOffset(0);
    for (;;) {
        const std::uint32_t room = static_cast<std::uint32_t>(kStagingSize) - fill;
        fill += request_.ReadBytes(staging + fill, room, room);
        if (const Status s = impl_->WriteAll(staging, fill, impl_->timing.io); s != status::Ok)
            return s;
        if (request_.Remaining() == 0)
            return status::Ok;
        fill = 0;
    }
}

Status Cclienttcp::Receive(std::uint32_t timeoutUs) {
    if (!IsConnected())
        return status::NoConnection;
    std::lock_guard<std::timed_mutex> held(impl_->connection);
    if (!impl_->connected)
        return status::NoConnection;
    std::uint8_t header[wire::kFrameHeaderSize];
    if (const Status s = impl_->ReadExact(header, sizeof header, timeoutUs); s != status::Ok)
        return s;
    // The server never sends an empty frame or the keep-alive marker.
    const std::uint16_t n = wire::FrameLength(header);
    if (!wire::IsPayloadLength(n)) {
        impl_->CloseSocket();
        return status::NoConnection;
    }
    reply_.Clear();
    try {
        reply_.Reserve(n);
    } catch (const std::bad_alloc&) {
        // The frame cannot be taken, and the stream is out of step without it.
        impl_->CloseSocket();
        return status::OutOfMemory;
    }
    if (const Status s = impl_->ReadExact(reply_.Data(), n, 0); s != status::Ok)
        return s;
    reply_.SetLength(n);
    return status::Ok;
}

std::uint64_t Cclienttcp::KeepAlivesSent() const {
    return impl_->keepAlivesSent;
}

bool Cclienttcp::KeepAliveThreadExists() const {
    return impl_->keepAlive.joinable();
}

bool Cclienttcp::KeepAliveWriting() const {
    return impl_->writing;
}

} // namespace orv
