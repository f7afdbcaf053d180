// The connection to a database manager server against stand-in servers on
// 127.0.0.1: greeting and sharing, framing and its limit, reply time-outs,
// protocol errors, broken connections, keep-alives and their thread, the
// connect deadline and the socket's flags.
#include "orv/client/client.h"
#include "orv/client/clientmgr.h"
#include "orv/client/clienttcp.h"
#include "orv/format/bytes.h"
#include "orv/wire/protocol.h"

#include "support/child_process.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orv::Cclient;
using orv::Cclientmgr;
using orv::Cclienttcp;
using orv::Ctcpname;
using orvtest::Bytes;
using orvtest::FakeConnection;
using orvtest::FakeServer;
namespace status = orv::status;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kRecordCount = static_cast<std::uint16_t>(orv::wire::Opcode::RecordCount);

// A payload too short to hold an opcode gives 0xFFFF, so the read never passes the end of an empty
// or one-byte frame.
std::uint16_t Opcode(const Bytes& payload) {
    return payload.size() >= 2 ? orv::format::GetU16(payload.data()) : 0xFFFF;
}

// A request of exactly `size` bytes: the RecordCount opcode and filler.
void FillRequest(Cclient& c, std::uint32_t size) {
    // The opcode takes two bytes, so the filler starts at 2 and `size` must be at least 2. The
    // buffer accepts more than a frame can carry; the limit is applied only when Transact sends
    // the request.
    orv::Ccombuffer& r = c.Request();
    r.Clear();
    r.WriteU16(kRecordCount);
    for (std::uint32_t i = 2; i < size; ++i)
        r.WriteU8(static_cast<std::uint8_t>(i));
}

// The descriptors of this process's sockets connected to `port`.
std::vector<int> SocketsConnectedTo(std::uint16_t port) {
    // The fake server runs in this same process, so its sockets are listed too. Its accepted
    // sockets have the client's port as their peer, and its listener has no peer at all, so the
    // test on the peer's port keeps only the client's end. Descriptors that are not connected
    // sockets make getpeername fail and are passed over.
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

// Answers every request with status 0 and the request's length; counts Hellos.
struct EchoServer {
    // The counters are atomic because the handler updates them while the test reads them. They
    // stand before `server` so that they exist before the handler can run and are destroyed only
    // after the server.
    std::atomic<int> hellos{0};
    std::atomic<int> requests{0};
    FakeServer server{[this](FakeConnection& c) {
        while (const auto frame = c.ReadFrame()) {
            if (frame->empty())
                return;
            if (Opcode(*frame) == static_cast<std::uint16_t>(orv::wire::Opcode::Hello)) {
                ++hellos;
                c.WriteFrame(FakeConnection::Reply(0));
                continue;
            }
            // The end of a session is neither answered nor counted, so `requests` holds ordinary
            // requests only.
            if (Opcode(*frame) == static_cast<std::uint16_t>(orv::wire::Opcode::EndSession))
                continue;
            ++requests;
            // Sending back the received length lets a test see that a long request arrived in one
            // piece.
            Bytes size(4);
            orv::format::PutU32(size.data(), static_cast<std::uint32_t>(frame->size()));
            c.WriteFrame(FakeConnection::Reply(0, size));
        }
    }};
};

TEST(ClientConnection, OneHelloPerConnectionSharedAcrossHostCase) {
    EchoServer echo;
    Cclientmgr manager;
    std::shared_ptr<Cclient> a, b, other;
    ASSERT_EQ(manager.GetClient(Ctcpname("LOCALHOST", echo.server.Port()), &a), status::Ok);
    ASSERT_EQ(manager.GetClient(Ctcpname("localhost", echo.server.Port()), &b), status::Ok);
    EXPECT_EQ(a, b);
    // Each GetClient adds one use, even when it hands out a connection that already exists.
    EXPECT_EQ(a->UseCount(), 2u);
    EXPECT_EQ(echo.server.Accepted(), 1);
    EXPECT_EQ(echo.hellos, 1);

    // Another port is another server.
    EchoServer second;
    ASSERT_EQ(manager.GetClient(Ctcpname("127.0.0.1", second.server.Port()), &other), status::Ok);
    EXPECT_NE(other, a);
    EXPECT_EQ(manager.Count(), 2u);

    // A local name has no connection.
    std::shared_ptr<Cclient> none;
    EXPECT_EQ(manager.GetClient(orv::Clocalname(), &none), status::NoConnection);
    EXPECT_EQ(none, nullptr);

    a->ReleaseUse();
    a->ReleaseUse();
    a->ReleaseUse(); // never below 0
    EXPECT_EQ(a->UseCount(), 0u);
    EXPECT_TRUE(a->IsConnected()); // unused connections stay connected
}

TEST(ClientConnection, RequestsUpToOneFrameGoWholeLongerOnesAreRefused) {
    EchoServer echo;
    Cclientmgr manager;
    std::shared_ptr<Cclient> c;
    ASSERT_EQ(manager.GetClient(Ctcpname("127.0.0.1", echo.server.Port()), &c), status::Ok);
    struct Case {
        std::uint32_t size;
        orv::Status status;
    };
    // 65534 bytes is the longest request that goes out. 65535 is 0xFFFF, a length that is refused
    // in replies as well.
    const Case cases[] = {
        {2, status::Ok},     {1998, status::Ok},  {2000, status::Ok},
        {3000, status::Ok},  {65534, status::Ok}, {65535, status::BufferTooSmall},
        {70000, status::BufferTooSmall},
    };
    int sent = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        FillRequest(*c, k.size);
        ASSERT_EQ(c->Transact(0), k.status);
        // The request buffer is emptied whether the request was sent or refused, so the next one
        // starts clean.
        EXPECT_EQ(c->Request().Length(), 0u);
        if (k.status == status::Ok) {
            ++sent;
            std::uint32_t received = 0;
            ASSERT_TRUE(c->Reply().ReadU32(received));
            EXPECT_EQ(received, k.size);
        } else {
            // The server never saw this request, so the client itself puts the explanation into
            // the reply buffer, and the text names the size that was refused.
            const char* text = c->Reply().ReadString();
            ASSERT_NE(text, nullptr);
            EXPECT_NE(std::string(text).find(std::to_string(k.size) + " bytes"), std::string::npos)
                << text;
            EXPECT_TRUE(c->IsConnected());
        }
    }
    EXPECT_EQ(echo.requests, sent); // nothing of the refused requests reached the server
}

TEST(ClientConnection, ReplyTimeoutLeavesTheReplyForTheNextCallAndBusyRefuses) {
    std::promise<void> answer;
    // The handler blocks on this until the test calls set_value, which keeps the reply back for as
    // long as the test needs. A shared future can be waited on once per request; a plain one would
    // also do for a single wait but could not be copied.
    std::shared_future<void> answerNow = answer.get_future().share();
    std::atomic<int> requests{0};
    FakeServer server([&](FakeConnection& c) {
        if (!c.Greet())
            return;
        while (const auto frame = c.ReadFrame()) {
            // Other frames are skipped without a reply, so they disturb neither the count nor the
            // order of replies.
            if (frame->empty() || Opcode(*frame) != kRecordCount)
                continue;
            ++requests;
            answerNow.wait();
            Bytes count(4);
            orv::format::PutU32(count.data(), 42);
            c.WriteFrame(FakeConnection::Reply(0, count));
        }
    });
    Cclientmgr manager;
    std::shared_ptr<Cclient> c;
    ASSERT_EQ(manager.GetClient(Ctcpname("127.0.0.1", server.Port()), &c), status::Ok);

    FillRequest(*c, 4);
    const auto start = Clock::now();
    // The time-out is in microseconds: 200000 is the 200 ms checked below. Running out of time is
    // not a broken connection, and the request that was sent is still owed its reply.
    EXPECT_EQ(c->Transact(200000), status::NoReply);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_TRUE(c->IsConnected());

    // While a remote SQL wait runs, a request without a timeout is refused
    // and nothing is sent, then or later: the refused request is dropped.
    c->AddBusy(1);
    FillRequest(*c, 4);
    EXPECT_EQ(c->Transact(0), status::ConnectionBusy);
    EXPECT_EQ(c->Request().Length(), 0u);
    c->AddBusy(-1);

    answer.set_value();
    // No request is filled in before this call. With an empty request buffer Transact sends
    // nothing and only collects the reply still due, which is why the server has counted one
    // request at the end.
    ASSERT_EQ(c->Transact(0), status::Ok); // the late reply
    std::uint32_t count = 0;
    ASSERT_TRUE(c->Reply().ReadU32(count));
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(requests, 1);
}

TEST(ClientConnection, RepliesThatBreakTheProtocolGive99AndCloseTheSocket) {
    // The length field is given apart from the payload, so a frame can claim a length that its
    // bytes do not have.
    const auto frame = [](std::uint16_t length, Bytes payload) {
        Bytes out(2 + payload.size());
        orv::format::PutU16(out.data(), length);
        std::copy(payload.begin(), payload.end(), out.begin() + 2);
        return out;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Each case breaks one rule: a status the client does not accept, a reply shorter than the 4
    // bytes of a bare status reply, and the two frame lengths that are not valid, 0 and 0xFFFF.
    const Case cases[] = {
        {"status 1000", frame(4, FakeConnection::Reply(1000))},
        {"reply of 2 bytes", frame(2, {0, 0})},
        {"frame length 0", frame(0, {})},
        {"frame length 0xFFFF", frame(0xFFFF, {})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::atomic<bool> closed{false};
        FakeServer server([&](FakeConnection& c) {
            if (!c.Greet() || !c.ReadFrame())
                return;
            // The bytes go out raw because they carry their own length field. The handler then
            // keeps its end open and waits, so the close it notices comes from the client.
            c.WriteRaw(k.bytes);
            closed = c.WaitClosed();
        });
        Cclientmgr manager;
        std::shared_ptr<Cclient> c;
        ASSERT_EQ(manager.GetClient(Ctcpname("127.0.0.1", server.Port()), &c), status::Ok);
        FillRequest(*c, 4);
        EXPECT_EQ(c->Transact(0), status::NoConnection);
        EXPECT_FALSE(c->IsConnected());
        // The server's thread notices the close some time after Transact has returned, so the flag
        // is polled rather than read once.
        EXPECT_TRUE(WaitUntil([&] { return closed.load(); }, 10000));
    }
}

TEST(ClientConnection, ABrokenConnectionIsReestablishedOnlyByItsOneUser) {
    EchoServer echo;
    Cclientmgr manager;
    const Ctcpname name("127.0.0.1", echo.server.Port());
    std::shared_ptr<Cclient> a, b, c;
    ASSERT_EQ(manager.GetClient(name, &a), status::Ok);
    ASSERT_EQ(manager.GetClient(name, &b), status::Ok);

    // The client is not told of the drop; it finds out with the next Transact. The second Transact
    // fails as well and does not reconnect: only GetClient reopens a connection.
    echo.server.DropConnections();
    FillRequest(*a, 4);
    EXPECT_EQ(a->Transact(0), status::NoConnection);
    EXPECT_FALSE(a->IsConnected());
    FillRequest(*a, 4);
    EXPECT_EQ(a->Transact(0), status::NoConnection);

    // Others hold it: not reconnected under them.
    EXPECT_EQ(manager.GetClient(name, &c), status::NoConnection);
    // GetClient hands out the shared object and adds a use even when it returns an error. That use
    // has to be given back, or the count could not reach 0 below and the connection would stay
    // closed.
    EXPECT_EQ(c, a);
    c->ReleaseUse();
    EXPECT_EQ(echo.server.Accepted(), 1);

    a->ReleaseUse();
    b->ReleaseUse();
    // With no uses left, this caller becomes the only user and the same object is connected again,
    // so pointers taken earlier stay valid.
    ASSERT_EQ(manager.GetClient(name, &c), status::Ok);
    EXPECT_EQ(c, a);
    EXPECT_EQ(echo.server.Accepted(), 2);
    EXPECT_EQ(echo.hellos, 2); // a new session greets again
    FillRequest(*c, 4);
    EXPECT_EQ(c->Transact(0), status::Ok);
}

TEST(ClientConnection, ARefusedHelloLeavesTheConnectionOpen) {
    FakeServer server([](FakeConnection& c) {
        while (const auto frame = c.ReadFrame()) {
            if (frame->empty())
                return;
            // Every frame gets the refusal, not just the greeting, so a status of Ok further down
            // can only mean that nothing was sent.
            c.WriteFrame(FakeConnection::Reply(status::HelloRefused));
        }
    });
    Cclientmgr manager;
    const Ctcpname name("127.0.0.1", server.Port());
    std::shared_ptr<Cclient> a, b;
    EXPECT_EQ(manager.GetClient(name, &a), status::HelloRefused);
    EXPECT_TRUE(a->IsConnected());
    // The connection is still open, so it is shared as it stands and no second greeting is sent.
    // The server's refusal then shows up on the first real request.
    EXPECT_EQ(manager.GetClient(name, &b), status::Ok);
    FillRequest(*b, 4);
    EXPECT_EQ(b->Transact(0), status::HelloRefused);
}

TEST(ClientConnection, DisconnectEndsTheSessionAndClearForgetsEveryConnection) {
    // Carries the one frame read after the greeting over to the test's thread; get() below waits
    // until it has come in.
    std::promise<Bytes> last;
    std::atomic<bool> closed{false};
    FakeServer server([&](FakeConnection& c) {
        if (!c.Greet())
            return;
        auto frame = c.ReadFrame();
        last.set_value(frame ? *frame : Bytes{});
        closed = c.WaitClosed();
    });
    Cclientmgr manager;
    std::shared_ptr<Cclient> c;
    ASSERT_EQ(manager.GetClient(Ctcpname("127.0.0.1", server.Port()), &c), status::Ok);
    manager.Clear();
    EXPECT_EQ(manager.Count(), 0u);
    EXPECT_FALSE(c->IsConnected());
    // The whole payload is compared, so the message is the two-byte opcode with no body.
    EXPECT_EQ(last.get_future().get(), (Bytes{15, 0})); // end of session
    EXPECT_TRUE(WaitUntil([&] { return closed.load(); }, 10000));
    // A holder of a cleared connection gets 99, nothing is reopened.
    FillRequest(*c, 4);
    EXPECT_EQ(c->Transact(0), status::NoConnection);
    EXPECT_EQ(server.Accepted(), 1);
}

TEST(ClientConnection, KeepAlivesComeAtTheIntervalFromOneThreadPerSocket) {
    EchoServer echo;
    Cclientmgr manager;
    orv::ClientTiming timing;
    timing.keepAlive = 40ms;
    // The timing is set before GetClient, so the connection is opened with the short interval.
    manager.SetTiming(timing);
    const Ctcpname name("127.0.0.1", echo.server.Port());
    std::shared_ptr<Cclient> c;
    ASSERT_EQ(manager.GetClient(name, &c), status::Ok);
    // A borrowed pointer that stays usable through the reconnect, because the manager reopens the
    // same object instead of making another, and through Clear, because `c` still holds it.
    auto* tcp = dynamic_cast<Cclienttcp*>(c.get());
    ASSERT_NE(tcp, nullptr);
    ASSERT_TRUE(echo.server.WaitAccepted(1));
    ASSERT_TRUE(WaitUntil([&] { return echo.server.Connection(0)->KeepAlives() >= 3; }, 10000));

    // The server drops the session; the old socket's keep-alive thread is
    // still waiting for its next turn when the connection is reopened.
    echo.server.DropConnections();
    FillRequest(*c, 4);
    ASSERT_EQ(c->Transact(0), status::NoConnection);
    // Giving up the only use is what lets the next GetClient reconnect.
    c->ReleaseUse();
    // The clock starts before the new socket exists, so the measured time can only be too long,
    // never too short. Six frames at 40 ms each need at least 240 ms.
    const auto reconnected = Clock::now();
    ASSERT_EQ(manager.GetClient(name, &c), status::Ok);
    ASSERT_TRUE(echo.server.WaitAccepted(2));
    FakeConnection* fresh = echo.server.Connection(1);
    ASSERT_TRUE(WaitUntil([&] { return fresh->KeepAlives() >= 6; }, 10000));
    // One writer waits a full interval before each frame; a second thread
    // writing on the new socket would bring six frames in half the time.
    EXPECT_GE(Clock::now() - reconnected, 6 * timing.keepAlive);
    EXPECT_TRUE(tcp->KeepAliveThreadExists());
    manager.Clear();
    EXPECT_FALSE(tcp->KeepAliveThreadExists());
}

TEST(ClientConnection, AKeepAliveWriteStuckOnAServerThatDoesNotReadIsStoppedInBoundedTime) {
    // The handler greets and then stops reading but keeps the connection open, so the client's
    // writes pile up until one blocks.
    std::atomic<bool> release{false};
    FakeServer server(
        [&](FakeConnection& c) {
            if (!c.Greet())
                return;
            while (!release)
                std::this_thread::sleep_for(5ms);
        },
        1024);
    Cclientmgr manager;
    orv::ClientTiming timing;
    timing.keepAlive = 0ms; // keep-alives back to back fill the socket's buffers
    timing.stopWait = 100ms;
    manager.SetTiming(timing);
    std::shared_ptr<Cclient> c;
    ASSERT_EQ(manager.GetClient(Ctcpname("127.0.0.1", server.Port()), &c), status::Ok);
    auto* tcp = dynamic_cast<Cclienttcp*>(c.get());
    ASSERT_NE(tcp, nullptr);
    // A small send buffer on the client's socket fills after a few thousand frames.
    const std::vector<int> sockets = SocketsConnectedTo(server.Port());
    ASSERT_EQ(sockets.size(), 1u);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Stuck: inside its write for 300 ms on end.
    auto since = Clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (!tcp->KeepAliveWriting())
                since = Clock::now();
            return Clock::now() - since >= 300ms;
        },
        30000));

    const auto start = Clock::now();
    // Disconnect has to end a thread that is blocked in a write. The bound of 5 s is far above the
    // 100 ms stop wait, to leave room for a slow machine.
    c->Disconnect();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(tcp->KeepAliveThreadExists());
    EXPECT_FALSE(c->IsConnected());
    // Ends the handler's loop, which would otherwise go on running while the server is being
    // destroyed.
    release = true;
}

TEST(ClientConnection, AHostThatTakesNoConnectionFailsWithinTheConnectDeadline) {
    // A listener whose accept queue is full drops further connection attempts.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // The port was left at 0, so bind picked a free one; it is read back here for the connects
    // below.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a connect that finds the queue full would otherwise hold up the
        // test itself.
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(f);
    }
    // The first one takes the queue's one place; the others wait for room.
    pollfd first{fillers[0], POLLOUT, 0};
    ASSERT_EQ(::poll(&first, 1, 10000), 1);

    Cclientmgr manager;
    orv::ClientTiming timing;
    timing.connect = 300ms;
    manager.SetTiming(timing);
    std::shared_ptr<Cclient> c;
    const auto start = Clock::now();
    EXPECT_EQ(manager.GetClient(Ctcpname("127.0.0.1", ntohs(address.sin_port)), &c),
              status::NoConnection);
    EXPECT_LT(Clock::now() - start, 10s);
    // Even a failed connect hands out the client object, so `c` can be asked for its state.
    EXPECT_FALSE(c->IsConnected());
    for (int f : fillers)
        ::close(f);
    ::close(listener);
}

TEST(ClientConnection, TheSocketIsCloseOnExec) {
    EchoServer echo;
    Cclientmgr manager;
    std::shared_ptr<Cclient> c;
    ASSERT_EQ(manager.GetClient(Ctcpname("127.0.0.1", echo.server.Port()), &c), status::Ok);
    const std::vector<int> sockets = SocketsConnectedTo(echo.server.Port());
    ASSERT_EQ(sockets.size(), 1u);
    // With the flag set, a program started by the host does not inherit the connection and cannot
    // keep it open after the host has closed it.
    EXPECT_NE(::fcntl(sockets[0], F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ClientConnection, AHostWithTheDefaultSigpipeActionSurvivesAServerThatClosesMidRequest) {
    // The server goes away after the greeting; the host's next request is
    // written into a connection the server has closed, which answers with a
    // reset: the writes after it fail with EPIPE.
    FakeServer server([](FakeConnection& c) {
        if (c.Greet())
            c.Close();
    });
    std::string output;
    // This runs as a separate program because the default action of SIGPIPE ends the process. A
    // host killed by the signal would fail the exit code and leave the output short of its last
    // lines.
    const int code = RunProgram(
        {std::string(MEROVANE_TEST_HELPER_DIR) + "/sigpipe_host", std::to_string(server.Port())},
        &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "hello 0\nrequest 99\nrequest 99\n");
}

} // namespace
