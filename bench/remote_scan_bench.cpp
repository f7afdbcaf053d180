// A sequential scan of a record file on a server, against its floors and
// peers in one run: the real orvs program runs as a child process on a free
// port, and the client library reads through remote handles.
//   RemoteScan          ReadFirst/ReadNext over the file: read-ahead batches
//   RemoteExactReads    one exact read per record: one request each
//   ServerRoundTrip     the smallest request (RecordCount): the round-trip floor
//   LocalScan           the same scan through a local handle on a copy
// Goal: RemoteScan at least 10x RemoteExactReads in records per second.
#include "orv/client/client.h"
#include "orv/format/bytes.h"
#include "orv/format/file_definition.h"
#include "orv/handle/ihandle.h"
#include "orv/library/orv_library.h"

#include "support/child_process.h"
#include "support/free_port.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
constexpr int kRecords = 5000;
constexpr std::uint16_t kRecordLength = 100;

void Key(int n, std::uint8_t* out) {
    char text[16];
    std::snprintf(text, sizeof text, "K%07d", n);
    std::memcpy(out, text, 8);
}

// The server, the files and the library, set up once for the whole run.
struct Setup {
    Setup() {
        folder = fs::temp_directory_path() / ("remote-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder / "db");
        const std::uint16_t port = FreePort();
        std::ofstream(folder / "server.ini")
            << "[server]\r\ndatabasepath=" << (folder / "db").string() << "\r\nport=" << port
            << "\r\nlogfile=" << (folder / "orvs.log").string()
            << "\r\nerrorlogfile=" << (folder / "orvs_err.log").string() << "\r\n";
        std::ofstream(folder / "client.ini")
            << "[client]\nservers=a\n[a]\nserver=127.0.0.1\nport=" << port
            << "\nclientpath=\\\\srv\\data\nserverpath=" << (folder / "db").string() << "\n";

        setenv("ORV_CONFIG", (folder / "server.ini").c_str(), 1);
        ok = server.Start({MEROVANE_ORVS, "-d"}) &&
             server.WaitForOutput("ready.\n", 30000);
        setenv("ORV_CONFIG", (folder / "client.ini").c_str(), 1);
        setenv("MEROVANE_WINDIR", folder.c_str(), 1);
        orv::OrvInit();

        orv::FileDefinition def;
        def.recordLength = kRecordLength;
        def.pageSize = 4096;
        def.keyCount = 1;
        def.segments.push_back({1, 8, 0});
        const std::string local = (folder / "local.orv").string();
        orv::Cihandle h;
        ok = ok && h.OpenOrCreate(local, 3, &def, nullptr, nullptr, nullptr, nullptr) == 0;
        std::uint8_t record[kRecordLength] = {};
        for (int n = 0; ok && n < kRecords; ++n) {
            Key(n, record);
            ok = h.Insert(record, kRecordLength, 0) == 0;
        }
        h.Close();
        fs::copy_file(local, folder / "db" / "remote.orv");
        ok = ok && remote.Open("\\\\srv\\data\\remote.orv", 3, nullptr, nullptr, nullptr,
                               nullptr) == 0 &&
             localHandle.Open(local, 3, nullptr, nullptr, nullptr, nullptr) == 0;
    }
    ~Setup() {
        remote.Close();
        localHandle.Close();
        orv::OrvExit();
        server.Signal(SIGINT);
        server.Wait(30000);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    ChildProcess server;
    orv::Cihandle remote, localHandle;
    bool ok = false;
};

Setup& Fixture() {
    static Setup setup;
    return setup;
}

void Scan(benchmark::State& state, orv::Cihandle& h) {
    std::uint8_t buffer[kRecordLength];
    std::uint16_t length = 0;
    std::int64_t records = 0;
    for (auto _ : state) {
        int n = 0;
        for (unsigned s = h.ReadFirst(0, buffer, sizeof buffer, &length, 0); s == 0;
             s = h.ReadNext(buffer, sizeof buffer, &length, 0))
            ++n;
        if (n != kRecords)
            state.SkipWithError("the scan did not see every record");
        records += n;
    }
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

void RemoteScan(benchmark::State& state) {
    if (!Fixture().ok)
        return state.SkipWithError("no server");
    Scan(state, Fixture().remote);
}

void LocalScan(benchmark::State& state) {
    if (!Fixture().ok)
        return state.SkipWithError("no server");
    Scan(state, Fixture().localHandle);
}

void RemoteExactReads(benchmark::State& state) {
    if (!Fixture().ok)
        return state.SkipWithError("no server");
    orv::Cihandle& h = Fixture().remote;
    std::uint8_t buffer[kRecordLength], key[8];
    std::uint16_t length = 0;
    int n = 0;
    std::int64_t records = 0;
    for (auto _ : state) {
        Key(n, key); // a different key each time: the one-record cache never answers
        n = (n + 1) % kRecords;
        if (h.ReadByKey(0, key, 8, buffer, sizeof buffer, &length, 0, 1) != 0)
            state.SkipWithError("read failed");
        ++records;
    }
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

void ServerRoundTrip(benchmark::State& state) {
    if (!Fixture().ok)
        return state.SkipWithError("no server");
    orv::Cihandle& h = Fixture().remote;
    std::uint32_t count = 0;
    std::int64_t trips = 0;
    for (auto _ : state) {
        if (h.RecordCount(&count) != 0)
            state.SkipWithError("request failed");
        ++trips;
    }
    state.counters["trips/s"] = benchmark::Counter(double(trips), benchmark::Counter::kIsRate);
}

BENCHMARK(RemoteScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RemoteExactReads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ServerRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LocalScan)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
