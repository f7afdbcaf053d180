// SQL over real sockets on 127.0.0.1: two clients on one database and its
// record files at once, and queries over "orv" tables answered by the server
// exactly as the same queries run in this process.

#include "sql_server_fixture.h"

#include "orv/handle/ihandle.h"
#include "orv/sql/orv_local_database.h"
#include "orv/sql/sql_wire_value.h"
#include "orv/tests/support/definition_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvsnet;

using NetworkSqlTogether = SqlServerTest;

// Two clients write and read one database at once, each with its own
// connection, and insert into one record file between their statements:
// SQLite's locks and busy wait keep the statements apart, the record file's
// own locks the inserts, and nothing is lost.
TEST_F(NetworkSqlTogether, TwoSessionsRunSqlOnOneDatabaseAndItsRecordFilesAtOnce) {
    constexpr int kInserts = 40;
    const std::string file = data_.path() + "/people.dat";
    {
        TcpClient setup(server_->Port());
        ASSERT_EQ(setup.Hello(), 0);
        ASSERT_EQ(setup.CreateFile(file, OneKeyDefinition(32, 8)), 0);
    }
    const auto work = [&](int client, long* failures) {
        TcpClient c(server_->Port());
        long handle = -1;
        if (!c.Connected() || c.Hello() != 0 || c.DbOpen(0, path_) != 0 ||
            c.StmtOpen(0, 0, "INSERT INTO t(b) VALUES(?)") != 0 ||
            c.StmtOpen(0, 1, "SELECT count(*), max(a) FROM t") != 0 ||
            (handle = c.OpenFile(file)) < 0) {
            ++*failures;
            return;
        }
        for (int i = 0; i < kInserts; ++i) {
            const Bytes record = MakeRecord(client * 1000 + i, "client " + std::to_string(client), 32);
            if (c.Insert(static_cast<std::uint16_t>(handle), record) != 0) ++*failures;
            orv::Ccombuffer items;
            items.WriteU16(0xFFFF);
            items.WriteU16(0);
            const std::string text = "client " + std::to_string(client) + " row " + std::to_string(i);
            orv::WriteSqlText(items, text.data(), text.size());
            if (!c.SendStmtRun(0, items) || c.ReceiveRows().status != 9) ++*failures;
            // The count, then its end: a statement left inside its rows
            // would keep its read lock and hold the other writer off.
            orv::Ccombuffer reset;
            reset.WriteU16(0xFFFF);
            if (!c.SendStmtRun(1, reset) || c.ReceiveRows().status != 0) ++*failures;
            if (!c.SendStmtRun(1) || c.ReceiveRows().status != 9) ++*failures;
        }
    };
    long failures[2] = {0, 0};
    std::thread first(work, 1, &failures[0]);
    std::thread second(work, 2, &failures[1]);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);

    TcpClient check(server_->Port());
    Start(check, "SELECT count(*) FROM t");
    const TcpClient::SqlAnswer count = check.AllRows(0);
    ASSERT_EQ(count.rows.size(), 1u);
    EXPECT_EQ(IntegerOf(count.rows[0]), 2 * kInserts);
    const long handle = check.OpenFile(file);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(check.Count(static_cast<std::uint16_t>(handle)), 2 * kInserts);
}


// A 40-byte customer record: ID (4), NAME (10), GRP (2), SUB (2), QTY (5 digits).
std::string Customer(int id) {
    char record[64];
    std::snprintf(record, sizeof record, "%04dNAME%-6d%c%c%c%c%05d", id, id, 'A' + id % 4,
                  'A' + id % 4, 'a' + id % 5, 'a' + id % 5, id * 37 % 100000);
    std::string text = record;
    text.resize(40, ' ');
    return text;
}

// The rows of `sql` run through a local database in this process, each as
// the values of a row frame; the failure text in *error.
std::vector<Bytes> LocalRows(const std::string& path, const std::string& sql, std::string* error) {
    std::vector<Bytes> rows;
    orv::COrvLocalDatabase db(path.c_str(), nullptr);
    if (db.Open() != 0) {
        *error = db.ErrorText() ? db.ErrorText() : "open failed";
        return rows;
    }
    auto statement = db.NewStatement();
    orv::Status s = statement->Prepare(sql.c_str());
    sqlite3_stmt* raw = static_cast<orv::COrvLocalStatement&>(*statement).Statement();
    while (s == 0 && (s = statement->Step()) == 0) {
        orv::Ccombuffer values;
        for (int i = 0; i < statement->ColumnCount(); ++i) {
            switch (sqlite3_column_type(raw, i)) {
            case SQLITE_INTEGER: orv::WriteSqlInt64(values, sqlite3_column_int64(raw, i)); break;
            case SQLITE_FLOAT: orv::WriteSqlDouble(values, sqlite3_column_double(raw, i)); break;
            case SQLITE_TEXT: {
                const unsigned char* text = sqlite3_column_text(raw, i);
                orv::WriteSqlText(values, text, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
                break;
            }
            case SQLITE_BLOB: {
                const void* blob = sqlite3_column_blob(raw, i);
                orv::WriteSqlBlob(values, blob, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
                break;
            }
            default: orv::WriteSqlNull(values); break;
            }
        }
        rows.emplace_back(values.Data(), values.Data() + values.Length());
    }
    *error = s == 9 ? "" : (statement->ErrorText() ? statement->ErrorText() : "failed");
    return rows;
}

// cust.dat with 300 customers (key 0 the ID), declared as the table cust in
// the database; t holds a row for every tenth customer.
class NetworkSqlOrv : public SqlServerTest {
protected:
    void SetUp() override {
        SqlServerTest::SetUp();
        orv::Cihandle file;
        const std::string name = data_.path() + "/cust.dat";
        ASSERT_EQ(file.Create(name, orvtest::Definition(40, 512, 0, {{{1, 4, 0}}})), 0u);
        ASSERT_EQ(file.Open(name, 3, nullptr, nullptr, nullptr, nullptr), 0u);
        std::string fill;
        for (int id = 1; id <= kCustomers; ++id) {
            const std::string record = Customer(id);
            ASSERT_EQ(file.Insert(reinterpret_cast<const std::uint8_t*>(record.data()), 40, 0), 0u);
            if (id % 10 == 0)
                fill += "INSERT INTO t VALUES(" + std::to_string(id) + ", 'tenth " + std::to_string(id) + "');";
        }
        file.Close();
        orvstest::MakeSuiteDatabase(path_, fill);
        orv::COrvLocalDatabase db(path_.c_str(), nullptr);
        ASSERT_EQ(db.Open(), 0u);
        auto declare = db.NewStatement();
        ASSERT_EQ(declare->Prepare("CREATE VIRTUAL TABLE cust USING orv(cust.dat, 40, ID CHAR(4), "
                                   "NAME CHAR(10), GRP CHAR(2), SUB CHAR(2), QTY INT(5) UNSIGNED)"),
                  0u);
        ASSERT_EQ(declare->Step(), 9u) << declare->ErrorText();
    }

    static constexpr int kCustomers = 300;
};

// Scans, key lookups and ranges, groups and a join with a native table: the
// rows the server sends are those of the same query run here.
TEST_F(NetworkSqlOrv, QueriesOverOrvTablesAnswerAsTheSameQueriesRunLocally) {
    const char* const queries[] = {
        "SELECT * FROM cust ORDER BY ID",
        "SELECT * FROM cust",
        "SELECT NAME, QTY FROM cust WHERE ID = '0042'",
        "SELECT ID, GRP FROM cust WHERE ID BETWEEN '0100' AND '0120' ORDER BY ID DESC",
        "SELECT GRP, count(*), sum(QTY), min(NAME), avg(QTY) FROM cust GROUP BY GRP ORDER BY GRP",
        "SELECT c.ID, c.NAME, t.b FROM cust c JOIN t ON t.a = CAST(c.ID AS INTEGER) WHERE c.GRP = 'CC'",
        "SELECT count(*) FROM cust WHERE SUB = 'bb' AND QTY > 5000",
    };
    TcpClient client(server_->Port());
    ASSERT_EQ(client.Hello(), 0);
    ASSERT_EQ(client.DbOpen(0, path_), 0);
    std::uint16_t handle = 0;
    for (const char* sql : queries) {
        SCOPED_TRACE(sql);
        std::string local;
        const std::vector<Bytes> expected = LocalRows(path_, sql, &local);
        std::string text;
        const long opened = client.StmtOpen(0, handle, sql, &text);
        const TcpClient::SqlAnswer served = opened == 0 ? client.AllRows(handle) : TcpClient::SqlAnswer{};
        ++handle;
        ASSERT_EQ(opened, 0) << text;
        EXPECT_EQ(local, "");
        EXPECT_EQ(served.status, 9) << served.text;
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(served.rows, expected);
    }
}

// One client inserts records through record requests while another counts them with
// SQL over the same file: every count lies between the start and the end,
// never goes back, and the last one sees every record.
TEST_F(NetworkSqlOrv, ASessionCountsOrvRowsWhileAnotherInsertsRecords) {
    constexpr int kInserts = 60;
    TcpClient counter(server_->Port());
    Start(counter, "SELECT count(*) FROM cust");
    TcpClient::SqlAnswer first = counter.AllRows(0);
    ASSERT_EQ(first.rows.size(), 1u) << first.text;
    ASSERT_EQ(IntegerOf(first.rows[0]), kCustomers);

    long failures = 0;
    std::thread writer([&] {
        TcpClient c(server_->Port());
        const long handle = c.Hello() == 0 ? c.OpenFile(data_.path() + "/cust.dat") : -1;
        if (handle < 0) {
            ++failures;
            return;
        }
        for (int id = kCustomers + 1; id <= kCustomers + kInserts; ++id) {
            const std::string record = Customer(id);
            if (c.Insert(static_cast<std::uint16_t>(handle), Bytes(record.begin(), record.end())) != 0)
                ++failures;
        }
    });
    std::int64_t last = kCustomers;
    for (int round = 0; round < 30; ++round) {
        orv::Ccombuffer reset;
        reset.WriteU16(0xFFFF);
        ASSERT_TRUE(counter.SendStmtRun(0, reset));
        const TcpClient::SqlAnswer answer = counter.ReceiveRows();
        ASSERT_EQ(answer.rows.size(), 1u) << answer.text;
        const std::int64_t count = IntegerOf(answer.rows[0]);
        EXPECT_GE(count, last);
        EXPECT_LE(count, kCustomers + kInserts);
        last = count;
    }
    writer.join();
    EXPECT_EQ(failures, 0);
    orv::Ccombuffer reset;
    reset.WriteU16(0xFFFF);
    ASSERT_TRUE(counter.SendStmtRun(0, reset));
    const TcpClient::SqlAnswer end = counter.ReceiveRows();
    ASSERT_EQ(end.rows.size(), 1u);
    EXPECT_EQ(IntegerOf(end.rows[0]), kCustomers + kInserts);
}

} // namespace
