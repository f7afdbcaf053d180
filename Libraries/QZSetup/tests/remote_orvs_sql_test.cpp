// Remote SQL against the real server: the orvs program serves a database root
// as a child process. GetMerovaneVersion reads through it from the QZSetup
// host program, and the remote classes give the rows a local statement gives
// on the same database.
#include "QZSetup/remote_database.h"
#include "QZSetup/remote_statement.h"

#include "support/column_text.h"
#include "support/host.h"
#include "support/orvs_program.h"
#include "support/sql_server.h"
#include "support/suite_database.h"
#include "support/temp_dir.h"

#include "orv/client/clientmgr.h"
#include "orv/field/orv_field.h"
#include "orv/name/clientname.h"
#include "orv/sql/orv_local_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qzsetup::COrvRemoteDatabase;
using qztest::ColumnText;
using qztest::MakeSuite;
using qztest::Stack;

class RemoteOrvsSql : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(local);
        fs::create_directories(root);
        // The copy on the server differs from the local one.
        MakeSuite(local + "/suite.db", 2, "'2.33.0 build 7'");
        MakeSuite(root + "/suite.db", 2, "'3.0.1 build 2'");
        orvs = std::make_unique<qztest::OrvsProgram>(MEROVANE_ORVS, root, dir.path());
        ASSERT_TRUE(orvs->Ready()) << orvs->Output();
        MapTo(orvs->Port());
    }
    void TearDown() override { orv::ClientManager().Clear(); }

    // The local folder maps to the server root on 127.0.0.1:`port`.
    void MapTo(std::uint16_t port, const std::string& execution = "remote") const {
        orvtest::WriteWholeFile(ini, "[client]\nqueryexecution=" + execution +
                                         "\nservers=a\n[a]\nserver=127.0.0.1\nport=" +
                                         std::to_string(port) + "\nclientpath=" + local +
                                         "\nserverpath=" + root + "\n");
    }

    std::vector<Stack> Versions(const std::vector<std::string>& paths,
                                const std::vector<std::string>& options = {}) const {
        qztest::HostRun run{options, {}, {{"ORV_CONFIG", ini}, {"MEROVANE_WINDIR", dir.path()}}};
        for (const std::string& path : paths)
            run.calls.push_back({"GetMerovaneVersion", path});
        return qztest::RunHost(run);
    }
    Stack Version(const std::string& path) const {
        const std::vector<Stack> stacks = Versions({path});
        return stacks.empty() ? Stack{"<no call>"} : stacks.front();
    }

    // A database of this server under `name` in the root.
    std::unique_ptr<COrvRemoteDatabase> Remote(const std::string& name) const {
        return std::make_unique<COrvRemoteDatabase>(std::make_unique<orv::Cfilename>(
            std::make_unique<orv::Ctcpname>("127.0.0.1", orvs->Port()), root + "/" + name));
    }

    orvtest::TempDir dir;
    std::string local = fs::canonical(dir.path()).string() + "/local";
    std::string root = fs::canonical(dir.path()).string() + "/served";
    std::string ini = dir.file("orv.ini");
    std::unique_ptr<qztest::OrvsProgram> orvs;
};

TEST_F(RemoteOrvsSql, AMappedPathReadsTheVersionOnTheServer) {
    EXPECT_EQ(Version(local + "/suite.db"), Stack{"3.0.1"});
    // Calls one after the other, and calls of several host threads at once,
    // each read the server's copy.
    EXPECT_EQ(Versions({local + "/suite.db", local + "/suite.db"}),
              (std::vector<Stack>{{"3.0.1"}, {"3.0.1"}}));
    EXPECT_EQ(Versions({local + "/suite.db"}, {"-t", "4", "-r", "3"}),
              (std::vector<Stack>{{"3.0.1"}}));
    // Local execution reads the local copy of the same path.
    MapTo(orvs->Port(), "local");
    EXPECT_EQ(Version(local + "/suite.db"), Stack{"2.33.0"});
}

TEST_F(RemoteOrvsSql, DatabasesTheServerCannotReadGiveTheEmptyText) {
    // The local copies would give a version.
    MakeSuite(local + "/old.db", 2, "'2.33.0'");
    MakeSuite(root + "/old.db", 1, "'2.33.0'");
    MakeSuite(local + "/gone.db", 2, "'2.33.0'");
    EXPECT_EQ(Version(local + "/old.db"), Stack{""});  // schema version 1 on the server
    EXPECT_EQ(Version(local + "/gone.db"), Stack{""}); // not on the server
    // Failures of the server do not hold up the reads after them.
    EXPECT_EQ(Versions({local + "/old.db", local + "/suite.db"}),
              (std::vector<Stack>{{""}, {"3.0.1"}}));
    ASSERT_EQ(orvs->Stop(), 0);
    EXPECT_EQ(Version(local + "/suite.db"), Stack{""});
}

TEST_F(RemoteOrvsSql, AServerWithoutSqlRequestsLeavesTheReadToTheLocalCopy) {
    qztest::SqlServer old([](const qztest::Bytes&) {
        return std::vector<qztest::Bytes>{qztest::Reply(1)};
    });
    MapTo(old.Port());
    EXPECT_EQ(Version(local + "/suite.db"), Stack{"2.33.0"});
    const std::vector<qztest::Bytes> expected = {
        qztest::Wire().U16(18).U16(0).S(root + "/suite.db"),
        qztest::Wire().U16(19).U16(0),
    };
    EXPECT_EQ(old.Requests(), expected);
}

// Runs the statement to its end: every row's columns, then the final status.
std::vector<std::string> Rows(orv::COrvStatement& statement) {
    std::vector<std::string> rows;
    orv::Status s = 0;
    while ((s = statement.Step()) == 0) {
        std::string row;
        for (int i = 0; i < statement.ColumnCount(); ++i)
            row += ColumnText(statement, i) + "|";
        rows.push_back(row);
    }
    rows.push_back("status " + std::to_string(s));
    return rows;
}

TEST_F(RemoteOrvsSql, RowsComeBackAsALocalStatementGivesThem) {
    MakeSuite(root + "/data.db", 2, nullptr, false,
              "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n);"
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
              "INSERT INTO t SELECT x, x / 10.0, 'row ' || x, CAST(printf('%05d', x) AS BLOB), "
              "CASE WHEN x % 7 = 0 THEN NULL ELSE x * 1.5 END FROM c;");
    orv::COrvLocalDatabase localDb((root + "/data.db").c_str(), nullptr);
    ASSERT_EQ(localDb.Open(), 0u) << localDb.ErrorText();
    auto remoteDb = Remote("data.db");
    ASSERT_EQ(remoteDb->Open(), 0u) << remoteDb->ErrorText();

    const char* sql = "SELECT i, r, s, b, n, -i FROM t WHERE i >= ? ORDER BY i;";
    auto localStatement = localDb.NewStatement();
    auto remoteStatement = remoteDb->NewStatement();
    ASSERT_EQ(localStatement->Prepare(sql), 0u);
    ASSERT_EQ(remoteStatement->Prepare(sql), 0u) << remoteStatement->ErrorText();
    EXPECT_EQ(remoteStatement->ParameterCount(), 1);
    EXPECT_EQ(remoteStatement->ColumnCount(), 6);

    const orv::OrvNumField from(3, 0, false);
    for (const char* start : {"010", "250", "999"}) {
        for (orv::COrvStatement* s : {localStatement.get(), remoteStatement.get()}) {
            ASSERT_EQ(s->Reset(), 0u);
            ASSERT_EQ(s->Bind(0, from, reinterpret_cast<const std::uint8_t*>(start)), 0u);
        }
        const std::vector<std::string> expected = Rows(*localStatement);
        EXPECT_EQ(Rows(*remoteStatement), expected) << "from " << start;
    }
    localStatement.reset();
    remoteStatement.reset();
}

// The client opens every remote database under handle 0: a failed open gives
// its slot back when the database closes, and a second database on the same
// connection is refused without closing the first.
TEST_F(RemoteOrvsSql, EachOpenFindsTheSlotFreeUnlessADatabaseIsOpen) {
    MakeSuite(root + "/old.db", 1, "'2.33.0'");
    struct Case {
        std::string name;
        orv::Status status;
        std::string text;
    };
    const Case cases[] = {
        {"old.db", 209,
         "Database \"" + root + "/old.db\" version mismatch (found 1, expected 2)"},
        {"missing.db", 12, ""},
        {"../outside.db", 11, "Invalid database path"},
    };
    for (const Case& c : cases) {
        auto failed = Remote(c.name);
        EXPECT_EQ(failed->Open(), c.status) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(failed->ErrorText(), c.text);
        }
        failed->Close();

        auto opened = Remote("suite.db");
        ASSERT_EQ(opened->Open(), 0u) << c.name << ": " << opened->ErrorText();
        auto second = Remote("suite.db");
        EXPECT_EQ(second->Open(), 3u);
        EXPECT_STREQ(second->ErrorText(), "Database already open");
        second.reset();

        auto statement = opened->NewStatement();
        ASSERT_EQ(statement->Prepare("SELECT value FROM merovane_setup WHERE id='version';"), 0u)
            << statement->ErrorText();
        ASSERT_EQ(statement->Step(), 0u) << statement->ErrorText();
        EXPECT_EQ(ColumnText(*statement, 0), "3.0.1 build 2");
    }
}

TEST_F(RemoteOrvsSql, TheServersTextsComeBackWithTheStatus) {
    auto db = Remote("suite.db");
    ASSERT_EQ(db->Open(), 0u);
    auto statement = db->NewStatement();
    EXPECT_EQ(statement->Prepare("SELEC 1;"), 79u);
    EXPECT_STREQ(statement->ErrorText(),
                 "Failed to compile statement with error 1: near \"SELEC\": syntax error");
    ASSERT_EQ(statement->Prepare("INSERT INTO merovane_setup VALUES(?, 'x');"), 0u);
    const auto* key = reinterpret_cast<const std::uint8_t*>("version");
    ASSERT_EQ(statement->Bind(0, orv::OrvTextField(7), key), 0u);
    EXPECT_EQ(statement->Step(), 5u); // the key exists
}

} // namespace
