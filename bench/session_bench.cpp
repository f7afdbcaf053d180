// A sequential scan of 100000 records through a server session, as a client
// reads a file forward: RecordRead "next" with the key of the last record
// received, over the in-memory session with its send stage. With read-ahead
// the answers grow to batches of many frames gathered into few sends; without
// it every record costs one request and one send.
//
// Counters: requests per scan, sends per scan, frames and bytes per send.
#include "orv/handle/ihandle.h"
#include "orv/tests/support/definition_builder.h"
#include "server_state.h"
#include "support/session_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kRecords = 100000;
constexpr std::uint16_t kRecordLength = 64;

using orvstest::Bytes;
using orvstest::ByteWriter;

// The file is built once per program run and removed at exit.
const std::string& ScanFile() {
    static char folder[] = "/tmp/orv-session-bench-XXXXXX";
    static const std::string path = [] {
        if (!mkdtemp(folder))
            return std::string();
        const std::string name = std::string(folder) + "/scan.dat";
        orv::Cihandle handle;
        if (handle.Create(name, orvtest::Definition(kRecordLength, 4096, 0, {{{1, 8, 0}}})) != 0 ||
            handle.Open(name, 3 | 0x08, nullptr, nullptr, nullptr, nullptr) != 0)
            return std::string();
        std::uint8_t record[kRecordLength] = {};
        for (int i = 0; i < kRecords; ++i) {
            std::snprintf(reinterpret_cast<char*>(record), sizeof record, "K%07d payload %d", i, i);
            if (handle.Insert(record, kRecordLength, 0) != 0)
                return std::string();
        }
        handle.Close();
        // The folder's name outlives the path, which goes before this runs.
        std::atexit([] { std::filesystem::remove_all(folder); });
        return name;
    }();
    return path;
}

Bytes Read(std::uint8_t mode, const Bytes& key) {
    return ByteWriter()
        .u16(4)
        .u16(0)
        .u16(0)
        .u8(0)
        .u8(mode)
        .u16(kRecordLength)
        .u16(static_cast<std::uint16_t>(key.size()))
        .bytes(key);
}

void SessionScan(benchmark::State& state) {
    const bool readAhead = state.range(0) != 0;
    const std::string& path = ScanFile();
    if (path.empty()) {
        state.SkipWithError("could not build the record file");
        return;
    }
    orvs::SetRecordReadAheadCap(readAhead ? orvs::kDefaultReadAheadBytes : 0);
    double requests = 0, sends = 0, frames = 0, bytes = 0;
    std::int64_t records = 0;
    for (auto _ : state) {
        orvstest::MemorySession session;
        session.Handshake();
        session.Exchange(ByteWriter().u16(0).u8(3).str(path));
        session.ResetCounters();
        Bytes key;
        std::uint8_t mode = 12; // first
        int scanned = 0;
        for (bool more = true; more;) {
            const auto answer = session.Exchange(Read(mode, key));
            ++requests;
            more = false;
            for (const Bytes& f : answer) {
                const std::uint32_t status = f[0] | (f[1] << 8);
                if (status != 0 && status != 401)
                    break;
                ++scanned;
                // The key bytes of the position: after status, length and 14 bytes of P.
                const std::size_t keyLength = f[20] | (f[21] << 8);
                key.assign(f.begin() + 22, f.begin() + 22 + static_cast<long>(keyLength));
                more = status == 0;
            }
            mode = 4; // next
        }
        if (scanned != kRecords)
            state.SkipWithError("scan ended early");
        records += scanned;
        sends += static_cast<double>(session.Sends());
        frames += static_cast<double>(session.Frames());
        bytes += static_cast<double>(session.BytesSent());
    }
    state.SetItemsProcessed(records);
    state.counters["requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
    state.counters["sends"] = benchmark::Counter(sends, benchmark::Counter::kAvgIterations);
    state.counters["frames_per_send"] = sends > 0 ? frames / sends : 0;
    state.counters["bytes_per_send"] = sends > 0 ? bytes / sends : 0;
    orvs::SetRecordReadAheadCap(orvs::kDefaultReadAheadBytes);
}
BENCHMARK(SessionScan)->Arg(1)->Arg(0)->ArgName("readahead")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
