// The server's network side over real sockets on 127.0.0.1: listener,
// sessions, watchdog and teardown, driven by clients that speak the wire
// protocol.

#include "tcp_client.h"
#include "tcp_server.h"

#include "orv/file/xfilemgr.h"
#include "platform/timing.h"

#include <fcntl.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvsnet;
using orv::Ccombuffer;
namespace wire = orv::wire;

// Drives a server inside the test process through client sockets and checks both ends: statuses
// and frames at the client, log lines, session objects and send counts at the server. A client's
// local port is the link between the two, since it finds the session's log ID and, through
// SessionOf, the session itself. The watchdog cases replace the clock, so they must see a session
// waiting in its receive before they move the time. Logs, folders, fake clocks and option state
// are declared before the server that uses them, so that they outlive it. The last cases check the
// listener's error rules without any connection, and the options of an accepted socket.
constexpr std::uint8_t kExact = 1;
constexpr std::uint8_t kNext = 4;
constexpr std::uint8_t kFirst = 12;

std::string LostLine(const std::string& id) { return "(ID " + id + ") Ending session (lost client connection)"; }
std::string ForcedLine(const std::string& id) { return "(ID " + id + ") Ending session (forced shutdown)"; }

// Reads the whole file in key order the way a client walks it: the first
// record, then "next after the last one received" until the key ends. The
// server answers the continuing reads with growing read-ahead batches.
struct Walk {
    // Holds the first record and those of the continuing answers, in the order received.
    std::vector<Bytes> records;
    // Counts the first read and the one that met the end of the key as well.
    std::size_t requests = 0;
    // Adds up the continuing answers; the first read leaves it untouched.
    std::size_t batchFrames = 0;
    // Turns false when a status other than 0 or kEndOfKey stopped the walk.
    bool ok = true;
};

// The position lives in the client: the key of the last record received is what the next request
// continues from. An empty file ends at the first read with no records and ok still true.
Walk WalkFile(TcpClient& client, std::uint16_t handle) {
    Walk walk;
    auto answer = client.Read(handle, kFirst, {});
    ++walk.requests;
    if (answer.status != 0) {
        walk.ok = answer.status == kEndOfKey;
        return walk;
    }
    walk.records = answer.records;
    for (;;) {
        answer = client.Read(handle, kNext, KeyOf(walk.records.back()));
        ++walk.requests;
        walk.batchFrames += answer.batchFrames;
        // The records are taken over before the status is looked at, because an answer that ends
        // with kEndOfKey can still carry the last ones.
        walk.records.insert(walk.records.end(), answer.records.begin(), answer.records.end());
        if (answer.status == kEndOfKey) return walk;
        if (answer.status != 0) {
            walk.ok = false;
            return walk;
        }
    }
}

// A client that creates its own record file, fills it in scrambled order and
// reads it back by key, exactly and with read-ahead.
void CreateFillAndReadBack(std::uint16_t port, const std::string& path, int client) {
    constexpr int kRecords = 60;
    constexpr std::uint16_t kLength = 48;
    TcpClient c(port);
    ASSERT_TRUE(c.Connected());
    ASSERT_EQ(c.Hello(), 0);
    ASSERT_EQ(c.CreateFile(path, OneKeyDefinition(kLength, 8)), 0);
    const long handle = c.OpenFile(path);
    ASSERT_GE(handle, 0);

    std::vector<Bytes> expected;
    for (int i = 0; i < kRecords; ++i)
        expected.push_back(MakeRecord(i, "client " + std::to_string(client) + " record " + std::to_string(i), kLength));
    // 7 and 60 have no common factor, so the steps 0, 7, 14, ... 56, 3, 10, ... reach every index
    // once. With a record count divisible by 7 some records would be inserted twice and others not
    // at all.
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(c.Insert(handle, expected[(i * 7) % kRecords]), 0) << i;
    EXPECT_EQ(c.Count(handle), kRecords);

    // The lowest key, one from the middle and the highest key.
    for (int i : {0, 17, kRecords - 1}) {
        const auto exact = c.Read(handle, kExact, KeyOf(expected[i]));
        ASSERT_EQ(exact.status, 0);
        ASSERT_EQ(exact.records.size(), 1u);
        EXPECT_EQ(exact.records[0], expected[i]);
    }

    const Walk walk = WalkFile(c, handle);
    ASSERT_TRUE(walk.ok);
    // The expected records were built with ascending numbers, so equality proves the key order as
    // well as the content.
    EXPECT_EQ(walk.records, expected);
    EXPECT_GT(walk.batchFrames, 0u) << "continuing reads are answered in batches";
    // Batches of 1, 2, 4, 8 and 16 after the first record give 32 records in six requests, and the
    // next batch has room for the other 28. That stays well below the limit of 15, while reading
    // record by record would take about 60.
    EXPECT_LT(walk.requests, static_cast<std::size_t>(kRecords) / 4);
    EXPECT_EQ(c.CloseFile(handle), 0);
}

TEST(NetworkSessions, TwoClientsAtOnceCreateInsertAndReadBackWithReadAhead) {
    TestLogs logs;
    TempFolder data;
    TestServer server;
    // The clients share the server but not a file. A failed ASSERT in the helper leaves just that
    // helper, so both threads still end and can be joined.
    std::thread first([&] { CreateFillAndReadBack(server.Port(), data.path() + "/first.dat", 1); });
    std::thread second([&] { CreateFillAndReadBack(server.Port(), data.path() + "/second.dat", 2); });
    first.join();
    second.join();
}

TEST(NetworkSessions, ProtocolRulesHoldOverTcp) {
    TestLogs logs;
    TestServer server;
    TcpClient c(server.Port());
    ASSERT_TRUE(c.Connected());
    Ccombuffer reply;

    // Before the handshake everything is answered 205, even a payload too
    // short for an opcode and EndSession (which then does not end anything).
    ASSERT_TRUE(c.SendBytes({1, 0, 0x0B}));
    ASSERT_TRUE(c.Receive(reply));
    // The request was a length of 1, low byte first, and a single payload byte. Four bytes in the
    // reply mean a status with nothing behind it.
    EXPECT_EQ(reply.Length(), 4u);
    EXPECT_EQ(reply.Data()[0], 205);
    Ccombuffer end;
    wire::EncodeBare(end, wire::Opcode::EndSession);
    EXPECT_EQ(c.Call(end, reply), 205);

    // Keep-alive frames before a request produce no reply of their own.
    ASSERT_TRUE(c.SendBytes({0xFF, 0xFF, 0xFF, 0xFF}));
    // The reply read here is the first one after the two keep-alive frames, so a reply to either
    // of them would be taken for the handshake's. It also shows that the refused EndSession left
    // the connection open.
    EXPECT_EQ(c.Hello(), 0);
    // Catches a keep-alive reply that comes late, after the handshake's own.
    EXPECT_TRUE(c.Quiet(50));

    // After it, a payload shorter than an opcode and unassigned opcodes are
    // answered 1 alone.
    ASSERT_TRUE(c.SendBytes({1, 0, 0x0B}));
    ASSERT_TRUE(c.Receive(reply));
    EXPECT_EQ(reply.Length(), 4u);
    EXPECT_EQ(reply.Data()[0], 1);
    for (std::uint16_t opcode : {16, 17, 40}) {
        Ccombuffer request;
        request.WriteU16(opcode);
        EXPECT_EQ(c.Call(request, reply), 1) << opcode;
        EXPECT_EQ(reply.Length(), 4u);
    }
    EXPECT_EQ(c.Hello(8, 9), 205);
}

TEST(NetworkSessions, EndSessionEndsWithoutTheLostConnectionLine) {
    TestLogs logs;
    TestServer server;
    // One client for each way to end: a request, a closed socket and an empty frame.
    TcpClient ending(server.Port()), leaving(server.Port()), zero(server.Port());
    ASSERT_EQ(ending.Hello(), 0);
    ASSERT_EQ(leaving.Hello(), 0);
    ASSERT_EQ(zero.Hello(), 0);
    ASSERT_TRUE(server.WaitForSessions(3));

    Ccombuffer end;
    wire::EncodeBare(end, wire::Opcode::EndSession);
    ASSERT_TRUE(ending.Send(end));
    EXPECT_TRUE(ending.WaitClosed()) << "EndSession gets no reply; the server closes";
    ASSERT_TRUE(zero.SendBytes({0, 0}));
    EXPECT_TRUE(zero.WaitClosed()) << "a zero-length frame ends the session without a reply";
    // This ID is looked up while the client still has its socket. The other two clients are closed
    // by the server's side, so their ports can be asked for later.
    const std::string leavingId = logs.SessionId(leaving.LocalPort());
    leaving.Close();
    ASSERT_TRUE(server.WaitForSessions(0));

    const std::string endingId = logs.SessionId(ending.LocalPort());
    const std::string zeroId = logs.SessionId(zero.LocalPort());
    ASSERT_FALSE(endingId.empty());
    ASSERT_FALSE(leavingId.empty());
    ASSERT_FALSE(zeroId.empty());
    EXPECT_TRUE(logs.WaitForMain("(ID " + endingId + ") Ending session"));
    EXPECT_TRUE(logs.WaitForError(LostLine(leavingId)));
    EXPECT_TRUE(logs.WaitForError(LostLine(zeroId)));
    // This absence counts because the sessions are gone by now and the session's regular end line
    // has been seen.
    EXPECT_EQ(logs.Errors().find(LostLine(endingId)), std::string::npos);
    // The start line names the IPv4 client in its IPv4-mapped form.
    EXPECT_NE(logs.Main().find("(ID " + endingId + ") Starting new session.  Client address [::ffff:127.0.0.1]:" +
                               std::to_string(ending.LocalPort())),
              std::string::npos);
}

// The session ID is the thread id in lower-case hexadecimal.
TEST(NetworkSessions, SessionIdIsLowerCaseHexadecimal) {
    TestLogs logs;
    TestServer server;
    TcpClient c(server.Port());
    ASSERT_EQ(c.Hello(), 0);
    // The ID is taken out of the log, so the start line has to be there first.
    ASSERT_TRUE(logs.WaitForMain("Starting new session"));
    const std::string id = logs.SessionId(c.LocalPort());
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

// The tick that the sessions stamp their socket operations with and the
// watchdog compares against, moved by the test.
class FakeTick {
public:
    // The function is installed for the whole process and captures this object, so a FakeTick has
    // to be declared before the server whose threads call it.
    FakeTick() {
        platform::set_tick_function([this] { return now_.load(); });
    }
    // An empty function takes the captured pointer out of use before the object goes.
    ~FakeTick() { platform::set_tick_function({}); }
    void Set(std::uint32_t now) { now_.store(now); }

private:
    // Atomic, since server threads read it while the test thread sets it. The start value 1000 is
    // part of the sums in the watchdog cases.
    std::atomic<std::uint32_t> now_{1000};
};

// Waits until the session has sent its reply number `sends` and waits in the
// receive of the next request (a send in progress shows as busy too).
bool WaitForReceive(const std::shared_ptr<orvs::Csessiontcp>& session, std::uint64_t sends) {
    // Neither condition is enough alone: a session can be busy with the send itself, or be done
    // with the send and not yet in the receive. Moving the tick in that gap would stamp the
    // receive with the new time and upset the elapsed times that the tests count on.
    return WaitUntil([&] { return session->SendCount() >= sends && session->IsBusy(); });
}

// Finds the session by the end of its address text, and returns null when there is none. The
// caller shares ownership, so the session object stays alive as long as the result is kept.
std::shared_ptr<orvs::Csessiontcp> SessionOf(TestServer& server, std::uint16_t clientPort) {
    for (const auto& session : server.Manager().Sessions()) {
        auto tcp = std::dynamic_pointer_cast<orvs::Csessiontcp>(session);
        char address[256];
        const std::size_t n = tcp ? tcp->RemoteAddress(address, sizeof address) : 0;
        // The colon belongs to the comparison: without it port 1234 would also match an address
        // that ends in 51234.
        std::string tail = ":";
        tail += std::to_string(clientPort);
        if (n >= tail.size() && std::string(address, n).ends_with(tail)) return tcp;
    }
    return nullptr;
}

TEST(NetworkWatchdog, ClosesASilentClientWhileOneSendingKeepAlivesSurvives) {
    TestLogs logs;
    FakeTick tick;
    orvs::Csessionmgr::Options options;
    // Passes follow each other in real milliseconds, while the age of a receive is measured in
    // fake ticks, so the test covers minutes without waiting for them.
    options.period = std::chrono::milliseconds(5);
    TestServer server(options);

    TcpClient silent(server.Port()), alive(server.Port());
    ASSERT_EQ(silent.Hello(), 0);
    ASSERT_EQ(alive.Hello(), 0);
    ASSERT_TRUE(server.WaitForSessions(2));
    auto silentSession = SessionOf(server, silent.LocalPort());
    auto aliveSession = SessionOf(server, alive.LocalPort());
    ASSERT_TRUE(silentSession && aliveSession);
    // Both sessions wait in a receive that began at tick 1000.
    ASSERT_TRUE(WaitForReceive(silentSession, 1));
    ASSERT_TRUE(WaitForReceive(aliveSession, 1));

    // The silent receive is now 199000 old, still below the limit of 240000, so both sessions
    // survive this step.
    tick.Set(200000);
    ASSERT_TRUE(alive.SendBytes({0xFF, 0xFF})); // ends its receive; a new one begins
    // The reply proves that the keep-alive before it has been read, and it is reply number 2,
    // which the next wait counts on.
    ASSERT_EQ(alive.Hello(), 0);
    ASSERT_TRUE(WaitForReceive(aliveSession, 2));
    EXPECT_EQ(aliveSession->IoTick(), 200000u);
    EXPECT_EQ(silentSession->IoTick(), 1000u);

    // The silent receive is now exactly 240000 old, the other one 241000 - 200000 = 41000.
    tick.Set(1000 + 240000); // the silent receive has been blocked for the limit
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_EQ(alive.Hello(), 0);
    const std::string silentId = logs.SessionId(silent.LocalPort());
    const std::string aliveId = logs.SessionId(alive.LocalPort());
    EXPECT_TRUE(logs.WaitForError(LostLine(silentId)));
    ASSERT_TRUE(server.WaitForSessions(1));
    EXPECT_EQ(logs.Errors().find(LostLine(aliveId)), std::string::npos);
    silentSession.reset();
    aliveSession.reset();
}

TEST(NetworkWatchdog, ElapsedTimeWrapsWithTheTick) {
    TestLogs logs;
    FakeTick tick;
    // Set before the server starts, so that the first receive is stamped 0x1000 = 4096 ticks
    // before the wrap.
    tick.Set(0xFFFFF000u);
    orvs::Csessionmgr::Options options;
    options.period = std::chrono::milliseconds(5);
    options.limitMs = 10000;
    TestServer server(options);
    TcpClient c(server.Port());
    ASSERT_EQ(c.Hello(), 0);
    ASSERT_TRUE(server.WaitForSessions(1));
    auto session = server.Newest();
    ASSERT_TRUE(WaitForReceive(session, 1));
    EXPECT_EQ(session->IoTick(), 0xFFFFF000u);
    tick.Set(5000); // 0x1000 + 5000 ms later, across the wrap: below the limit
    // The age is 4096 + 5000 = 9096, below 10000. About ten passes fit into these 50 ms, and one
    // that compared the ticks without wrapping could take the session for expired.
    EXPECT_TRUE(c.Quiet(50));
    EXPECT_EQ(c.Hello(), 0);
    ASSERT_TRUE(WaitForReceive(session, 2));
    EXPECT_EQ(session->IoTick(), 5000u);
    // The receive stamped 5000 is now 10000 old, which shows that reaching the limit is enough to
    // be closed.
    tick.Set(5000 + 10000);
    EXPECT_TRUE(c.WaitClosed());
    session.reset();
}

TEST(NetworkWatchdog, FailedPassIsLoggedAndTheNextPassRuns) {
    TestLogs logs;
    std::atomic<int> calls{0};
    orvs::Csessionmgr::Options options;
    options.period = std::chrono::milliseconds(1);
    // The first call throws and the later ones return a constant, so no time passes for the
    // watchdog afterwards.
    options.tick = [&]() -> std::uint32_t {
        if (++calls == 1) throw std::runtime_error("clock failed");
        return 1;
    };
    TestServer server(options);
    EXPECT_TRUE(logs.WaitForError("Exception during session cleanup: clock failed"));
    // Two calls after the failed one show that the exception did not end the watchdog.
    EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
}

TEST(NetworkTeardown, ConnectedClientsAreEndedAndTheirFilesClosed) {
    TestLogs logs;
    TempFolder data;
    // The file manager is shared by the whole process, so the counts are compared with this one
    // instead of zero.
    const std::size_t filesBefore = orv::Cxfilemgr::Instance().FileCount();
    auto server = std::make_unique<TestServer>();
    const std::uint16_t port = server->Port();
    TcpClient a(port), b(port);
    ASSERT_EQ(a.Hello(), 0);
    ASSERT_EQ(b.Hello(), 0);
    for (auto [client, name] : {std::pair{&a, "/a.dat"}, std::pair{&b, "/b.dat"}}) {
        const std::string path = data.path() + name;
        ASSERT_EQ(client->CreateFile(path, OneKeyDefinition(32, 8)), 0);
        const long handle = client->OpenFile(path);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(client->Insert(handle, MakeRecord(1, name, 32)), 0);
    }
    EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), filesBefore + 2);
    ASSERT_TRUE(server->WaitForSessions(2));

    const auto started = std::chrono::steady_clock::now();
    server->Stop();
    // Two seconds are less than the 2500 ms that Destroy gives a session thread before it closes
    // the socket, so a session that used up that wait would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
        << "sessions blocked on their sockets end at once";
    // Checked without waiting: the files have to be closed by the time Stop returns.
    EXPECT_EQ(orv::Cxfilemgr::Instance().FileCount(), filesBefore);
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_FALSE(TcpClient(port).Connected()) << "the listener is closed";
    for (const TcpClient* client : {&a, &b}) {
        const std::string id = logs.SessionId(client->LocalPort());
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(logs.WaitForError(ForcedLine(id)));
        EXPECT_TRUE(logs.WaitForMain("(ID " + id + ") Ending session"));
        // A shutdown must not be reported as a client that went away, although both end a
        // session's receive.
        EXPECT_EQ(logs.Errors().find(LostLine(id)), std::string::npos);
    }
}

TEST(NetworkSessions, ReadAheadBatchGoesOutInFewSends) {
    TestLogs logs;
    TempFolder data;
    TestServer server;
    TcpClient c(server.Port());
    ASSERT_EQ(c.Hello(), 0);
    const std::string path = data.path() + "/batch.dat";
    ASSERT_EQ(c.CreateFile(path, OneKeyDefinition(16, 8)), 0);
    const long handle = c.OpenFile(path);
    ASSERT_GE(handle, 0);
    // The first read and batches of 1 to 64 use up 1 + 127 = 128 records and the batch of 128
    // brings that to 256, so 300 leave it full and clear of the end of the key.
    constexpr int kRecords = 300;
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(c.Insert(handle, MakeRecord(i, "r", 16)), 0);
    auto session = server.Newest();
    ASSERT_TRUE(session);

    // Continuing reads get 1, 2, 4, ... records; walk until one answer
    // carries 100 frames or more and count the sends it took.
    auto answer = c.Read(handle, kFirst, {});
    ASSERT_EQ(answer.status, 0);
    Bytes last = KeyOf(answer.records.back());
    std::size_t frames = 0;
    std::uint64_t sends = 0;
    while (frames < 100) {
        // The count is taken around a single request, so the difference belongs to that answer
        // alone.
        const std::uint64_t before = session->SendCount();
        answer = c.Read(handle, kNext, last);
        ASSERT_EQ(answer.status, 0) << "the file holds enough records for a batch of 128";
        sends = session->SendCount() - before;
        frames = answer.records.size();
        last = KeyOf(answer.records.back());
    }
    // The batch of 64 is below 100 and keeps the loop going; the next one ends it.
    EXPECT_EQ(frames, 128u);
    EXPECT_LE(sends, 2u) << "frames of a batch are gathered in the send stage";
    session.reset();
}

TEST(NetworkListener, ListensOnIpv4AloneWhenAsked) {
    TestLogs logs;
    TestServer server({}, orvs::Clistenertcp::Family::ipv4);
    TcpClient c(server.Port());
    ASSERT_EQ(c.Hello(), 0);
    // The address appears without the ::ffff: prefix that the default listener's log lines show,
    // so the socket is a plain IPv4 one.
    ASSERT_TRUE(logs.WaitForMain("Client address 127.0.0.1:" + std::to_string(c.LocalPort())));
}

TEST(NetworkListener, PortInUseRaisesTheBindStep) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The default family serves IPv4 clients too, which
    // is why the IPv4 listener below collides with it.
    orvs::Clistenertcp first(io, 0);
    try {
        orvs::Clistenertcp second(io, first.LocalPort(), orvs::Clistenertcp::Family::ipv4);
        FAIL() << "a second listener on the same port";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::address_in_use);
        // rfind with position 0 tests for a prefix: the message has to begin with the step that
        // failed.
        EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
    }
}

TEST(NetworkListener, Ipv6IsMissingOnlyForFamilyAndAddressErrors) {
    namespace errc = boost::system::errc;
    // A port in use, a refused permission or a lack of descriptors says nothing about IPv6
    // support, so these must not pass for a system without it.
    const struct {
        errc::errc_t error;
        bool missing;
    } cases[] = {
        {errc::address_family_not_supported, true},
        {errc::protocol_not_supported, true},
        {errc::address_not_available, true},
        {errc::address_in_use, false},
        {errc::permission_denied, false},
        {errc::too_many_files_open, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvs::Clistenertcp::Ipv6Unavailable(errc::make_error_code(c.error)), c.missing) << c.error;
}

TEST(NetworkListener, AcceptPausesOnlyWhenResourcesRanOut) {
    namespace errc = boost::system::errc;
    // A lack of descriptors or memory would fail the next accept just as fast until something is
    // freed. The errors marked false must not hold up the connections that follow.
    const struct {
        errc::errc_t error;
        bool pause;
    } cases[] = {
        {errc::too_many_files_open, true},
        {errc::too_many_files_open_in_system, true},
        {errc::no_buffer_space, true},
        {errc::not_enough_memory, true},
        {errc::connection_aborted, false},
        {errc::protocol_error, false},
        {errc::permission_denied, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvs::Clistenertcp::OutOfResources(errc::make_error_code(c.error)), c.pause) << c.error;
}

TEST(NetworkListener, AcceptedSocketsAreCloseOnExecWithoutNagle) {
    TestLogs logs;
    TestServer server;
    TcpClient c(server.Port());
    ASSERT_EQ(c.Hello(), 0);
    auto session = server.Newest();
    ASSERT_TRUE(session);
    // The descriptor still belongs to the session, which must stay alive during these checks; the
    // test does not close it.
    const int fd = session->Socket().native_handle();
    // Without this flag a program started by the server would inherit the socket and could keep
    // the connection open.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    // With Nagle's algorithm on, a small reply could be held back until the client acknowledges
    // earlier data.
    EXPECT_NE(nodelay, 0);
    session.reset();
}

} // namespace
