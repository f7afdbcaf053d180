// A SELECT through the remote statement, against the same SELECT through a
// local statement, in one run: the real orvs program runs as a child process
// on a free port and serves the database file; the local statement reads
// the private copy of the same file that QZSetup reads locally.
//   RemoteSelect   every row through COrvRemoteStatement, columns taken
//   LocalSelect    the same rows through COrvLocalStatement
//   RemoteOneRow   a one-row SELECT run again: the round trip of one step
// Reported: rows/s (and steps/s for the one-row run).
#include "QZSetup/remote_database.h"

#include "support/orvs_program.h"

#include "orv/field/orv_field.h"
#include "orv/name/clientname.h"
#include "orv/name/filename.h"
#include "orv/sql/orv_local_database.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 20000;
constexpr const char* kSelect = "SELECT i, r, s FROM t ORDER BY i;";

bool MakeDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    const std::string sql =
        "PRAGMA user_version=2; CREATE TABLE t(i INTEGER PRIMARY KEY, r REAL, s TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kRows) +
        ") INSERT INTO t SELECT x, x / 8.0, printf('customer %06d of the suite', x) FROM c;";
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The server, the database and both statements, set up once for the run.
struct Setup {
    Setup() {
        folder = fs::temp_directory_path() / ("remote-sql-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder / "db");
        const std::string path = (folder / "db" / "data.db").string();
        ok = MakeDatabase(path);
        server = std::make_unique<qztest::OrvsProgram>(MEROVANE_ORVS, (folder / "db").string(),
                                                       folder.string());
        ok = ok && server->Ready();
        remoteDb = std::make_unique<qzsetup::COrvRemoteDatabase>(std::make_unique<orv::Cfilename>(
            std::make_unique<orv::Ctcpname>("127.0.0.1", server->Port()), path));
        localDb = std::make_unique<orv::COrvLocalDatabase>(path.c_str(), nullptr);
        ok = ok && remoteDb->Open() == 0 && localDb->Open() == 0;
        if (ok) {
            remote = remoteDb->NewStatement();
            local = localDb->NewStatement();
            one = remoteDb->NewStatement();
            ok = remote->Prepare(kSelect) == 0 && local->Prepare(kSelect) == 0 &&
                 one->Prepare("SELECT s FROM t WHERE i = 17;") == 0;
        }
    }
    ~Setup() {
        remote.reset();
        local.reset();
        one.reset();
        remoteDb.reset();
        localDb.reset();
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    std::unique_ptr<qztest::OrvsProgram> server;
    std::unique_ptr<qzsetup::COrvRemoteDatabase> remoteDb;
    std::unique_ptr<orv::COrvLocalDatabase> localDb;
    std::unique_ptr<orv::COrvStatement> remote, local, one;
    bool ok = false;
};

Setup& Fixture() {
    static Setup setup;
    return setup;
}

// Runs the SELECT to its end, taking every column as a codec would.
void Select(benchmark::State& state, orv::COrvStatement& statement) {
    const orv::OrvNumField number(8, 0, false);
    const orv::OrvNumField real(10, 3, false);
    const orv::OrvTextField text(32);
    std::uint8_t buffer[32];
    std::int64_t rows = 0;
    for (auto _ : state) {
        statement.Reset();
        int n = 0;
        while (statement.Step() == 0) {
            if (statement.GetColumn(0, number, buffer) != 0 ||
                statement.GetColumn(1, real, buffer) != 0 ||
                statement.GetColumn(2, text, buffer) != 0)
                return state.SkipWithError("a column was refused");
            ++n;
        }
        if (n != kRows)
            return state.SkipWithError("the SELECT did not see every row");
        rows += n;
    }
    state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}

void RemoteSelect(benchmark::State& state) {
    if (!Fixture().ok)
        return state.SkipWithError("no server");
    Select(state, *Fixture().remote);
}

void LocalSelect(benchmark::State& state) {
    if (!Fixture().ok)
        return state.SkipWithError("no server");
    Select(state, *Fixture().local);
}

void RemoteOneRow(benchmark::State& state) {
    if (!Fixture().ok)
        return state.SkipWithError("no server");
    orv::COrvStatement& statement = *Fixture().one;
    std::int64_t steps = 0;
    for (auto _ : state) {
        statement.Reset();
        if (statement.Step() != 0)
            return state.SkipWithError("no row");
        ++steps;
    }
    state.counters["steps/s"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
}

BENCHMARK(RemoteSelect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LocalSelect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RemoteOneRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
