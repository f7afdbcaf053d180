// Remote record files against the real server: the orvs program runs as a
// child process on a free port with a database root, and the client library
// reaches it through a counting relay that sees every request frame the
// server receives. One table of record operations runs through a local
// handle and through a remote handle on copies of the same file, and must
// give the same results; the relay's counts show what the caches save.
#include "orv/client/clientmgr.h"
#include "orv/client/rxfile.h"
#include "orv/format/bytes.h"
#include "orv/format/file_definition.h"
#include "orv/handle/ihandle.h"
#include "orv/library/orv_library.h"
#include "orv/page/settings.h"
#include "orv/wire/protocol.h"

#include "support/child_process.h"
#include "support/env_guard.h"
#include "support/fake_server.h"
#include "support/free_port.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace status = orv::status;
using orvtest::Bytes;
using orvtest::FakeConnection;
using orvtest::FakeServer;

const std::string kOrvs = MEROVANE_ORVS;
const std::string kReadyLine = "ORV Server version 3.22.0.5557 (Release) ready.\n";
constexpr std::uint16_t kRecordLength = 40;

// Relays each connection to the server and counts the request frames that
// pass, by opcode (keep-alives apart).
class CountingRelay {
public:
    explicit CountingRelay(std::uint16_t serverPort)
        : serverPort_(serverPort), relay_([this](FakeConnection& c) { Relay(c); }) {}

    std::uint16_t Port() const { return relay_.Port(); }
    // An opcode that has not passed since the last Reset answers 0.
    int Count(orv::wire::Opcode op) {
        std::lock_guard lock(lock_);
        return counts_[static_cast<std::uint16_t>(op)];
    }
    int Requests() {
        std::lock_guard lock(lock_);
        int n = 0;
        for (const auto& [op, count] : counts_)
            n += count;
        return n;
    }
    void Reset() {
        std::lock_guard lock(lock_);
        counts_.clear();
    }

private:
    // Serves one client connection until either side ends. Both directions run in this one loop,
    // so a request is counted before its reply can be passed back. When a client call returns with
    // the server's answer, its request is therefore already in the counts, and tests can compare
    // them without waiting.
    void Relay(FakeConnection& client) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(serverPort_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(server);
            // With no server behind the relay the client must see its connection end, not wait for
            // an answer that cannot come.
            client.Shutdown();
            return;
        }
        Bytes pending; // client bytes not yet parsed into frames
        std::array<std::uint8_t, 65536> chunk;
        for (;;) {
            // The timeout makes the loop look at the client's descriptor at least about every 100
            // ms, so it also ends when that descriptor has been closed while no data flows.
            pollfd p[2] = {{client.fd(), POLLIN, 0}, {server, POLLIN, 0}};
            if (client.fd() < 0 || ::poll(p, 2, 100) < 0)
                break;
            // Any event counts, not just readable data: after a hang-up or an error recv gives 0
            // or less, and the loop ends.
            if (p[0].revents) {
                const ssize_t n = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
                if (n <= 0 || !SendAll(server, chunk.data(), n))
                    break;
                // A chunk may end in the middle of a frame, so the bytes are collected and
                // CountFrames leaves the unfinished tail for the next round. Forwarding does not
                // depend on this; the server gets the bytes as they come.
                pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
                CountFrames(pending);
            }
            if (p[1].revents) {
                const ssize_t n = ::recv(server, chunk.data(), chunk.size(), 0);
                if (n <= 0 || !client.WriteRaw(Bytes(chunk.begin(), chunk.begin() + n)))
                    break;
            }
        }
        ::close(server);
        client.Shutdown();
    }

    // A single send may take only part of the data, so it is repeated until nothing is left.
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // could end the whole test program.
    static bool SendAll(int fd, const std::uint8_t* data, ssize_t n) {
        while (n > 0) {
            const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            data += k;
            n -= k;
        }
        return true;
    }

    // A frame is a 2-byte length followed by that many bytes, of which the first two are the
    // opcode. With a length of 6 the frame takes 8 bytes: if only 5 have arrived, the loop stops
    // and keeps them; once all 8 are there, the opcode at offset 2 is counted and the position
    // moves on by 8.
    void CountFrames(Bytes& pending) {
        std::size_t at = 0;
        while (pending.size() - at >= 2) {
            const std::uint16_t n = orv::format::GetU16(pending.data() + at);
            // A keep-alive is the length field alone. It must be recognised before the value is
            // taken as a length, or the parser would wait for a body that never follows.
            if (n == orv::wire::kKeepAliveFrame) {
                at += 2;
                continue;
            }
            if (pending.size() - at < 2u + n)
                break;
            // A body shorter than two bytes has no opcode; it is skipped without being counted.
            if (n >= 2) {
                std::lock_guard lock(lock_);
                ++counts_[orv::format::GetU16(pending.data() + at + 2)];
            }
            at += 2u + n;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }

    std::uint16_t serverPort_;
    std::mutex lock_;
    std::map<std::uint16_t, int> counts_;
    // Declared last, so it is built after the port, the lock and the counts that Relay uses, and
    // destroyed before them.
    FakeServer relay_;
};

// A record of the test file: an 8-byte key "Knnnnnnn", a 4-byte second key,
// text after.
Bytes MakeRecord(int n, const std::string& text = "record") {
    // Bytes past the text stay zero, so two records made from the same arguments are equal byte
    // for byte.
    Bytes r(kRecordLength, 0);
    char key[16];
    std::snprintf(key, sizeof key, "K%07d", n);
    // Copies the eight visible characters without the terminating zero, for example K0000010 for
    // 10. This holds for numbers of up to seven digits.
    std::memcpy(r.data(), key, 8);
    // Only seven values occur, 994 to 1000, so a file of more than seven records is bound to have
    // duplicates on the second key. For 10 the value is 1000 - 3 = 997.
    const std::uint32_t second = static_cast<std::uint32_t>(1000 - n % 7);
    orv::format::PutU32(r.data() + 8, second);
    std::memcpy(r.data() + 12, text.data(), std::min<std::size_t>(text.size(), kRecordLength - 12));
    return r;
}

Bytes KeyOf(int n) {
    const Bytes r = MakeRecord(n);
    return Bytes(r.begin(), r.begin() + 8);
}

orv::FileDefinition Definition() {
    orv::FileDefinition def;
    def.recordLength = kRecordLength;
    def.pageSize = 512;
    def.keyCount = 2;
    // Key 0 covers bytes 0 to 7 of the record and allows no duplicates; key 1 covers bytes 8 to 11
    // and does.
    def.segments.push_back({1, 8, 0});                     // positions count from 1
    def.segments.push_back({9, 4, orv::kSegDuplicates});
    return def;
}

// Runs a real server for each test, with the relay between it and the client library. The order in
// SetUp matters: the relay needs the server's port, the client configuration needs the relay's
// port, and OrvInit reads that configuration, so it comes last.
class RemoteOrvs : public ::testing::Test {
protected:
    void SetUp() override {
        // The resolved form of the directory is used, so the root given to the server and the
        // server path given to the client are the same text, without symbolic links.
        root = fs::canonical(dir.path()).string() + "/db";
        fs::create_directories(root);
        serverPort = FreePort();
        ASSERT_NE(serverPort, 0);
        std::ofstream(dir.file("server.ini"))
            << "[server]\r\ndatabasepath=" << root << "\r\nport=" << serverPort
            << "\r\nlogfile=" << dir.file("orvs.log") << "\r\nerrorlogfile="
            << dir.file("orvs_err.log") << "\r\n";
        StartServer();
        relay = std::make_unique<CountingRelay>(serverPort);
        // Both entries name the relay's port, not the server's, so no request passes uncounted.
        // Entry a maps to the database root. Entry b maps to the directory above it, which gives
        // tests a name that the server has to refuse.
        std::ofstream(dir.file("client.ini"))
            << "[client]\nservers=a,b\n[a]\nserver=127.0.0.1\nport=" << relay->Port()
            << "\nclientpath=\\\\srv\\data\nserverpath=" << root << "\n"
            << "[b]\nserver=127.0.0.1\nport=" << relay->Port()
            << "\nclientpath=\\\\srv\\other\nserverpath=" << dir.path() << "\n";
        setenv("ORV_CONFIG", dir.file("client.ini").c_str(), 1);
        setenv("MEROVANE_WINDIR", dir.path().c_str(), 1);
        orv::OrvInit();
    }
    void TearDown() override {
        orv::OrvExit();
        // The lock test changes the process open mode; it is set back so that a later test does
        // not inherit it.
        orv::SetProcessOpenMode(3);
        // SetUp can stop before it has made a server.
        if (server) {
            server->Signal(SIGINT);
            server->Wait(30000);
        }
    }

    void StartServer() {
        // The server finds its own orv.ini through the environment it inherits.
        const char* client = std::getenv("ORV_CONFIG");
        // The value is copied because setenv may invalidate the pointer that getenv returned.
        // After that the pointer serves only to tell whether the variable was set.
        const std::string saved = client ? client : "";
        setenv("ORV_CONFIG", dir.file("server.ini").c_str(), 1);
        server = std::make_unique<ChildProcess>();
        const bool started = server->Start({kOrvs, "-d"});
        // Puts the client's own configuration back once the child has inherited the server's. This
        // matters when a test starts the server a second time, with the client library already
        // running.
        if (client)
            setenv("ORV_CONFIG", saved.c_str(), 1);
        ASSERT_TRUE(started);
        // Waiting for the ready line keeps a test from connecting before the server listens.
        ASSERT_TRUE(server->WaitForOutput(kReadyLine, 30000)) << server->output();
    }

    // Makes the fixture file with `count` records at `path` (a local path).
    static void MakeFile(const std::string& path, int count) {
        orv::Cihandle h;
        ASSERT_EQ(h.OpenOrCreate(path, 3, &definition, nullptr, nullptr, nullptr, nullptr),
                  status::Ok);
        for (int n = 1; n <= count; ++n) {
            // Only even numbers are stored: 30 records give the keys 2 to 60. Odd numbers are
            // therefore certain misses for reads and free keys for inserts.
            const Bytes r = MakeRecord(n * 2);
            ASSERT_EQ(h.Insert(r.data(), kRecordLength, 0), status::Ok);
        }
        ASSERT_EQ(h.Close(), status::Ok);
    }

    static std::string Remote(const std::string& name) { return "\\\\srv\\data\\" + name; }
    std::string Served(const std::string& name) const { return root + "/" + name; }

    static inline const orv::FileDefinition definition = Definition();
    orvtest::EnvGuard env{"ORV_CONFIG", "MEROVANE_WINDIR"};
    orvtest::TempDir dir;
    std::string root;
    std::uint16_t serverPort = 0;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<CountingRelay> relay;
};

// One step of the operation table and what it produced.
struct Outcome {
    orv::Status status = 0;
    Bytes record;
    std::uint32_t previous = 0, current = 0, next = 0;
    std::uint16_t keyNumber = 0;
    Bytes key;
    std::string text;
    // Compares every field, so two runs agree only if the record positions and the key match as
    // well as the status and the data.
    bool operator==(const Outcome&) const = default;
};

// Used by GoogleTest to show both outcomes when they differ.
std::ostream& operator<<(std::ostream& o, const Outcome& x) {
    return o << "status " << x.status << " record " << std::string(x.record.begin(), x.record.end())
             << " at " << x.previous << "/" << x.current << "/" << x.next << " key "
             << x.keyNumber << " text \"" << x.text << "\"";
}

using Step = std::function<orv::Status(orv::Cihandle&, Bytes&)>;

// The steps form one sequence: next, previous, update and delete work from the position that
// earlier steps left in the handle, so inserting or moving a step changes what later ones do. A
// step keeps no state of its own, which lets the same table run on several handles.
std::vector<std::pair<std::string, Step>> OperationTable() {
    using H = orv::Cihandle;
    // A read's outcome holds the bytes delivered into the buffer. (Of a
    // record cut to the buffer the local file reports the whole length, the
    // server only what it sent: the wire carries no more.)
    const auto read = [](auto call, std::uint16_t size = 64) {
        // The inner functions are captured by value, since the steps are called after this
        // function has returned.
        return [call, size](H& h, Bytes& out) {
            std::uint8_t buffer[64] = {};
            std::uint16_t length = 0;
            const orv::Status s = call(h, buffer, length);
            // Only bytes that can have been delivered are kept. For the 40-byte record read into a
            // buffer of 10, a reported length of 40 is cut to 10, and both sides compare equal.
            out.assign(buffer, buffer + std::min(length, size));
            return s;
        };
    };
    const auto exact = [read](int n, std::uint16_t size = 64, int lock = 0) {
        return read(
            [n, size, lock](H& h, std::uint8_t* b, std::uint16_t& l) {
                const Bytes k = KeyOf(n);
                return h.ReadByKey(0, k.data(), 8, b, size, &l, lock, 1);
            },
            size);
    };
    const auto first = [read](std::uint16_t key) {
        return read([key](H& h, std::uint8_t* b, std::uint16_t& l) {
            return h.ReadFirst(key, b, 64, &l, 0);
        });
    };
    const auto last = [read](std::uint16_t key) {
        return read([key](H& h, std::uint8_t* b, std::uint16_t& l) {
            return h.ReadLast(key, b, 64, &l, 0);
        });
    };
    const auto next = read([](H& h, std::uint8_t* b, std::uint16_t& l) {
        return h.ReadNext(b, 64, &l, 0);
    });
    const auto previous = read([](H& h, std::uint8_t* b, std::uint16_t& l) {
        return h.ReadPrevious(b, 64, &l, 0);
    });
    const auto insert = [](int n, std::string text = "inserted") {
        return [n, text](H& h, Bytes&) {
            const Bytes r = MakeRecord(n, text);
            return h.Insert(r.data(), kRecordLength, 0);
        };
    };
    const auto update = [](int n, std::string text) {
        return [n, text](H& h, Bytes&) {
            const Bytes r = MakeRecord(n, text);
            return h.Update(r.data(), kRecordLength, 0);
        };
    };
    // Hits use even numbers and misses odd ones. Key 10 is read again after the miss on 11 to set
    // a known position; from there the two nexts lead to 12 and 14, and previous leads back to 12.
    // The insert of 21 uses a free key, while 20 is already taken.
    std::vector<std::pair<std::string, Step>> t = {
        {"exact hit", exact(10)},
        {"exact miss", exact(11)},
        {"next after an exact hit", exact(10)},
        {"next", next},
        {"next again", next},
        {"previous", previous},
        {"first on key 0", first(0)},
        {"next from the first", next},
        {"last on key 0", last(0)},
        {"next past the last", next},
        {"previous from the end", previous},
        {"first on the duplicate key", first(1)},
        {"next duplicate", next},
        {"next duplicate again", next},
        {"last on the duplicate key", last(1)},
        {"previous duplicate", previous},
        {"first in storage order", first(0xFFFF)},
        {"next in storage order", next},
        {"next in storage order again", next},
        {"exact into a small buffer", exact(20, 10)},
        {"insert", insert(21)},
        {"read the inserted record", exact(21)},
        {"insert a duplicate key", insert(20)},
        {"update the current record", update(21, "updated")},
        {"read the updated record", exact(21)},
        {"update changing the key", update(23, "moved")},
        {"delete the current record", [](H& h, Bytes&) { return h.Delete(); }},
        {"delete again", [](H& h, Bytes&) { return h.Delete(); }},
        {"read the deleted record", exact(21)},
        {"record count",
         [](H& h, Bytes& out) {
             std::uint32_t count = 0;
             const orv::Status s = h.RecordCount(&count);
             // The count travels as its four raw bytes, so that Outcome needs no extra field for
             // it.
             out.assign(reinterpret_cast<std::uint8_t*>(&count),
                        reinterpret_cast<std::uint8_t*>(&count) + 4);
             return s;
         }},
        {"file stat",
         [](H& h, Bytes& out) {
             std::uint8_t image[400];
             const orv::Status s = h.FileStat(image);
             // Only the first 48 bytes of the buffer take part in the comparison.
             out.assign(image, image + 16 + 2 * 16);
             return s;
         }},
        {"find a key",
         [](H& h, Bytes&) {
             // Key 30 is in the fixture. The step returns no record data, so what it found shows
             // in the positions and in the following next.
             const Bytes k = KeyOf(30);
             return h.FindKey(0, k.data(), 8, 1);
         }},
        {"next after the find", next},
        {"exact read with a lock", exact(40, 64, 1)},
        {"next with a lock",
         read([](H& h, std::uint8_t* b, std::uint16_t& l) { return h.ReadNext(b, 64, &l, 1); })},
        {"unlock", [](H& h, Bytes&) { return h.Unlock(); }},
        {"bad key number",
         read([](H& h, std::uint8_t* b, std::uint16_t& l) { return h.ReadFirst(2, b, 64, &l, 0); })},
    };
    return t;
}

std::vector<Outcome> RunTable(orv::Cihandle& h) {
    std::vector<Outcome> outcomes;
    for (const auto& [what, step] : OperationTable()) {
        Outcome o;
        // The step runs first; the positions and the key are then read from the handle, as that is
        // where the operation leaves them.
        o.status = step(h, o.record);
        o.previous = h.position.previous;
        o.current = h.position.current;
        o.next = h.position.next;
        o.keyNumber = h.position.pos.keyNumber;
        // In storage order the key bytes are whatever the handle held before.
        if (o.keyNumber != orv::kStorageOrder)
            o.key.assign(h.position.pos.Key(), h.position.pos.Key() + h.position.pos.KeyLength());
        // The text is taken only after a failure, so successful steps compare with an empty one.
        if (o.status != status::Ok)
            o.text = h.GetErrorText();
        outcomes.push_back(o);
    }
    return outcomes;
}

// No expected values are written down: the local run is the reference for the remote one. Both
// handles work on byte copies of one fixture, and the steps are the same, so even the record
// positions inside the files have to agree.
TEST_F(RemoteOrvs, TheOperationTableGivesTheSameResultsLocallyAndRemotely) {
    const std::string fixture = dir.file("fixture.orv");
    MakeFile(fixture, 30);
    fs::copy_file(fixture, dir.file("local.orv"));
    fs::copy_file(fixture, Served("remote.orv"));

    orv::Cihandle local, remote;
    ASSERT_EQ(local.Open(dir.file("local.orv"), 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    std::uint16_t flags = 0, recordLength = 0, keyCount = 0;
    ASSERT_EQ(remote.Open(Remote("remote.orv"), 3, &flags, &recordLength, &keyCount, nullptr),
              status::Ok);
    // Shows that the name really was served remotely; a local open would make the whole comparison
    // pointless.
    EXPECT_EQ(flags & orv::Crxfile::kRemoteFlag, orv::Crxfile::kRemoteFlag);
    EXPECT_EQ(recordLength, kRecordLength);
    EXPECT_EQ(keyCount, 2);

    // Needed only for the step names in failure messages; RunTable builds its own table.
    const auto table = OperationTable();
    const std::vector<Outcome> expected = RunTable(local);
    const std::vector<Outcome> got = RunTable(remote);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << table[i].first;
    // Both files are closed before their sizes are compared.
    EXPECT_EQ(local.Close(), status::Ok);
    EXPECT_EQ(remote.Close(), status::Ok);
    // Every change reached the file on the server.
    EXPECT_EQ(orvtest::ReadWholeFile(Served("remote.orv")).size(),
              orvtest::ReadWholeFile(dir.file("local.orv")).size());
}

TEST_F(RemoteOrvs, TheServersTextsComeBackWithTheStatus) {
    orv::Cihandle h;
    // Outside the database root: the server refuses the name.
    relay->Reset();
    // The name maps through entry b to a file beside the database root, not below it. The refusal
    // must arrive with its text and leave no remote file object in the process.
    EXPECT_EQ(h.Open("\\\\srv\\other\\outside.orv", 3, nullptr, nullptr, nullptr, nullptr),
              status::BadFileName);
    EXPECT_EQ(h.GetErrorText(), "Bad file name");
    EXPECT_EQ(orv::Crxfile::FileCount(), 0u);

    // A file that does not exist: the engine's status and text, as locally.
    orv::Cihandle local;
    // Opening the served path directly gives the status and text that the remote open has to
    // repeat, so the test does not fix either of them.
    const orv::Status localStatus =
        local.Open(Served("missing.orv"), 3, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(h.Open(Remote("missing.orv"), 3, nullptr, nullptr, nullptr, nullptr), localStatus);
    EXPECT_EQ(h.GetErrorText(), local.GetErrorText());

    // Creating through the handle, then a duplicate insert.
    ASSERT_EQ(h.Create(Remote("made.orv"), definition), status::Ok);
    EXPECT_TRUE(fs::exists(Served("made.orv")));
    ASSERT_EQ(h.Open(Remote("made.orv"), 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    const Bytes r = MakeRecord(1);
    ASSERT_EQ(h.Insert(r.data(), kRecordLength, 0), status::Ok);
    // The same record again has the same key 0, which allows no duplicates.
    EXPECT_EQ(h.Insert(r.data(), kRecordLength, 0), status::DuplicateKey);
    EXPECT_EQ(h.Close(), status::Ok);
}

// Two handles on one file show both sides of the cache: what it saves for a single reader, and
// that a lock or a change made through the other handle sends the next read to the server. The
// relay is reset before each measured stretch, so setting up does not count.
TEST_F(RemoteOrvs, CachesSaveRoundTripsAndChangesOrLocksBypassThem) {
    constexpr int kRecords = 500;
    MakeFile(Served("scan.orv"), kRecords);
    orv::Cihandle h, other;
    ASSERT_EQ(h.Open(Remote("scan.orv"), 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    ASSERT_EQ(other.Open(Remote("scan.orv"), 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    std::uint8_t buffer[64];
    std::uint16_t length = 0;

    // A sequential scan: batches double, so about log2(N) reads reach the server.
    relay->Reset();
    int seen = 0;
    for (orv::Status s = h.ReadFirst(0, buffer, sizeof buffer, &length, 0); s == status::Ok;
         s = h.ReadNext(buffer, sizeof buffer, &length, 0)) {
        ASSERT_EQ(Bytes(buffer, buffer + length), MakeRecord((seen + 1) * 2));
        ++seen;
    }
    // The loop ends on any status other than Ok, so the full count is what shows that it reached
    // the end and did not stop at an error.
    EXPECT_EQ(seen, kRecords);
    const int reads = relay->Count(orv::wire::Opcode::RecordRead) +
                      relay->Count(orv::wire::Opcode::RecordGet);
    // For 500 records log2 is 8.97, cut to 8, so at most 11 requests are allowed. Batches of 1, 2,
    // 4 and so on up to 256 hold 511 records in 9 reads, which leaves two to spare.
    EXPECT_LE(reads, static_cast<int>(std::log2(kRecords)) + 3) << reads;
    // The scan may send nothing but reads.
    EXPECT_EQ(relay->Requests(), reads);

    // A repeated exact read on key 0 sends nothing.
    const Bytes k = KeyOf(100);
    // This read fills the cache and is kept out of the count by the reset after it.
    ASSERT_EQ(h.ReadByKey(0, k.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
    relay->Reset();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(h.ReadByKey(0, k.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
        EXPECT_EQ(Bytes(buffer, buffer + length), MakeRecord(100));
    }
    EXPECT_EQ(relay->Requests(), 0);

    // A locking read goes to the server, and so does the next plain read.
    ASSERT_EQ(h.ReadByKey(0, k.data(), 8, buffer, sizeof buffer, &length, 1, 1), status::Ok);
    EXPECT_EQ(relay->Count(orv::wire::Opcode::RecordRead), 1);
    ASSERT_EQ(h.ReadByKey(0, k.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
    // The relay was not reset in between, so 2 means one more request than after the locking read.
    EXPECT_EQ(relay->Count(orv::wire::Opcode::RecordRead), 2);
    ASSERT_EQ(h.Unlock(), status::Ok);

    // An insert through another handle of this process invalidates the
    // cache: the changed record is read again.
    ASSERT_EQ(h.ReadByKey(0, k.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
    relay->Reset();
    // Update works on the current record, so the other handle first has to read record 100; it
    // does so with a lock.
    ASSERT_EQ(other.ReadByKey(0, k.data(), 8, buffer, sizeof buffer, &length, 1, 1), status::Ok);
    // Only the text differs; both keys stay the same, so the record is still found under the key
    // that the first handle has cached.
    const Bytes changed = MakeRecord(100, "changed");
    ASSERT_EQ(other.Update(changed.data(), kRecordLength, 0), status::Ok);
    const Bytes added = MakeRecord(1001);
    ASSERT_EQ(other.Insert(added.data(), kRecordLength, 0), status::Ok);
    // Drops the other handle's requests, so that the single read expected below can only be the
    // first handle's.
    relay->Reset();
    ASSERT_EQ(h.ReadByKey(0, k.data(), 8, buffer, sizeof buffer, &length, 0, 1), status::Ok);
    EXPECT_EQ(Bytes(buffer, buffer + length), changed);
    EXPECT_EQ(relay->Count(orv::wire::Opcode::RecordRead), 1);
    EXPECT_EQ(h.Close(), status::Ok);
    EXPECT_EQ(other.Close(), status::Ok);
}

// Plays one script twice, on a local file and on its copy behind the server, with this process and
// a helper process competing for record 4. Every reply is collected as text and compared at the
// end, so both runs have to match step by step.
TEST_F(RemoteOrvs, RecordLocksHoldBetweenTwoClientProcessesAsBetweenLocalOnes) {
    MakeFile(dir.file("locks.orv"), 10);
    fs::copy_file(dir.file("locks.orv"), Served("locks.orv"));
    struct Case {
        const char* what;
        std::string path;
        int openMode; // of both processes
    };
    const Case cases[] = {
        {"local", dir.file("locks.orv"), 1},
        {"remote", Remote("locks.orv"), 3},
    };
    // The vector from KeyOf lives until the end of this statement, long enough for the string to
    // copy its bytes. The key holds no blanks, which the helper needs, as it reads its argument as
    // one word.
    const std::string key(reinterpret_cast<const char*>(KeyOf(4).data()), 8);
    std::map<std::string, std::vector<std::string>> results;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before the opens, because the mode applies to files opened from then on; the
        // helper gets the same mode through its first command.
        orv::SetProcessOpenMode(c.openMode);
        orvtest::HelperProcess other("record_locker");
        std::vector<std::string>& r = results[c.what];
        r.push_back(other.Command("openmode " + std::to_string(c.openMode)));
        r.push_back(other.Command("open " + c.path));
        orv::Cihandle h;
        r.push_back(std::to_string(h.Open(c.path, 3, nullptr, nullptr, nullptr, nullptr)));
        std::uint8_t buffer[64];
        std::uint16_t length = 0;
        // The lock kind 2, which the helper uses too, fails at once when the record is taken. A
        // waiting lock would block the script here.
        r.push_back(std::to_string(
            h.ReadByKey(0, KeyOf(4).data(), 8, buffer, sizeof buffer, &length, 2, 1)));
        r.push_back(other.Command("lock " + key));
        r.push_back(std::to_string(h.Unlock()));
        r.push_back(other.Command("lock " + key));
        r.push_back(std::to_string(
            h.ReadByKey(0, KeyOf(4).data(), 8, buffer, sizeof buffer, &length, 2, 1)));
        r.push_back(other.Command("close"));
        r.push_back(std::to_string(
            h.ReadByKey(0, KeyOf(4).data(), 8, buffer, sizeof buffer, &length, 2, 1)));
        r.push_back(std::to_string(h.Close()));
    }
    // The first four zeros are the mode, both opens and this process's lock. The helper's lock is
    // then refused with 84, succeeds after the unlock, and in turn makes this process's read fail
    // with 84. After the helper closes the file, its lock is gone and the read succeeds, followed
    // by the final close.
    const std::vector<std::string> expected = {"0", "0", "0", "0", "84", "0", "0", "84", "0", "0", "0"};
    EXPECT_EQ(results["local"], expected);
    EXPECT_EQ(results["remote"], expected);
}

// Opens one name from eight threads at the same moment, to show that the handles share a single
// remote file object and a single connection, and that failed opens leave neither a file nor
// differing statuses behind.
TEST_F(RemoteOrvs, ThreadsOpeningOneFileAtOnceShareOneRemoteFile) {
    MakeFile(Served("shared.orv"), 3);
    orv::Cihandle reference;
    // A local open of the same absent path supplies the status that each remote open must return.
    const orv::Status missing =
        reference.Open(Served("missing.orv"), 3, nullptr, nullptr, nullptr, nullptr);
    struct Case {
        const char* what;
        std::string name;
        orv::Status status;    // of every open
        std::size_t filesOpen; // remote files of the process while the handles are open
    };
    const Case cases[] = {
        {"a file that exists", "shared.orv", status::Ok, 1},
        {"a file that does not exist", "missing.orv", missing, 0},
    };
    constexpr int kThreads = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        relay->Reset();
        std::array<orv::Cihandle, kThreads> handles;
        std::array<orv::Status, kThreads> opened{};
        // Holds each thread back until all eight are running, so the opens really overlap.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Each thread writes only its own elements of the two arrays, and they are read
                // only after the joins, so no lock is needed.
                opened[i] = handles[i].Open(Remote(c.name), 3, nullptr, nullptr, nullptr, nullptr);
            });
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < kThreads; ++i)
            EXPECT_EQ(opened[i], c.status) << "thread " << i;
        EXPECT_EQ(orv::Crxfile::FileCount(), c.filesOpen);
        // Every handle was opened on the server over the one connection.
        EXPECT_EQ(relay->Count(orv::wire::Opcode::FileOpen), kThreads);
        // The connection may remain from the case before, so no greeting at all is as good as one;
        // two would mean that threads had connected separately.
        EXPECT_LE(relay->Count(orv::wire::Opcode::Hello), 1);
        if (c.status == status::Ok)
            for (orv::Cihandle& h : handles) {
                std::uint32_t count = 0;
                // The object is shared, yet each handle must be able to work on its own.
                EXPECT_EQ(h.RecordCount(&count), status::Ok);
                EXPECT_EQ(count, 3u);
            }
        // The results are not checked, as in the second case these handles never opened a file.
        for (orv::Cihandle& h : handles)
            h.Close();
        EXPECT_EQ(orv::Crxfile::FileCount(), 0u);
    }
}

// Follows one handle through the loss of its server. Operations fail with a status, the handle can
// still be closed, and the same handle opens the file again once a server is back on the same
// port.
TEST_F(RemoteOrvs, AKilledServerGives99AndALaterOpenReconnects) {
    MakeFile(Served("k.orv"), 3);
    orv::Cihandle h;
    ASSERT_EQ(h.Open(Remote("k.orv"), 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    std::uint32_t count = 0;
    ASSERT_EQ(h.RecordCount(&count), status::Ok);
    EXPECT_EQ(count, 3u);

    server->Signal(SIGKILL);
    // Waits for the process to be gone before the next call, so the request cannot still be
    // answered.
    server->Wait(30000);
    EXPECT_EQ(h.RecordCount(&count), status::NoConnection);
    std::uint8_t buffer[64];
    std::uint16_t length = 0;
    EXPECT_EQ(h.ReadFirst(0, buffer, sizeof buffer, &length, 0), status::NoConnection);
    // Closing must succeed without a server, and the remote file object must go as well; otherwise
    // the later open could find an object that belongs to the dead connection.
    EXPECT_EQ(h.Close(), status::Ok);
    EXPECT_EQ(orv::Crxfile::FileCount(), 0u);

    StartServer();
    relay->Reset();
    ASSERT_EQ(h.Open(Remote("k.orv"), 3, nullptr, nullptr, nullptr, nullptr), status::Ok);
    // Exactly one greeting shows that a new connection was made. The relay itself was never
    // restarted: it connects to the server's port anew for each client connection.
    EXPECT_EQ(relay->Count(orv::wire::Opcode::Hello), 1);
    ASSERT_EQ(h.RecordCount(&count), status::Ok);
    // The records were stored on disk before the kill, so the new server process finds all three.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(h.Close(), status::Ok);
}

} // namespace
