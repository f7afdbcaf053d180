// ORV record files against SQLite on the same data: random inserts, random
// point reads by key and a full scan in key order (and the same scan made to
// search the tree at every step, and a scan in storage order), with 16-byte
// keys and 100-byte records. SQLite's scan is in key order, which is also its
// storage order; ORV stores records in the order they came, so its scan in
// key order visits the data pages at random (on this private, unchecked file
// it reads the records of each index leaf ahead, straight from the file's
// mapping).
// SQLite gets a WITHOUT ROWID table keyed the same way and does its inserts in
// one transaction (and its reads and its scan in one transaction each, so that
// it pays no per-statement file locking); ORV inserts through Cxfile::Insert,
// each insert its own update that writes its pages at once, without forced
// flushes, on a private file. Both get the same cache size.
//
// The record count is 1,000,000 unless ORV_BENCH_RECORDS says otherwise (a
// small count runs as a quick smoke test); ORV_BENCH_CACHE_MB sets the cache
// size of both engines (64 MiB by default). Each benchmark runs once and
// reports ops/s of each engine and the ratio ORV / SQLite as counters.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kRecordSize = 100;

// Cache of each engine in MiB: ORV_BENCH_CACHE_MB, 64 unless set.
std::size_t CacheBytes() {
    const char* v = std::getenv("ORV_BENCH_CACHE_MB");
    const long n = v ? std::atol(v) : 0;
    return (n > 0 ? static_cast<std::size_t>(n) : 64u) << 20;
}

std::size_t RecordCount() {
    const char* v = std::getenv("ORV_BENCH_RECORDS");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : 1000000u;
}

// The data both engines store: random 16-byte keys (distinct), 100-byte
// records that begin with their key, a random order of reads.
struct Data {
    std::vector<std::uint8_t> records; // count * 100 bytes
    std::vector<std::size_t> readOrder;
    std::size_t count = 0;

    explicit Data(std::size_t n) : records(n * kRecordSize), readOrder(n), count(n) {
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t* r = &records[i * kRecordSize];
            for (std::size_t j = 0; j < kRecordSize; j += 8) {
                const std::uint64_t x = rng();
                std::memcpy(r + j, &x, std::min<std::size_t>(8, kRecordSize - j));
            }
            // The last 8 key bytes carry the index: keys are distinct.
            for (int b = 0; b < 8; ++b)
                r[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
        }
        for (std::size_t i = 0; i < n; ++i)
            readOrder[i] = i;
        std::shuffle(readOrder.begin(), readOrder.end(), rng);
    }
    const std::uint8_t* Record(std::size_t i) const { return &records[i * kRecordSize]; }
};

struct Results {
    double orvInsert = 0, orvRead = 0, orvScan = 0;
    double orvScanSearching = 0; // the same scan searching the tree at every step
    double orvScanStored = 0;    // every record in storage order, one read each
    double sqlInsert = 0, sqlRead = 0, sqlScan = 0;
};

double PerSecond(std::size_t n, Clock::time_point start) {
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return s > 0 ? static_cast<double>(n) / s : 0;
}

std::string TempDirectory() {
    char tmpl[] = "/tmp/orv-engine-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

bool RunOrv(const Data& data, const std::string& dir, Results* out) {
    const std::string path = dir + "/bench.orv";
    ResetLibrarySettings();
    SetFlushModeSetting(0);
    SetCacheByteLimit(CacheBytes());
    FileDefinition def;
    def.recordLength = kRecordSize;
    def.pageSize = 4096;
    def.keyCount = 1;
    def.segments.push_back({1, kKeySize, 0});
    if (Cxfile::CreateLocal(path, def, 3, nullptr) != status::Ok)
        return false;
    Cfilehandle h;
    Cxfile* f = nullptr;
    if (Cxfile::OpenLocal(&h, path, 3, nullptr, nullptr, &f) != status::Ok)
        return false;
    bool ok = true;
    auto start = Clock::now();
    for (std::size_t i = 0; i < data.count && ok; ++i)
        ok = f->Insert(&h, data.Record(i), kRecordSize, 0, false) == status::Ok;
    out->orvInsert = PerSecond(data.count, start);

    std::vector<std::uint8_t> buf(kRecordSize);
    std::uint16_t length = 0;
    start = Clock::now();
    for (std::size_t i : data.readOrder) {
        if (!ok)
            break;
        std::memcpy(buf.data(), data.Record(i), kKeySize);
        ok = f->ReadByKey(&h, 0, buf.data(), kRecordSize, &length, true, 0, 1) == status::Ok &&
             std::memcmp(buf.data(), data.Record(i), kRecordSize) == 0;
    }
    out->orvRead = PerSecond(data.count, start);

    start = Clock::now();
    std::size_t scanned = 0;
    Status s = f->ReadByKey(&h, 0, buf.data(), kRecordSize, &length, false, 0, 12);
    while (s == status::Ok) {
        ++scanned;
        s = f->ReadByKey(&h, 0, buf.data(), kRecordSize, &length, false, 0, 4);
    }
    out->orvScan = PerSecond(scanned, start);
    ok = ok && scanned == data.count;

    // The scan again, made to search from the root at every step and to read
    // every record through the page cache: what reading on from the leaf and
    // reading the leaf's records ahead save.
    start = Clock::now();
    scanned = 0;
    s = f->ReadByKey(&h, 0, buf.data(), kRecordSize, &length, false, 0, 12);
    while (s == status::Ok) {
        ++scanned;
        h.leafHint = LeafHint{};
        h.readAhead.Clear();
        s = f->ReadByKey(&h, 0, buf.data(), kRecordSize, &length, false, 0, 4);
    }
    out->orvScanSearching = PerSecond(scanned, start);
    ok = ok && scanned == data.count;

    // Every record in the order the file stores them, one read by the
    // handle each: the full scan that does not follow a key.
    start = Clock::now();
    scanned = 0;
    s = f->ReadByKey(&h, kStorageOrder, buf.data(), kRecordSize, &length, false, 0, 12);
    while (s == status::Ok) {
        ++scanned;
        s = f->ReadByKey(&h, kStorageOrder, buf.data(), kRecordSize, &length, false, 0, 4);
    }
    out->orvScanStored = PerSecond(scanned, start);
    ok = ok && scanned == data.count;
    f->Release(&h);
    ReleasePageCache();
    ResetLibrarySettings();
    return ok;
}

bool RunSqlite(const Data& data, const std::string& dir, Results* out) {
    const std::string path = dir + "/bench.sqlite";
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    const std::string pragmas = "PRAGMA cache_size=-" + std::to_string(CacheBytes() / 1024) + ";";
    sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;", nullptr, nullptr,
                 nullptr);
    bool ok = true;
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &ins, nullptr);
    auto start = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < data.count && ok; ++i) {
        sqlite3_bind_blob(ins, 1, data.Record(i), kKeySize, SQLITE_STATIC);
        sqlite3_bind_blob(ins, 2, data.Record(i), kRecordSize, SQLITE_STATIC);
        ok = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    out->sqlInsert = PerSecond(data.count, start);
    sqlite3_finalize(ins);

    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
    std::vector<std::uint8_t> buf(kRecordSize);
    start = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::size_t i : data.readOrder) {
        if (!ok)
            break;
        sqlite3_bind_blob(sel, 1, data.Record(i), kKeySize, SQLITE_STATIC);
        ok = sqlite3_step(sel) == SQLITE_ROW &&
             sqlite3_column_bytes(sel, 0) == static_cast<int>(kRecordSize);
        if (ok)
            std::memcpy(buf.data(), sqlite3_column_blob(sel, 0), kRecordSize);
        sqlite3_reset(sel);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    out->sqlRead = PerSecond(data.count, start);
    sqlite3_finalize(sel);

    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &scan, nullptr);
    start = Clock::now();
    std::size_t scanned = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        std::memcpy(buf.data(), sqlite3_column_blob(scan, 1), kRecordSize);
        ++scanned;
    }
    out->sqlScan = PerSecond(scanned, start);
    sqlite3_finalize(scan);
    sqlite3_close(db);
    return ok && scanned == data.count;
}

void BM_EngineAgainstSqlite(benchmark::State& state) {
    const Data data(RecordCount());
    Results r;
    for (auto _ : state) {
        const std::string dir = TempDirectory();
        const bool ok = RunOrv(data, dir, &r) && RunSqlite(data, dir, &r);
        std::filesystem::remove_all(dir);
        if (!ok) {
            state.SkipWithError("an engine failed");
            return;
        }
    }
    state.counters["records"] = static_cast<double>(data.count);
    state.counters["orv_insert/s"] = r.orvInsert;
    state.counters["sqlite_insert/s"] = r.sqlInsert;
    state.counters["insert_ratio"] = r.sqlInsert > 0 ? r.orvInsert / r.sqlInsert : 0;
    state.counters["orv_read/s"] = r.orvRead;
    state.counters["sqlite_read/s"] = r.sqlRead;
    state.counters["read_ratio"] = r.sqlRead > 0 ? r.orvRead / r.sqlRead : 0;
    state.counters["orv_scan/s"] = r.orvScan;
    state.counters["sqlite_scan/s"] = r.sqlScan;
    state.counters["scan_ratio"] = r.sqlScan > 0 ? r.orvScan / r.sqlScan : 0;
    state.counters["orv_scan_searching/s"] = r.orvScanSearching;
    state.counters["orv_scan_stored/s"] = r.orvScanStored;
    state.counters["scan_stored_ratio"] = r.sqlScan > 0 ? r.orvScanStored / r.sqlScan : 0;
    std::printf("%zu records, ops/s        ORV        SQLite     ORV/SQLite\n", data.count);
    std::printf("random inserts      %10.0f  %10.0f  %6.2f\n", r.orvInsert, r.sqlInsert,
                r.sqlInsert > 0 ? r.orvInsert / r.sqlInsert : 0);
    std::printf("random point reads  %10.0f  %10.0f  %6.2f\n", r.orvRead, r.sqlRead,
                r.sqlRead > 0 ? r.orvRead / r.sqlRead : 0);
    std::printf("full scan           %10.0f  %10.0f  %6.2f\n", r.orvScan, r.sqlScan,
                r.sqlScan > 0 ? r.orvScan / r.sqlScan : 0);
    std::printf("  scan searching    %10.0f  %10.0f  %6.2f\n", r.orvScanSearching, r.sqlScan,
                r.sqlScan > 0 ? r.orvScanSearching / r.sqlScan : 0);
    std::printf("  storage order     %10.0f  %10.0f  %6.2f\n", r.orvScanStored, r.sqlScan,
                r.sqlScan > 0 ? r.orvScanStored / r.sqlScan : 0);
}

BENCHMARK(BM_EngineAgainstSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
