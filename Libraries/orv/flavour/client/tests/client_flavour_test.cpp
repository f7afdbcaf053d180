/*
 * Checks what is particular to the client library: start-up that reads the configuration, SQLite
 * left to the host program, file names mapped to servers, and a SQL database opened as a private
 * copy. The fixture points the library at an orv.ini in a temporary directory, and a test writes
 * its configuration there before calling OrvInit, since only a first start-up reads it. Each test
 * must balance OrvInit with OrvExit, because the fixture expects a reference count of 0 before and
 * after.
 */
#include "orv/library/orv_library.h"
#include "orv/name/client_config.h"
#include "orv/name/filename.h"
#include "orv/name/serverinfo.h"
#include "orv/sql/orv_local_database.h"

#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace library = orv::library;
using orv::COrvLocalDatabase;

void Exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
}

// The version goes into user_version, which the library's open compares with 2; a file made with 0
// is refused with status 209. The table holds exactly one row, so a later count shows what was
// added.
void MakeDatabase(const std::string& path, int version) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    Exec(db, "PRAGMA user_version=" + std::to_string(version) +
                 "; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('from the file');");
    sqlite3_close(db);
}

// True when this process holds a descriptor on `path`.
bool HeldOpen(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Entries in /proc/self/fd are symbolic links to the open files, so the path must be given
        // in full. An entry that cannot be read gives an empty path instead of throwing, and so
        // does not match.
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path)
            return true;
    }
    return false;
}

class ClientFlavour : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(library::ReferenceCount(), 0);
        setenv("ORV_CONFIG", ini_.c_str(), 1);
        setenv("MEROVANE_WINDIR", dir_.path().c_str(), 1);
        orvtest::WriteWholeFile(ini_, "");
    }
    void TearDown() override { EXPECT_EQ(library::ReferenceCount(), 0); }

    orvtest::EnvGuard env_{"ORV_CONFIG", "MEROVANE_WINDIR", "ORVSQL_UPDATE"};
    orvtest::TempDir dir_;
    // Built from dir_, so it must stay declared after it.
    std::string ini_ = dir_.file("orv.ini");
};

TEST_F(ClientFlavour, EachFirstStartUpReadsTheConfigurationOnce) {
    orvtest::WriteWholeFile(ini_, "[client]\nservers=a\nqueryexecution=local\n");
    orv::OrvInit();
    EXPECT_EQ(orv::ServerInfoList().Entries().size(), 1u);
    EXPECT_TRUE(orv::QueryExecutionLocal());

    // A nested start-up reads nothing.
    orvtest::WriteWholeFile(ini_, "[client]\nservers=a,b\n");
    orv::OrvInit();
    EXPECT_EQ(orv::ServerInfoList().Entries().size(), 1u);
    EXPECT_TRUE(orv::QueryExecutionLocal());
    // Two start-ups need two exits. Only the second brings the count to 0 and makes the next
    // OrvInit a first start-up, which then finds two servers and, with the queryexecution line
    // gone, a flag of false.
    orv::OrvExit();
    orv::OrvExit();

    // The next first start-up reads the file anew and replaces the list:
    // starting and releasing over and over never lets it grow.
    for (int round = 0; round < 3; ++round) {
        orv::OrvInit();
        EXPECT_EQ(orv::ServerInfoList().Entries().size(), 2u);
        EXPECT_FALSE(orv::QueryExecutionLocal());
        orv::OrvExit();
    }
}

TEST_F(ClientFlavour, SqliteIsLeftToTheHost) {
    // The host's SQLite, not yet initialised: the library must neither
    // configure it (a serialized default stays serialized) nor shut it down.
    if (sqlite3_threadsafe() != 1)
        GTEST_SKIP() << "SQLite is not built serialized by default";
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    const std::string path = dir_.file("suite.db");
    MakeDatabase(path, 2);
    // MakeDatabase initialised SQLite again by opening a connection. Without this second shutdown
    // OrvInit would not meet an uninitialised SQLite.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);

    const unsigned teardowns = library::TeardownCount();
    orv::OrvInit();
    sqlite3* host = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &host), SQLITE_OK);
    EXPECT_NE(sqlite3_db_mutex(host), nullptr) << "SQLite was set to multi-thread mode";
    {
        COrvLocalDatabase db(path.c_str(), nullptr);
        EXPECT_EQ(db.Open(), 0) << db.ErrorText();
    }
    orv::OrvExit();
    // The count shows that the library's own teardown did run, so the refusal below proves that
    // this teardown left SQLite initialised.
    EXPECT_EQ(library::TeardownCount(), teardowns + 1);
    // Still initialised: configuring is refused.
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_SINGLETHREAD), SQLITE_MISUSE);
    sqlite3_close(host);
    sqlite3_shutdown();
}

TEST_F(ClientFlavour, FileNamesMapToTheConfiguredServers) {
    orvtest::WriteWholeFile(ini_, "[client]\nservers=a\n[a]\nserver=dbhost\nport=1500\n"
                                  "clientpath=\\\\srv1\\data\nserverpath=/var/orv\n");
    orv::OrvInit();
    // The client path matches without regard to case, and the remainder is appended to the server
    // path with forward slashes: co1\x.db below the share becomes /var/orv/co1/x.db.
    const auto mapped = orv::Cfilename::Create("\\\\SRV1\\data\\co1\\x.db");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->Kind(), orv::kTcpNameKind);
    EXPECT_EQ(mapped->Path(), "/var/orv/co1/x.db");
    const auto* tcp = dynamic_cast<const orv::Ctcpname*>(mapped->Name());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->Host().value_or("?"), "dbhost");
    EXPECT_EQ(tcp->Port(), 1500);

    // A path that maps nowhere stays local in the form it was given.
    const auto local = orv::Cfilename::Create("data\\..\\x.db");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->Kind(), orv::kLocalNameKind);
    EXPECT_EQ(local->Path(), "data\\..\\x.db");
    orv::OrvExit();

    // Without servers every path is local.
    orvtest::WriteWholeFile(ini_, "");
    orv::OrvInit();
    const auto unmapped = orv::Cfilename::Create("\\\\SRV1\\data\\co1\\x.db");
    ASSERT_TRUE(unmapped);
    EXPECT_EQ(unmapped->Kind(), orv::kLocalNameKind);
    EXPECT_EQ(unmapped->Path(), "\\\\SRV1\\data\\co1\\x.db");
    orv::OrvExit();
}

TEST_F(ClientFlavour, OpenWorksOnACopyAndLeavesTheFileAlone) {
    const std::string path = dir_.file("suite.db");
    MakeDatabase(path, 2);
    const std::string before = orvtest::ReadWholeFile(path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const auto modified = st.st_mtim;

    // The database is opened by a relative name, so that GetPath can show the path was made full,
    // although the connection is to the copy.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    {
        COrvLocalDatabase db("./suite.db", nullptr);
        ASSERT_EQ(db.Open(), 0) << db.ErrorText();
        EXPECT_EQ(std::string(db.GetPath()), path);
        EXPECT_FALSE(HeldOpen(path));
        // The copy can be changed; the file cannot be reached through it.
        Exec(db.Connection(), "INSERT INTO t VALUES('in the copy');");
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db.Connection(), "SELECT count(*) FROM t", -1, &statement, nullptr),
            SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        // One row came with the file and one was inserted into the copy.
        EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
        sqlite3_finalize(statement);
    }
    // Both the bytes and the modification time, down to nanoseconds, must be unchanged, so even a
    // write of identical content would be noticed.
    EXPECT_EQ(orvtest::ReadWholeFile(path), before);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, modified.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, modified.tv_nsec);
}

TEST_F(ClientFlavour, OpenFailuresKeepTheirTextsAndStatuses) {
    const std::string old = dir_.file("old.db");
    MakeDatabase(old, 0);
    const std::string garbage = dir_.file("garbage.db");
    orvtest::WriteWholeFile(garbage, std::string(4096, 'x'));
    const std::string missing = dir_.file("missing.db");
    const std::string tooLong = "/" + std::string(300, 'a');
    struct Case {
        std::string path;
        orv::Status status;
        std::string text;
    };
    // Each case fails at a different stage. The old file is copied and then refused for its
    // version. The missing one fails at the read-only open. SQLite opens the garbage file without
    // looking at its content, so error 26 appears only in the copy step. The last path, 301
    // characters long, is refused as too long.
    const Case cases[] = {
        {old, 209, "Database \"" + old + "\" version mismatch (found 0, expected 2)"},
        {missing, 12,
         "Failed to open database \"" + missing + "\" with error 14: unable to open database file"},
        {garbage, 30, "Failed to copy database with error 26"},
        {tooLong, 11, "Failed to open database \"" + tooLong + "\": path too long"},
    };
    for (const Case& c : cases) {
        COrvLocalDatabase db(c.path.c_str(), nullptr);
        EXPECT_EQ(db.Open(), c.status) << c.path;
        EXPECT_EQ(std::string(db.ErrorText() ? db.ErrorText() : ""), c.text);
        EXPECT_FALSE(HeldOpen(c.path));
    }
    // The failed open must not have created the file.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// An empty path skips the copying and goes straight to a temporary database. The test calls no
// OrvInit, so this open works without a start-up and leaves the reference count at 0.
TEST_F(ClientFlavour, AnEmptyPathOpensATemporaryDatabase) {
    COrvLocalDatabase db("", nullptr);
    ASSERT_EQ(db.Open(), 0) << db.ErrorText();
    EXPECT_NE(db.Connection(), nullptr);
    EXPECT_EQ(library::ReferenceCount(), 0);
}

} // namespace
