// The unique-request store's bookkeeping per request (record_request_guid
// before it, finish_request_guid after it, for a new guid that succeeds)
// against the floor: the same INSERT and UPDATE bound and run bare on the same
// connection, each iteration measuring both one after the other, on the
// daemon's own Dorvex.db in a temporary folder.
//
//   BM_RecordAndFinish/0   Dorvex.db as the daemon opens it (every write is
//                          flushed to disk)
//   BM_RecordAndFinish/1   with PRAGMA synchronous = OFF: no flush, so what is
//                          left is the CPU cost of both sides
//     store_us: record plus finish, in microseconds per request
//     bare_us:  INSERT plus UPDATE prepared, bound, run and finalised
//     ratio:    store_us / bare_us
#include "daemon_config.h"
#include "daemon_database.h"
#include "request_store.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

constexpr char kReply[] = R"(<response xmlns="urn:skarvel"><ok/></response>)";

// One statement prepared, bound with the texts and integers given, run once
// and finalised; false unless it ran to its end.
bool RunBare(const char* sql, const std::string& guid, bool update) {
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(g_database, sql, -1, &stmt, nullptr) == SQLITE_OK;
    int index = 0;
    if (ok && update) {
        ok = sqlite3_bind_int64(stmt, ++index, 200) == SQLITE_OK &&
             sqlite3_bind_text(stmt, ++index, kReply, -1, SQLITE_STATIC) == SQLITE_OK;
    }
    ok = ok && sqlite3_bind_text(stmt, ++index, guid.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok;
}

void BM_RecordAndFinish(benchmark::State& state) {
    const bool no_flush = state.range(0) == 1;
    if (no_flush)
        sqlite3_exec(g_database, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
    static int serial = 0;
    double store_us = 0;
    double bare_us = 0;
    for (auto _ : state) {
        const std::string guid = "{store-" + std::to_string(++serial) + "}";
        const std::string bare_guid = "{bare-" + std::to_string(serial) + "}";

        const Clock::time_point began = Clock::now();
        int status = 200;
        std::string reply;
        if (record_request_guid(guid, status, reply, false, "LOCAL")) {
            state.SkipWithError("the guid was refused");
            break;
        }
        reply = kReply;
        finish_request_guid(guid, status, reply, false, "LOCAL", "<request/>", true);
        const Clock::time_point stored = Clock::now();

        if (!RunBare(kRecordRequestSql, bare_guid, false) ||
            !RunBare(kUpdateRequestSql, bare_guid, true)) {
            state.SkipWithError("the bare statements failed");
            break;
        }
        const Clock::time_point done = Clock::now();
        store_us += Micros(stored - began);
        bare_us += Micros(done - stored);
    }
    if (no_flush)
        sqlite3_exec(g_database, "PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && bare_us > 0) {
        state.counters["store_us"] = store_us / n;
        state.counters["bare_us"] = bare_us / n;
        state.counters["ratio"] = store_us / bare_us;
    }
}

BENCHMARK(BM_RecordAndFinish)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/rsb.XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::filesystem::path folder = pattern;
    std::filesystem::current_path(folder);
    g_request_folder = folder.string() + "/";
    open_daemon_database(60);
    create_request_store();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close_daemon_database();
    std::filesystem::current_path("/");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
