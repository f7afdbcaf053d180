// Several clients at once on one record file over loopback: each inserts its
// own keyed records and reads them back while the others do the same. Every
// request must succeed, and afterwards the file holds every record exactly
// once with its content.

#include "tcp_client.h"
#include "tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvsnet;

constexpr int kConnections = 6;
constexpr int kRecordsEach = 120;
constexpr std::uint16_t kLength = 40;
constexpr std::uint8_t kExact = 1;
constexpr std::uint8_t kFirst = 12;
constexpr std::uint8_t kNext = 4;

Bytes RecordFor(int client, int i) {
    return MakeRecord(client * 100000 + i, "c" + std::to_string(client) + " i" + std::to_string(i), kLength);
}

TEST(NetworkLoad, ConcurrentClientsInsertAndReadWithoutLoss) {
    TestLogs logs;
    TempFolder data;
    TestServer server;
    const std::string path = data.path() + "/shared.dat";
    {
        TcpClient setup(server.Port());
        ASSERT_EQ(setup.Hello(), 0);
        ASSERT_EQ(setup.CreateFile(path, OneKeyDefinition(kLength, 8)), 0);
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kConnections; ++client) {
        clients.emplace_back([&, client] {
            TcpClient c(server.Port());
            if (!c.Connected() || c.Hello() != 0) {
                ++failures;
                return;
            }
            const long handle = c.OpenFile(path);
            if (handle < 0) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRecordsEach; ++i) {
                if (c.Insert(handle, RecordFor(client, i)) != 0) ++failures;
                // Read back one of this client's records by key.
                const Bytes expected = RecordFor(client, i / 2);
                const auto answer = c.Read(handle, kExact, KeyOf(expected));
                if (answer.status != 0 || answer.records.size() != 1 || answer.records[0] != expected)
                    ++failures;
            }
            if (c.CloseFile(handle) != 0) ++failures;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0);

    TcpClient check(server.Port());
    ASSERT_EQ(check.Hello(), 0);
    const long handle = check.OpenFile(path);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(check.Count(handle), kConnections * kRecordsEach);

    // Keyed by the key's bytes as text: the same order, and GCC 12's
    // optimiser misreads std::less of byte vectors as an unbounded memcmp.
    auto text = [](const Bytes& key) { return std::string(key.begin(), key.end()); };
    std::map<std::string, Bytes> expected;
    for (int client = 0; client < kConnections; ++client)
        for (int i = 0; i < kRecordsEach; ++i) {
            Bytes record = RecordFor(client, i);
            expected[text(KeyOf(record))] = record;
        }
    std::map<std::string, Bytes> found;
    auto answer = check.Read(handle, kFirst, {});
    ASSERT_EQ(answer.status, 0);
    std::vector<Bytes> records = answer.records;
    while (answer.status == 0) {
        answer = check.Read(handle, kNext, KeyOf(records.back()));
        records.insert(records.end(), answer.records.begin(), answer.records.end());
    }
    EXPECT_EQ(answer.status, kEndOfKey);
    for (const Bytes& record : records) EXPECT_TRUE(found.emplace(text(KeyOf(record)), record).second) << "duplicate";
    EXPECT_EQ(found, expected);
}

} // namespace
