/*
 * Tests the process-wide reference count behind OrvInit and OrvExit. The first reference starts
 * the library, SQLite and the configuration lookup included; further ones only count; and the last
 * exit tears it down. Start and teardown counters run on for the whole process, so tests note them
 * first and compare differences. The last two tests cover an exit made from inside a SQLite call:
 * there the shutdown of SQLite stays pending until the same thread finishes it or a new start
 * takes SQLite over.
 */
#include "orv/library/orv_library.h"
#include "orv/name/config_file.h"

#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

namespace {

namespace library = orv::library;

// The count is global to the process, so a reference a test leaks would spoil the ones after it;
// both ends of each test check for 0.
class OrvLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(library::ReferenceCount(), 0); }
    void TearDown() override { EXPECT_EQ(library::ReferenceCount(), 0); }
};

TEST_F(OrvLibrary, NestedReferencesReleaseOnTheLastExit) {
    const unsigned starts = library::StartCount();
    const unsigned teardowns = library::TeardownCount();

    EXPECT_EQ(orv::OrvInit(), 1);
    EXPECT_EQ(orv::OrvInit(), 1);
    EXPECT_EQ(library::ReferenceCount(), 2);
    EXPECT_EQ(library::StartCount(), starts + 1);

    orv::OrvExit();
    EXPECT_EQ(library::ReferenceCount(), 1);
    EXPECT_EQ(library::TeardownCount(), teardowns);
    // Still usable: SQLite is up.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(db);

    orv::OrvExit();
    EXPECT_EQ(library::ReferenceCount(), 0);
    EXPECT_EQ(library::TeardownCount(), teardowns + 1);
}

TEST_F(OrvLibrary, ReinitialisesFromScratchAfterTheLastExit) {
    orvtest::EnvGuard env{"ORV_CONFIG"};
    orvtest::TempDir dir;
    const std::string first = dir.file("first.ini");
    const std::string second = dir.file("second.ini");
    orvtest::WriteWholeFile(first, "");
    orvtest::WriteWholeFile(second, "");

    const unsigned starts = library::StartCount();
    setenv("ORV_CONFIG", first.c_str(), 1);
    orv::OrvInit();
    EXPECT_EQ(orv::ConfigPath(), first);
    orv::OrvExit();

    // The configuration is looked up again by the next first start-up.
    setenv("ORV_CONFIG", second.c_str(), 1);
    orv::OrvInit();
    // Two full starts, not one: the first exit brought the count to 0. Had the library kept its
    // path, the next line would still see first.ini.
    EXPECT_EQ(library::StartCount(), starts + 2);
    EXPECT_EQ(orv::ConfigPath(), second);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_close_v2(db);
    orv::OrvExit();
}

TEST_F(OrvLibrary, ExitWithoutInitIsIgnored) {
    const unsigned teardowns = library::TeardownCount();
    orv::OrvExit();
    orv::OrvExit();
    EXPECT_EQ(library::ReferenceCount(), 0);
    EXPECT_EQ(library::TeardownCount(), teardowns);
    // The count was clamped at 0: one OrvInit takes it to 1, one OrvExit releases.
    orv::OrvInit();
    EXPECT_EQ(library::ReferenceCount(), 1);
    orv::OrvExit();
    EXPECT_EQ(library::TeardownCount(), teardowns + 1);
}

// The outer reference keeps the count at 1 or more through 16000 pairs of calls, so no thread can
// be first or last. A lost update in the count could show up as an extra start, a teardown or a
// final count other than 1.
TEST_F(OrvLibrary, EightThreadsUnderAnOuterReferenceNeverTearDown) {
    orv::OrvInit();
    const unsigned starts = library::StartCount();
    const unsigned teardowns = library::TeardownCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                orv::OrvInit();
                orv::OrvExit();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(library::StartCount(), starts);
    EXPECT_EQ(library::TeardownCount(), teardowns);
    EXPECT_EQ(library::ReferenceCount(), 1);
    orv::OrvExit();
}

TEST_F(OrvLibrary, FirstAndLastTransitionsAreSerialised) {
    // Without an outer reference every pair may start up and tear down; each
    // start-up is matched by exactly one teardown and the count ends at 0.
    const unsigned starts = library::StartCount();
    const unsigned teardowns = library::TeardownCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                orv::OrvInit();
                // This thread holds a reference here, so the count cannot be 0 whatever the other
                // seven do; it may be higher.
                EXPECT_GE(library::ReferenceCount(), 1);
                orv::OrvExit();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(library::StartCount() - starts, library::TeardownCount() - teardowns);
    // How many starts occur depends on timing, from 1 up to 1600, so only the lower bound is
    // checked.
    EXPECT_GE(library::StartCount() - starts, 1u);
}

TEST_F(OrvLibrary, LastExitInsideSqliteLeavesTheShutdownToItsThread) {
    orv::OrvInit();
    // The count drops at once; only SQLite's own shutdown waits, because SQLite must not be shut
    // down while one of its calls is still running.
    orv::OrvExitInsideSqlite();
    EXPECT_EQ(library::ReferenceCount(), 0);
    EXPECT_TRUE(library::SqliteShutdownPending());

    // Another thread's SQLite calls do not finish this thread's shutdown.
    std::thread([] { orv::FinishSqliteShutdown(); }).join();
    EXPECT_TRUE(library::SqliteShutdownPending());

    orv::FinishSqliteShutdown();
    EXPECT_FALSE(library::SqliteShutdownPending());
}

TEST_F(OrvLibrary, StartUpWhileAShutdownWaitsKeepsSqliteRunning) {
    orv::OrvInit();
    orv::OrvExitInsideSqlite();
    ASSERT_TRUE(library::SqliteShutdownPending());
    // Cancels the pending shutdown; if it stayed pending, the finish below would close SQLite
    // under the new reference.
    orv::OrvInit();
    EXPECT_FALSE(library::SqliteShutdownPending());
    // Nothing left to finish: SQLite belongs to the new reference.
    orv::FinishSqliteShutdown();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_close_v2(db);
    orv::OrvExit();
}

} // namespace
