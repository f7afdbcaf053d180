// Requests that wait, over real sockets on 127.0.0.1: a read that waits for a
// record lock ends with its session; an open answers a folder at once, and an
// open that waits for a file another opener holds keeps no other client
// waiting.

#include "tcp_client.h"
#include "tcp_server.h"

#include "orv/page/settings.h"
#include "platform/file.h"
#include "platform/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace orvsnet;
namespace wire = orv::wire;

constexpr std::uint8_t kExact = 1;
constexpr std::uint8_t kWaitForLock = 1;
constexpr std::uint8_t kLockOrFail = 2;
constexpr orv::Status kRecordLocked = 84;
constexpr orv::Status kAccessDenied = 94;

// The process's pauses (retries, lock waits), counted and then slept for real.
class PauseCounter {
public:
    PauseCounter() {
        platform::set_sleep_function([this](std::uint32_t ms) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++count_;
            }
            changed_.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
    }
    ~PauseCounter() { platform::set_sleep_function(nullptr); }
    PauseCounter(const PauseCounter&) = delete;
    PauseCounter& operator=(const PauseCounter&) = delete;

    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A record file with one record that client `a` holds locked.
struct LockedRecord {
    explicit LockedRecord(TcpClient& a, const std::string& folder) : path(folder + "/locked.dat") {
        EXPECT_EQ(a.Hello(), 0);
        EXPECT_EQ(a.CreateFile(path, OneKeyDefinition(32, 8)), 0);
        handle = a.OpenFile(path);
        EXPECT_GE(handle, 0);
        record = MakeRecord(1, "held", 32);
        EXPECT_EQ(a.Insert(static_cast<std::uint16_t>(handle), record), 0);
        EXPECT_EQ(a.Read(static_cast<std::uint16_t>(handle), kExact, KeyOf(record), 4096, kLockOrFail)
                      .status,
                  0u);
    }
    std::string path;
    long handle = -1;
    Bytes record;
};

// A new client whose read of the locked record waits; answers its session.
std::weak_ptr<orvs::Csession> StartWaiting(TestServer& server, TcpClient& b,
                                           const LockedRecord& locked, std::size_t sessions) {
    EXPECT_EQ(b.Hello(), 0);
    const long handle = b.OpenFile(locked.path);
    EXPECT_GE(handle, 0);
    EXPECT_TRUE(server.WaitForSessions(sessions));
    std::weak_ptr<orvs::Csession> session = server.Newest();
    EXPECT_TRUE(b.SendRead(static_cast<std::uint16_t>(handle), kExact, KeyOf(locked.record), 4096,
                           kWaitForLock));
    EXPECT_TRUE(b.Quiet(300)) << "the read waits while the record is locked";
    return session;
}

bool Ended(const std::weak_ptr<orvs::Csession>& session) {
    // The session thread holds its session until it ends.
    return WaitUntil([&] { return session.expired(); }, 10000);
}

TEST(NetworkLockWait, EndsWhenTheClientGoesAndLeavesTheRecordToOthers) {
    TestLogs logs;
    TempFolder data;
    TestServer server;
    TcpClient a(server.Port());
    const LockedRecord locked(a, data.path());

    auto b = std::make_unique<TcpClient>(server.Port());
    const std::uint16_t bPort = b->LocalPort();
    const auto waiting = StartWaiting(server, *b, locked, 2);
    b.reset(); // the client goes while its read waits

    EXPECT_TRUE(Ended(waiting)) << "the waiting session's thread stays behind";
    EXPECT_TRUE(server.WaitForSessions(1));
    const std::string id = logs.SessionId(bPort);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(logs.WaitForError("(ID " + id + ") Ending session (lost client connection)"));

    // The gone client took no lock: once a lets go, another waiting read gets
    // the record at once.
    TcpClient c(server.Port());
    ASSERT_EQ(c.Hello(), 0);
    const long handle = c.OpenFile(locked.path);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(a.Unlock(static_cast<std::uint16_t>(locked.handle)), 0);
    const auto read = c.Read(static_cast<std::uint16_t>(handle), kExact, KeyOf(locked.record), 4096,
                             kWaitForLock);
    EXPECT_EQ(read.status, 0u);
    EXPECT_EQ(a.Read(static_cast<std::uint16_t>(locked.handle), kExact, KeyOf(locked.record), 4096,
                     kLockOrFail)
                  .status,
              kRecordLocked);
}

TEST(NetworkLockWait, EndsWhenTheConnectionIsClosedOrTheServerStops) {
    TestLogs logs;
    TempFolder data;
    auto server = std::make_unique<TestServer>();
    TcpClient a(server->Port());
    const LockedRecord locked(a, data.path());

    // Closing the connection here is what the watchdog does to a session.
    TcpClient b(server->Port());
    const auto closed = StartWaiting(*server, b, locked, 2);
    closed.lock()->Close();
    EXPECT_TRUE(Ended(closed));
    EXPECT_TRUE(b.WaitClosed());

    TcpClient c(server->Port());
    const std::uint16_t cPort = c.LocalPort();
    const auto stopped = StartWaiting(*server, c, locked, 2);
    server->Stop();
    EXPECT_TRUE(Ended(stopped));
    const std::string id = logs.SessionId(cPort);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(logs.WaitForError("(ID " + id + ") Ending session (forced shutdown)"));
    EXPECT_EQ(logs.Errors().find("did not end"), std::string::npos) << logs.Errors();
}

TEST(NetworkOpen, AFolderIsRefusedAtOnce) {
    TestLogs logs;
    TempFolder data;
    PauseCounter pauses;
    TestServer server;
    TcpClient x(server.Port());
    ASSERT_EQ(x.Hello(), 0);
    long status = 0;
    EXPECT_EQ(x.OpenFile(data.path(), &status), -1);
    EXPECT_EQ(status, static_cast<long>(kAccessDenied));
    EXPECT_EQ(x.CreateFile(data.path(), OneKeyDefinition(32, 8)), static_cast<long>(kAccessDenied));
    EXPECT_EQ(pauses.Count(), 0) << "a folder was retried";
}

// Restores the process open mode that FilesShared changes.
struct OpenModeGuard {
    ~OpenModeGuard() { orv::SetProcessOpenMode(3); }
};

TEST(NetworkOpen, AnOpenThatWaitsForAFileHoldsUpNoOtherClient) {
    TestLogs logs;
    TempFolder data;
    OpenModeGuard mode;
    PauseCounter pauses;
    TestServer server;
    TcpClient x(server.Port()), y(server.Port()), z(server.Port());
    for (TcpClient* client : {&x, &y, &z})
        ASSERT_EQ(client->Hello(), 0);
    const std::string held = data.path() + "/held.dat";
    const std::string other = data.path() + "/other.dat";
    ASSERT_EQ(z.CreateFile(held, OneKeyDefinition(32, 8)), 0);
    ASSERT_EQ(z.CreateFile(other, OneKeyDefinition(32, 8)), 0);

    // Another opener holds the file with no sharing, as another program
    // would: x's open retries, holding that file's own lock.
    platform::File holder;
    ASSERT_EQ(holder.Open(held, platform::AccessRead | platform::AccessWrite, 0,
                          platform::Disposition::OpenExisting),
              0u);
    ASSERT_TRUE(x.SendOpen(held));
    ASSERT_TRUE(pauses.WaitFor(1));
    // y's reopen of every file now waits for that lock too ...
    ASSERT_TRUE(y.SendReopen(wire::Opcode::FilesShared));
    ASSERT_TRUE(logs.WaitForMain("Reopening files in shared (copy-able) mode"));
    // ... and z's open of another file goes through all the same.
    long status = -1;
    EXPECT_GE(z.OpenFile(other, &status), 0) << status;
    EXPECT_TRUE(x.Quiet(0)) << "the held file's open is still waiting";

    holder.Close();
    EXPECT_GE(x.ReceiveOpen(&status), 0) << status;
    orv::Ccombuffer reply;
    orv::Status reopened = 1;
    ASSERT_TRUE(y.Receive(reply));
    ASSERT_TRUE(wire::ReadStatus(reply, reopened));
    EXPECT_EQ(reopened, 0u);
}

} // namespace
