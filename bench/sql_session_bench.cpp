// SQL row scans: one SELECT of 10000 rows run through COrvLocalStatement in
// this process (the floor: the same SQLite work without a session), through a
// server session over memory with its send stage, and through the real server
// over loopback, each with row read-ahead on (the default cap) and off.
//
// Counters: rows per second; requests and sends per 10000 rows (a send is
// one call that hands a staged group of frames to the connection).
#include "loopback_server.h"
#include "server_state.h"
#include "support/session_harness.h"
#include "tests/tcp_client.h"

#include "orv/sql/orv_local_database.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kRows = 10000;
constexpr const char* kSelect = "SELECT id, name, amount FROM t ORDER BY id";

using orvstest::Bytes;
using orvstest::ByteWriter;

// The database is built once per program run and removed at exit.
const std::string& ScanDatabase() {
    static char folder[] = "/tmp/orv-sql-bench-XXXXXX";
    // The initialiser runs on the first call and its result is kept, so a failed build stays an
    // empty string for the whole run. Callers must therefore test for empty before scanning.
    static const std::string path = [] {
        if (!mkdtemp(folder))
            return std::string();
        const std::string name = std::string(folder) + "/scan.db";
        sqlite3* db = nullptr;
        // The recursive query counts x from 1 to kRows, so the ids have no gaps and row 2, for
        // example, holds amount 2.5.
        const std::string sql =
            "PRAGMA user_version=2; CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL);"
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
            std::to_string(kRows) +
            ") INSERT INTO t SELECT x, printf('customer %06d of the north', x), x * 1.25 FROM c;";
        const bool made = sqlite3_open(name.c_str(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        // Closed whether or not the open succeeded, because SQLite can hand back a handle even
        // when opening fails.
        sqlite3_close(db);
        if (!made)
            return std::string();
        // The folder's name outlives the path, which goes before this runs.
        std::atexit([] { std::filesystem::remove_all(folder); });
        return name;
    }();
    return path;
}

void SetReadAhead(bool on) {
    orvs::SetSqlReadAheadCap(on ? orvs::kDefaultReadAheadBytes : 0);
}

// Scales the totals of all passes to 10000 rows: 3 full passes give 30000 rows, so 30 requests are
// reported as 10. With no rows the factor is 0, which avoids a division by zero.
void Report(benchmark::State& state, std::int64_t rows, double requests, double sends) {
    state.SetItemsProcessed(rows);
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    const double per10k = rows > 0 ? 10000.0 / static_cast<double>(rows) : 0.0;
    state.counters["requests_per_10k_rows"] = requests * per10k;
    state.counters["sends_per_10k_rows"] = sends * per10k;
}

void LocalStatement(benchmark::State& state) {
    orv::COrvLocalDatabase db(ScanDatabase().c_str(), nullptr);
    if (ScanDatabase().empty() || db.Open() != 0) {
        state.SkipWithError("could not open the database");
        return;
    }
    auto statement = db.NewStatement();
    if (statement->Prepare(kSelect) != 0) {
        state.SkipWithError("could not prepare");
        return;
    }
    // The columns are read straight from the SQLite handle. The cast is unchecked and relies on
    // NewStatement having made a COrvLocalStatement.
    sqlite3_stmt* raw = static_cast<orv::COrvLocalStatement&>(*statement).Statement();
    std::int64_t rows = 0;
    for (auto _ : state) {
        // Each pass must rewind first, since the previous one left the statement at its end.
        statement->Reset();
        int scanned = 0;
        while (statement->Step() == 0) {
            // The values as a session takes them for its row frames.
            benchmark::DoNotOptimize(sqlite3_column_int64(raw, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(raw, 1));
            // Asked after the text, so the length is that of the UTF-8 form just fetched.
            benchmark::DoNotOptimize(sqlite3_column_bytes(raw, 1));
            benchmark::DoNotOptimize(sqlite3_column_double(raw, 2));
            ++scanned;
        }
        if (scanned != kRows)
            state.SkipWithError("scan ended early");
        rows += scanned;
    }
    Report(state, rows, 0, 0);
}
BENCHMARK(LocalStatement)->Unit(benchmark::kMillisecond);

// Builds the run request for the prepared statement. Run(true) writes 23, 0, 0xFFFF, 0xFFFE and
// Run(false) leaves out the 0xFFFF, which the scans send only with the first request of a pass.
Bytes Run(bool reset) {
    ByteWriter items;
    items.u16(23).u16(0);
    if (reset)
        items.u16(0xFFFF);
    return items.u16(0xFFFE);
}

void MemorySessionScan(benchmark::State& state) {
    SetReadAhead(state.range(0) != 0);
    orvstest::MemorySession session;
    // The order matters: handshake, then 18 with the database path, then 21 with the SELECT. The
    // || stops at the first step that fails.
    if (ScanDatabase().empty() || !session.Handshake() ||
        session.Exchange(ByteWriter().u16(18).u16(0).str(ScanDatabase())) != std::vector<Bytes>{Bytes{0, 0, 0, 0}} ||
        session.Exchange(ByteWriter().u16(21).u16(0).u16(0).str(kSelect)).at(0).at(0) != 0) {
        state.SkipWithError("could not open and prepare");
        return;
    }
    std::int64_t rows = 0;
    double requests = 0, sends = 0;
    for (auto _ : state) {
        // Cleared for each pass, so the set-up exchanges are not counted and the sum below adds up
        // separate passes.
        session.ResetCounters();
        int scanned = 0;
        // Keeps asking until the last frame of an answer has a status other than 0. A 401 frame
        // still counts as a row but ends the scan, and an answer without frames ends it too.
        for (bool first = true, more = true; more; first = false) {
            const auto frames = session.Exchange(Run(first));
            ++requests;
            more = false;
            for (const Bytes& f : frames) {
                // The status is stored low byte first: 0x91, 0x01 gives 145 + 256 = 401.
                const std::uint32_t status = f[0] | (f[1] << 8);
                if (status == 0 || status == 401)
                    ++scanned;
                more = status == 0;
            }
        }
        if (scanned != kRows)
            state.SkipWithError("scan ended early");
        rows += scanned;
        sends += static_cast<double>(session.Sends());
    }
    Report(state, rows, requests, sends);
    SetReadAhead(true);
}
BENCHMARK(MemorySessionScan)->Arg(1)->Arg(0)->ArgName("readahead")->Unit(benchmark::kMillisecond);

void LoopbackScan(benchmark::State& state) {
    SetReadAhead(state.range(0) != 0);
    orvsbench::LoopbackServer server;
    orvsnet::TcpClient client(server.Port());
    if (ScanDatabase().empty() || client.Hello() != 0 || client.DbOpen(0, ScanDatabase()) != 0 ||
        client.StmtOpen(0, 0, kSelect) != 0) {
        state.SkipWithError("could not open and prepare");
        return;
    }
    std::int64_t rows = 0;
    double requests = 0;
    // The server's count keeps growing, so the sends made by the set-up are subtracted at the end.
    const std::uint64_t sendsBefore = server.SendCount();
    for (auto _ : state) {
        orv::Ccombuffer reset, none;
        reset.WriteU16(0xFFFF);
        int scanned = 0;
        for (bool first = true, more = true; more; first = false) {
            // A failed send leaves the pass short, which the row count below reports.
            if (!client.SendStmtRun(0, first ? reset : none))
                break;
            const auto answer = client.ReceiveRows();
            ++requests;
            scanned += static_cast<int>(answer.rows.size());
            more = answer.status == 0;
        }
        if (scanned != kRows)
            state.SkipWithError("scan ended early");
        rows += scanned;
    }
    Report(state, rows, requests, static_cast<double>(server.SendCount() - sendsBefore));
    SetReadAhead(true);
}
// Wall-clock time is used so that waiting for the server's answers counts, which this thread's CPU
// time would miss.
BENCHMARK(LoopbackScan)->Arg(1)->Arg(0)->ArgName("readahead")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
