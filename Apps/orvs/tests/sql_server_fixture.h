// A server on loopback with a database of the schema version it opens, for
// the SQL tests over real sockets.
#pragma once

#include "tcp_client.h"
#include "tcp_server.h"

#include "support/suite_database.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvsnet {

// The integer of a row that holds one (type 3), else -1.
inline std::int64_t IntegerOf(const Bytes& row) {
    orv::Ccombuffer values;
    values.WriteBytes(row.data(), row.size());
    std::uint16_t type = 0;
    std::uint64_t bits = 0;
    if (!values.ReadU16(type) || type != 3 || !values.ReadU64(bits)) return -1;
    return static_cast<std::int64_t>(bits);
}

// data/suite.db with the table t(a INTEGER PRIMARY KEY, b TEXT).
class SqlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = data_.path() + "/suite.db";
        orvstest::MakeSuiteDatabase(path_, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
        server_ = std::make_unique<TestServer>();
    }

    // A client after Hello with the database open as 0 and `sql` prepared as 0.
    void Start(TcpClient& client, const std::string& sql) {
        ASSERT_TRUE(client.Connected());
        ASSERT_EQ(client.Hello(), 0);
        ASSERT_EQ(client.DbOpen(0, path_), 0);
        ASSERT_EQ(client.StmtOpen(0, 0, sql), 0);
    }

    TestLogs logs_;
    TempFolder data_;
    std::string path_;
    std::unique_ptr<TestServer> server_;
};

} // namespace orvsnet
