#include "orv/library/orv_library.h"

#include "orv/client/clientmgr.h"
#include "orv/file/compression_pool.h"
#include "orv/format/crc15.h"
#include "orv/log/errorlog.h"
#include "orv/name/config_file.h"
#include "orv/page/page_cache.h"
#include "orv/sql/sql_error_log.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace orv {
namespace {

// The count changes atomically. Moves away from 0 and back to 0 happen only
// under the transition lock, so a thread that sees a count above 0 outside the
// lock may take another reference without meeting a teardown half done. The
// lock is recursive because a teardown may release connections whose own
// clean-up drops a reference again.
std::atomic<int> g_count{0};
std::recursive_mutex g_transition;

// Guarded by g_transition.
bool g_ownsSqlite = false;
bool g_shutdownPending = false;
std::thread::id g_shutdownOwner;
unsigned g_starts = 0;
unsigned g_teardowns = 0;

void WriteSqlErrorLine(const char* line) {
    LibraryErrorLog().Log("%s", line);
}

void StartUp(const library::StartOptions& options) {
    format::InitCrc15();
    FindConfigFile();
    SetSqlErrorLog(WriteSqlErrorLine);
    if (g_shutdownPending) {
        // A connection freed inside SQLite dropped the last reference and its
        // thread has not shut SQLite down yet; SQLite is still initialised and
        // may still be in use on that thread, so keep it as it is.
        g_shutdownPending = false;
    } else if (options.ownsSqlite) {
        sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
        sqlite3_initialize();
    }
    g_ownsSqlite = options.ownsSqlite;
    if (options.afterStartUp != nullptr)
        options.afterStartUp();
    ++g_starts;
}

void TearDown(bool insideSqlite) {
    ClientManager().Clear();
    if (g_ownsSqlite) {
        if (insideSqlite) {
            g_shutdownPending = true;
            g_shutdownOwner = std::this_thread::get_id();
        } else {
            sqlite3_shutdown();
        }
    }
    // Every cached page buffer and every compression buffer goes.
    ReleasePageCache();
    ReleaseCompressionPool();
    ++g_teardowns;
}

bool TryTakeFast() {
    int count = g_count.load();
    while (count > 0)
        if (g_count.compare_exchange_weak(count, count + 1))
            return true;
    return false;
}

bool TryDropFast() {
    int count = g_count.load();
    while (count > 1)
        if (g_count.compare_exchange_weak(count, count - 1))
            return true;
    return false;
}

void Release(bool insideSqlite) {
    if (TryDropFast())
        return;
    std::lock_guard lock(g_transition);
    for (;;) {
        int count = g_count.load();
        if (count <= 0) {
            // More releases than references: nothing to release.
            g_count.store(0);
            return;
        }
        if (count > 1) {
            if (g_count.compare_exchange_weak(count, count - 1))
                return;
            continue;
        }
        if (g_count.compare_exchange_weak(count, 0)) {
            TearDown(insideSqlite);
            return;
        }
    }
}

} // namespace

namespace library {

void Acquire(const StartOptions& options) {
    if (TryTakeFast())
        return;
    std::lock_guard lock(g_transition);
    if (g_count.load() > 0) {
        g_count.fetch_add(1);
        return;
    }
    StartUp(options);
    g_count.store(1);
}

int ReferenceCount() {
    return g_count.load();
}

unsigned StartCount() {
    std::lock_guard lock(g_transition);
    return g_starts;
}

unsigned TeardownCount() {
    std::lock_guard lock(g_transition);
    return g_teardowns;
}

bool SqliteShutdownPending() {
    std::lock_guard lock(g_transition);
    return g_shutdownPending;
}

} // namespace library

void OrvExit() {
    Release(false);
}

void OrvExitInsideSqlite() {
    Release(true);
}

void FinishSqliteShutdown() {
    std::lock_guard lock(g_transition);
    if (!g_shutdownPending || g_shutdownOwner != std::this_thread::get_id() || g_count.load() != 0)
        return;
    g_shutdownPending = false;
    sqlite3_shutdown();
}

} // namespace orv
