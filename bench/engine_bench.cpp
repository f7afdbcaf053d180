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
// flushes, on a private file. Both get the same cache size, and both files
// are open with their caches for the whole run: the two engines take turns
// within each measure (inserts, reads, the scan in key order), a fifth of the
// work each time.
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

std::string TempDirectory() {
    char tmpl[] = "/tmp/orv-engine-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// ORV's side: one private file, one handle.
class OrvSide {
public:
    OrvSide(const Data& data, const std::string& dir) : data_(data), path_(dir + "/bench.orv") {
        ResetLibrarySettings();
        SetFlushModeSetting(0);
        SetCacheByteLimit(CacheBytes());
        FileDefinition def;
        def.recordLength = kRecordSize;
        def.pageSize = 4096;
        def.keyCount = 1;
        def.segments.push_back({1, kKeySize, 0});
        ok_ = Cxfile::CreateLocal(path_, def, 3, nullptr) == status::Ok &&
              Cxfile::OpenLocal(&h_, path_, 3, nullptr, nullptr, &f_) == status::Ok;
    }
    ~OrvSide() {
        if (f_)
            f_->Release(&h_);
        ReleasePageCache();
        ResetLibrarySettings();
    }
    bool ok() const { return ok_; }

    // Records [from, to) of the data, each insert its own update.
    bool Insert(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && ok_; ++i)
            ok_ = f_->Insert(&h_, data_.Record(i), kRecordSize, 0, false) == status::Ok;
        return ok_;
    }
    // Reads by key of readOrder[from, to), each checked.
    bool Read(std::size_t from, std::size_t to) {
        std::uint16_t length = 0;
        for (std::size_t n = from; n < to && ok_; ++n) {
            const std::size_t i = data_.readOrder[n];
            std::memcpy(buf_.data(), data_.Record(i), kKeySize);
            ok_ = f_->ReadByKey(&h_, 0, buf_.data(), kRecordSize, &length, true, 0, 1) ==
                      status::Ok &&
                  std::memcmp(buf_.data(), data_.Record(i), kRecordSize) == 0;
        }
        return ok_;
    }
    // The next `count` records in key order (from the first on the first
    // call); the records read.
    std::size_t Scan(std::size_t count) { return Walk(0, count, false, false); }
    // A whole scan in key order made to search the tree from the root at
    // every step and to read every record through the page cache: what
    // reading on from the leaf and reading the leaf's records ahead save.
    // Both read to the end of the file (one read more than it holds finds
    // its end).
    std::size_t ScanSearching() { return Walk(0, data_.count + 1, true, true); }
    // Every record in the order the file stores them, one read by the handle
    // each: the full scan that does not follow a key.
    std::size_t ScanStored() { return Walk(kStorageOrder, data_.count + 1, false, true); }

private:
    // Up to `count` reads on by the key (from its first record when
    // `restart`, else from where the last walk stopped).
    std::size_t Walk(std::uint16_t key, std::size_t count, bool searching, bool restart) {
        if (!ok_)
            return 0;
        if (restart)
            started_ = false;
        std::uint16_t length = 0;
        std::size_t read = 0;
        while (read < count) {
            if (searching) {
                h_.leafHint = LeafHint{};
                h_.readAhead.Clear();
            }
            const Status s = f_->ReadByKey(&h_, key, buf_.data(), kRecordSize, &length, false, 0,
                                           started_ ? 4 : 12);
            started_ = true;
            if (s != status::Ok)
                break;
            ++read;
        }
        return read;
    }

    const Data& data_;
    const std::string path_;
    Cfilehandle h_;
    Cxfile* f_ = nullptr;
    bool ok_ = false;
    std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kRecordSize);
    bool started_ = false;
};

// SQLite's side: a WITHOUT ROWID table; the inserts in one transaction, the
// reads in another.
class SqliteSide {
public:
    SqliteSide(const Data& data, const std::string& dir) : data_(data) {
        const std::string path = dir + "/bench.sqlite";
        ok_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK;
        const std::string pragmas =
            "PRAGMA cache_size=-" + std::to_string(CacheBytes() / 1024) + ";";
        ok_ = ok_ && Exec(pragmas.c_str()) &&
              Exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;") &&
              sqlite3_prepare_v2(db_, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &ins_, nullptr) ==
                  SQLITE_OK &&
              sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE k = ?", -1, &sel_, nullptr) ==
                  SQLITE_OK &&
              sqlite3_prepare_v2(db_, "SELECT k, v FROM t ORDER BY k", -1, &scan_, nullptr) ==
                  SQLITE_OK;
    }
    ~SqliteSide() {
        sqlite3_finalize(ins_);
        sqlite3_finalize(sel_);
        sqlite3_finalize(scan_);
        sqlite3_close(db_);
    }
    bool ok() const { return ok_; }

    bool Begin() { return ok_ = ok_ && Exec("BEGIN"); }
    bool Commit() { return ok_ = ok_ && Exec("COMMIT"); }
    bool Insert(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && ok_; ++i) {
            sqlite3_bind_blob(ins_, 1, data_.Record(i), kKeySize, SQLITE_STATIC);
            sqlite3_bind_blob(ins_, 2, data_.Record(i), kRecordSize, SQLITE_STATIC);
            ok_ = sqlite3_step(ins_) == SQLITE_DONE;
            sqlite3_reset(ins_);
        }
        return ok_;
    }
    bool Read(std::size_t from, std::size_t to) {
        for (std::size_t n = from; n < to && ok_; ++n) {
            const std::size_t i = data_.readOrder[n];
            sqlite3_bind_blob(sel_, 1, data_.Record(i), kKeySize, SQLITE_STATIC);
            ok_ = sqlite3_step(sel_) == SQLITE_ROW &&
                  sqlite3_column_bytes(sel_, 0) == static_cast<int>(kRecordSize) &&
                  std::memcmp(sqlite3_column_blob(sel_, 0), data_.Record(i), kRecordSize) == 0;
            sqlite3_reset(sel_);
        }
        return ok_;
    }
    // The next `count` rows in key order.
    std::size_t Scan(std::size_t count) {
        std::size_t read = 0;
        while (ok_ && read < count && sqlite3_step(scan_) == SQLITE_ROW) {
            std::memcpy(buf_.data(), sqlite3_column_blob(scan_, 1), kRecordSize);
            ++read;
        }
        return read;
    }

private:
    bool Exec(const char* sql) {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    const Data& data_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* ins_ = nullptr;
    sqlite3_stmt* sel_ = nullptr;
    sqlite3_stmt* scan_ = nullptr;
    bool ok_ = false;
    std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kRecordSize);
};

// Seconds a call takes.
template <typename F> double Seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Rate(std::size_t n, double seconds) {
    return seconds > 0 ? static_cast<double>(n) / seconds : 0;
}

// The two engines take turns within each measure, a fifth of the work each
// time, so that a machine whose speed drifts during the run weighs on both
// alike.
constexpr std::size_t kTurns = 5;

// Runs one measure in turns: on turn t, `orvPart` and then `sqlPart` do the
// records [from, to) of that turn (the last turn takes the rest), each timed
// on its own, while both succeed. The rates of all n records.
template <typename OrvPart, typename SqlPart>
bool InTurns(std::size_t n, OrvPart orvPart, SqlPart sqlPart, double* orvRate, double* sqlRate) {
    double orvTime = 0, sqlTime = 0;
    bool ok = true;
    for (std::size_t t = 0; ok && t < kTurns; ++t) {
        const bool last = t + 1 == kTurns;
        const std::size_t from = t * (n / kTurns), to = last ? n : (t + 1) * (n / kTurns);
        orvTime += Seconds([&] { ok = orvPart(from, to, last); });
        sqlTime += Seconds([&] { ok = ok && sqlPart(from, to, last); });
    }
    *orvRate = Rate(n, orvTime);
    *sqlRate = Rate(n, sqlTime);
    return ok;
}

bool RunBoth(const Data& data, const std::string& dir, Results* out) {
    OrvSide orv(data, dir);
    SqliteSide sql(data, dir);
    const std::size_t n = data.count;
    // SQLite inserts in one transaction and reads in another.
    bool ok = orv.ok() && sql.ok() && sql.Begin() &&
              InTurns(
                  n, [&](std::size_t from, std::size_t to, bool) { return orv.Insert(from, to); },
                  [&](std::size_t from, std::size_t to, bool last) {
                      return sql.Insert(from, to) && (!last || sql.Commit());
                  },
                  &out->orvInsert, &out->sqlInsert);
    ok = ok && sql.Begin() &&
         InTurns(
             n, [&](std::size_t from, std::size_t to, bool) { return orv.Read(from, to); },
             [&](std::size_t from, std::size_t to, bool last) {
                 return sql.Read(from, to) && (!last || sql.Commit());
             },
             &out->orvRead, &out->sqlRead);
    std::size_t orvScanned = 0, sqlScanned = 0;
    ok = ok && InTurns(
                   n,
                   [&](std::size_t from, std::size_t to, bool) {
                       orvScanned += orv.Scan(to - from);
                       return true;
                   },
                   [&](std::size_t from, std::size_t to, bool) {
                       sqlScanned += sql.Scan(to - from);
                       return true;
                   },
                   &out->orvScan, &out->sqlScan);
    // Both scans are at their end now: one more step finds no record.
    ok = ok && orvScanned == n && sqlScanned == n && orv.Scan(1) == 0 && sql.Scan(1) == 0;

    std::size_t scanned = 0;
    out->orvScanSearching = Rate(n, Seconds([&] { scanned = orv.ScanSearching(); }));
    ok = ok && scanned == n;
    out->orvScanStored = Rate(n, Seconds([&] { scanned = orv.ScanStored(); }));
    return ok && scanned == n;
}

void BM_EngineAgainstSqlite(benchmark::State& state) {
    const Data data(RecordCount());
    Results r;
    for (auto _ : state) {
        const std::string dir = TempDirectory();
        const bool ok = RunBoth(data, dir, &r);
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
