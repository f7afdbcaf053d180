// SQL over a record file against SQLite's own tables: the same rows in an
// "orv" table and in a native table with indexes on the same keys, read by
// the same statements in one run:
//   FullScan   every row, two columns of each (storage order, table scan)
//   KeyLookup  one row by its unique key
//   KeyRange   100 rows along the unique key
// After the run a table prints each orv time against the native one (the
// goal: lookups and ranges within 1.5x of native SQLite, the full scan within
// 2x). The row count is 100,000 unless ORV_BENCH_RECORDS says otherwise. Both
// engines get a cache of 64 MiB, which holds all their pages, so the run
// compares the work per row rather than the system's file reads.
#include "orv/format/file_definition.h"
#include "orv/handle/ihandle.h"
#include "orv/page/settings.h"
#include "orv/sql/orv_module.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The first benchmark that calls Data() builds both tables in a temporary folder, outside the
// timed loop, and later ones share that single fixture. Each benchmark hands WithStatement its
// SQL, the row count it expects and a callback that binds keys and drains the result; the
// benchmark argument picks the connection. RatioReporter keeps the times as runs are reported, and
// main prints the ratios once all runs are over. The folder and both connections last until the
// fixture is destroyed at program exit.
constexpr int kRecordLength = 40;
constexpr int kRangeRows = 100;
constexpr int kCacheMiB = 64;

// Records of 40 bytes: ID 0-7 (unique key), GRP 8-9 and SUB 10-13 (a key
// with duplicates), AMT 14-22, NAME 23-39.
const char* const kColumns = "ID CHAR(8), GRP CHAR(2), SUB INT(4) UNSIGNED, "
                             "AMT DECIMAL(9,2) UNSIGNED, NAME CHAR(17)";
const char* const kNativeColumns = "ID CHAR(8), GRP CHAR(2), SUB INT(4), AMT REAL, NAME CHAR(17)";

// Text that is not a number reads as 0 through atoi. The result is at least kRangeRows + 1, so
// ORV_BENCH_RECORDS=50 gives 101 rows; KeyRange takes a remainder by rows - kRangeRows, which must
// not be zero.
int RecordCount() {
    const char* text = std::getenv("ORV_BENCH_RECORDS");
    const int n = text != nullptr ? std::atoi(text) : 100000;
    return n > kRangeRows ? n : kRangeRows + 1;
}

// Zero padding makes text order equal numeric order, which KeyRange relies on: 42 becomes
// "C0000042". The result fills the 8-byte ID field exactly as long as n stays below 10,000,000; a
// longer one would shift every later field of the record.
std::string Id(int n) {
    char id[16];
    std::snprintf(id, sizeof id, "C%07d", n);
    return id;
}

struct Fixture {
    std::string folder;
    sqlite3* orv = nullptr;
    sqlite3* native = nullptr;
    int rows = 0;
    bool ready = false;

    // The connections are closed before their files are removed, and closing a null one does
    // nothing. The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Fixture() {
        sqlite3_close(orv);
        sqlite3_close(native);
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    }
};

bool Exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Fills both tables from one loop, so they hold the same rows in the same insertion order. A false
// return leaves ready unset, and WithStatement then skips the benchmarks.
bool Build(Fixture& f) {
    char folder[] = "/tmp/orv-vtab-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return false;
    f.folder = folder;
    f.rows = RecordCount();
    orv::SetCacheByteLimit(std::size_t{kCacheMiB} << 20);

    orv::FileDefinition definition;
    definition.recordLength = kRecordLength;
    definition.pageSize = 4096;
    definition.keyCount = 2;
    // Positions count from 1 here, so ID at offset 0 starts at 1. Three segments make two keys:
    // kSegMore joins GRP to the SUB segment after it.
    definition.segments = {{1, 8, 0},
                           {9, 2, static_cast<std::uint16_t>(orv::kSegDuplicates | orv::kSegMore)},
                           {11, 4, orv::kSegDuplicates}};
    orv::Cihandle handle;
    orv::Status s = handle.OpenOrCreate(f.folder + "/BENCH.DAT", 3 | orv::kOpenNoWriteThrough,
                                        &definition, nullptr, nullptr, nullptr, nullptr);
    // A single transaction spans the whole load, up to the COMMIT below; otherwise each INSERT
    // would be a transaction of its own.
    if (sqlite3_open((f.folder + "/native.db").c_str(), &f.native) != SQLITE_OK ||
        !Exec(f.native, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN") ||
        !Exec(f.native, std::string("CREATE TABLE t (") + kNativeColumns + ")"))
        return false;
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(f.native, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &insert,
                           nullptr) != SQLITE_OK)
        return false;
    // Keys in random order, as records arrive in a real file.
    std::vector<int> order(static_cast<std::size_t>(f.rows));
    for (int i = 0; i < f.rows; ++i)
        order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    // The status of the open, and then of each insert, is tested at the top of the next pass and
    // once more after the loop, so the last insert is covered too.
    for (const int n : order) {
        if (s != orv::status::Ok)
            break;
        const std::string id = Id(n);
        // GRP and SUB together repeat every 7,000 rows, the least common multiple of 20, 7 and
        // 1,000, which gives the second key its duplicates.
        const std::string grp = {static_cast<char>('A' + n % 20), static_cast<char>('A' + n % 7)};
        const int sub = n % 1000;
        // The product needs long long, since it passes the range of a 32-bit int from n = 271,182.
        // For n = 20,000 it is 158,380,000, leaving 58,380,000 cents: "058380000" in the record
        // and 583800.0 in the native row.
        const long long cents = static_cast<long long>(n) * 7919 % 100000000;
        char name[24];
        std::snprintf(name, sizeof name, "name %-12d", n);
        // The fields add up to 8 + 2 + 4 + 9 + 17 = 40 characters; the spare bytes take the
        // terminating zero, which is not inserted.
        char record[kRecordLength + 8];
        std::snprintf(record, sizeof record, "%s%s%04d%09lld%-17.17s", id.c_str(), grp.c_str(), sub,
                      cents, name);
        s = handle.Insert(reinterpret_cast<const std::uint8_t*>(record), kRecordLength, 0);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, grp.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, sub);
        sqlite3_bind_double(insert, 4, static_cast<double>(cents) / 100);
        // The record carries the name padded with blanks to 17 characters, while the native row
        // gets it without them.
        std::string trimmed = name;
        while (!trimmed.empty() && trimmed.back() == ' ')
            trimmed.pop_back();
        sqlite3_bind_text(insert, 5, trimmed.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            return false;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    handle.Close();
    // The indexes are built after the load, in one pass each, and ANALYZE gives the planner its
    // statistics. A negative cache_size counts KiB, so -65536 is the same 64 MiB that the record
    // engine was given.
    if (s != orv::status::Ok || !Exec(f.native, "COMMIT") ||
        !Exec(f.native, "CREATE UNIQUE INDEX t_id ON t (ID); CREATE INDEX t_grp ON t (GRP, SUB); "
                        "ANALYZE") ||
        !Exec(f.native, "PRAGMA cache_size = -" + std::to_string(kCacheMiB << 10)))
        return false;

    // The handle was closed above before the virtual table is declared over the same file. The 40
    // in the SQL repeats kRecordLength and has to change with it.
    if (sqlite3_open((f.folder + "/orv.db").c_str(), &f.orv) != SQLITE_OK ||
        sqlite3_create_module_v2(f.orv, orv::kOrvModuleName, &orv::OrvModule(), nullptr, nullptr) !=
            SQLITE_OK ||
        !Exec(f.orv,
              std::string("CREATE VIRTUAL TABLE t USING orv(BENCH.DAT, 40, ") + kColumns + ")"))
        return false;
    f.ready = true;
    return true;
}

// The second static makes Build run once only, even when it fails; a failed build is not tried
// again.
Fixture& Data() {
    static Fixture fixture;
    static const bool built = Build(fixture);
    (void)built;
    return fixture;
}

sqlite3* Connection(const benchmark::State& state) {
    Fixture& f = Data();
    return state.range(0) == 0 ? f.orv : f.native;
}

const char* Label(const benchmark::State& state) {
    return state.range(0) == 0 ? "orv" : "native";
}

// Steps a statement to its end, reading the first two columns of each row.
int Drain(sqlite3_stmt* statement) {
    int rows = 0;
    // An error ends the loop just as the last row does, and shows up as a wrong row count in
    // WithStatement.
    while (sqlite3_step(statement) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_double(statement, 0));
        benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
        ++rows;
    }
    // A statement must be reset before new values can be bound to it for the next iteration.
    sqlite3_reset(statement);
    return rows;
}

// Preparing happens before the timed loop, so only binding, stepping and resetting are measured.
// The row count is checked in each iteration, so that a statement returning too little cannot pass
// as a fast one.
template <typename Run>
void WithStatement(benchmark::State& state, const char* sql, int expectedRows, Run run) {
    if (!Data().ready) {
        state.SkipWithError("the tables could not be built");
        return;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Connection(state), sql, -1, &statement, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(Connection(state)));
        return;
    }
    std::int64_t rows = 0;
    for (auto _ : state) {
        const int n = run(statement);
        if (n != expectedRows) {
            state.SkipWithError("wrong row count");
            break;
        }
        rows += n;
    }
    sqlite3_finalize(statement);
    state.SetItemsProcessed(rows);
    state.SetLabel(Label(state));
}

void FullScan(benchmark::State& state) {
    WithStatement(state, "SELECT AMT, NAME FROM t", Data().rows,
                  [](sqlite3_stmt* statement) { return Drain(statement); });
}

void KeyLookup(benchmark::State& state) {
    // The seed is fixed and set anew on each call, so both tables are asked for IDs from the same
    // sequence.
    std::mt19937 random(7);
    const int rows = Data().rows;
    WithStatement(state, "SELECT AMT, NAME FROM t WHERE ID = ?", 1, [&](sqlite3_stmt* statement) {
        const std::string id = Id(static_cast<int>(random() % static_cast<unsigned>(rows)));
        sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        return Drain(statement);
    });
}

void KeyRange(benchmark::State& state) {
    std::mt19937 random(11);
    const int rows = Data().rows;
    WithStatement(state, "SELECT AMT, NAME FROM t WHERE ID BETWEEN ? AND ?", kRangeRows,
                  [&](sqlite3_stmt* statement) {
                      // With 100,000 rows first is at most 99,899 and the upper bound at most
                      // 99,998, so the range stays inside the table. BETWEEN includes both ends,
                      // hence the - 1 for exactly 100 rows.
                      const int first =
                          static_cast<int>(random() % static_cast<unsigned>(rows - kRangeRows));
                      const std::string low = Id(first);
                      const std::string high = Id(first + kRangeRows - 1);
                      sqlite3_bind_text(statement, 1, low.c_str(), -1, SQLITE_TRANSIENT);
                      sqlite3_bind_text(statement, 2, high.c_str(), -1, SQLITE_TRANSIENT);
                      return Drain(statement);
                  });
}

// Argument 0 reads the "orv" table, 1 the native one.
BENCHMARK(FullScan)->Arg(0)->Arg(1)->ArgName("native")->Unit(benchmark::kMillisecond);
BENCHMARK(KeyLookup)->Arg(0)->Arg(1)->ArgName("native")->Unit(benchmark::kMicrosecond);
BENCHMARK(KeyRange)->Arg(0)->Arg(1)->ArgName("native")->Unit(benchmark::kMicrosecond);

// Keeps the time of every run to compare the two tables afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregates such as means and failed runs are left out, and a later run of the same name
    // replaces the earlier time. The base class call keeps the usual console output.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        const struct {
            const char* name;
            double goal;
        } goals[] = {{"FullScan", 2.0}, {"KeyLookup", 1.5}, {"KeyRange", 1.5}};
        std::printf("\n%d rows          orv / native   goal\n", Data().rows);
        for (const auto& g : goals) {
            // The keys must match the names the library forms from the function, ArgName and Arg.
            // A benchmark that was filtered out or failed has no entry, and its line is left out.
            const auto orv = times_.find(std::string(g.name) + "/native:0");
            const auto native = times_.find(std::string(g.name) + "/native:1");
            if (orv == times_.end() || native == times_.end() || native->second <= 0)
                continue;
            // Both times are in the unit set at registration, so it cancels out: 3.0 against 2.0
            // microseconds gives 1.50, which still meets a goal of 1.5.
            const double ratio = orv->second / native->second;
            std::printf("%-15s %10.2f   %5.1f  %s\n", g.name, ratio, g.goal,
                        ratio <= g.goal ? "met" : "missed");
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
