// The server under load over loopback: N client connections at once, each
// doing keyed inserts and exact reads on one shared record file through the
// wire protocol. Reports requests per second (all connections together) and
// per connection, for 1 to 16 connections.
#include "loopback_server.h"
#include "tests/tcp_client.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvsnet::Bytes;
using orvsnet::TcpClient;

// Creates the record file through one short-lived client, then opens it once per load connection.
// Each benchmark iteration starts one thread per connection, which runs its pairs and is joined
// before the requests are counted. Clients, handles and next key numbers sit in vectors indexed by
// connection, so the atomic failure count is the one local that several threads write. A wrong
// answer does not stop the run but marks it as an error at the end.
constexpr std::uint16_t kLength = 64;
constexpr int kPairsPerIteration = 50; // one insert and one read each
constexpr std::uint8_t kExact = 1;
// Keys are "K" and 7 digits: each connection numbers its records from its own
// base, 600000 apart (16 connections fit).
constexpr int kKeysPerConnection = 600000;

void KeyedInsertsAndReads(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    char folder[] = "/tmp/orvs-load-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/load.dat";
    {
        orvsbench::LoopbackServer server;
        {
            TcpClient setup(server.Port());
            if (setup.Hello() != 0 || setup.CreateFile(path, orvsnet::OneKeyDefinition(kLength, 8)) != 0) {
                state.SkipWithError("could not create the file");
                return;
            }
        }
        std::vector<std::unique_ptr<TcpClient>> clients;
        std::vector<long> handles;
        for (int c = 0; c < connections; ++c) {
            clients.push_back(std::make_unique<TcpClient>(server.Port()));
            // A failed greeting leaves fewer handles than connections, which the size test below
            // catches; a failed open leaves -1, which the count catches.
            if (clients.back()->Hello() != 0) break;
            handles.push_back(clients.back()->OpenFile(path));
        }
        if (handles.size() != static_cast<std::size_t>(connections) ||
            std::count(handles.begin(), handles.end(), -1L) != 0) {
            state.SkipWithError("could not connect and open");
            return;
        }

        // Kept across iterations so that no key is inserted twice in a run: connection 3, counted
        // from 0, starts its second iteration at 3 * 600000 + 50 = 1800050.
        std::vector<int> next(connections, 0);
        std::atomic<int> failures{0};
        std::int64_t requests = 0;
        for (auto _ : state) {
            std::vector<std::thread> threads;
            for (int c = 0; c < connections; ++c) {
                threads.emplace_back([&, c] {
                    TcpClient& client = *clients[c];
                    for (int i = 0; i < kPairsPerIteration; ++i) {
                        // Stops before the next connection's numbers begin; 600000 keys at 50 an
                        // iteration last 12000 iterations.
                        if (next[c] >= kKeysPerConnection) {
                            ++failures;
                            return;
                        }
                        // The highest number, at connection 15, is 9000000 + 599999 = 9599999,
                        // still 7 digits.
                        const int number = c * kKeysPerConnection + next[c]++;
                        const Bytes record = orvsnet::MakeRecord(number, "load", kLength);
                        if (client.Insert(static_cast<std::uint16_t>(handles[c]), record) != 0) ++failures;
                        const auto answer =
                            client.Read(static_cast<std::uint16_t>(handles[c]), kExact, orvsnet::KeyOf(record));
                        if (answer.status != 0 || answer.records.size() != 1 || answer.records[0] != record)
                            ++failures;
                    }
                });
            }
            for (auto& t : threads) t.join();
            requests += 2 * kPairsPerIteration * connections;
        }
        if (failures.load() != 0) state.SkipWithError("requests failed");
        state.SetItemsProcessed(requests);
        state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
        state.counters["per_connection_per_s"] =
            benchmark::Counter(static_cast<double>(requests) / connections, benchmark::Counter::kIsRate);
        // The connections close while the server still runs; the folder is removed after the
        // server's block has ended.
        clients.clear();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
// Real time, because the requests run in other threads and the main thread's CPU time would miss
// them.
BENCHMARK(KeyedInsertsAndReads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->ArgName("connections")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
