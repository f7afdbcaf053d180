/*
 * Checks the SQLite field wrappers against an in-memory database: SqlValue for function arguments,
 * SqlResult for function results, SqlColumn for result columns and bound parameters. SQL text
 * calls the registered functions, which read their argument through one wrapper and answer through
 * another, and the first column comes back as a string to compare. Two tests work on a prepared
 * statement directly, to cover binding and results that hold NUL bytes. The fixture owns the
 * connection, while statements are finalized by the code that prepared them.
 */
#include "orv/sql/sql_field.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace orv;

// A scalar function whose argument is read through SqlValue and whose result
// is set through SqlResult: "describe" names the value it sees, "echo" hands
// it back through the setter of its type.
void Describe(sqlite3_context* ctx, int, sqlite3_value** argv) {
    SqlValue v(argv[0]);
    std::string out;
    if (v.IsNull()) {
        out = "null";
    } else {
        // Fetched in a statement of its own: SQLite's byte count belongs to the form the value was
        // last converted to, and C++ leaves the evaluation order of constructor arguments open.
        const unsigned char* p = v.Text();
        // For 42 this gives "42|42|42.000000", as std::to_string prints a double with six
        // decimals.
        out = std::string(reinterpret_cast<const char*>(p), v.Length()) + "|" +
              std::to_string(v.Int64()) + "|" + std::to_string(v.Double());
    }
    v.SetInt64(5); // arguments are read-only: no effect
    SqlResult r(ctx);
    // SQLITE_TRANSIENT asks SQLite for its own copy, since out is destroyed when the function
    // returns.
    r.SetText(out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The storage class is read from the raw argument before any getter runs, because SQLite leaves
// sqlite3_value_type undefined once a value has been converted.
void Echo(sqlite3_context* ctx, int, sqlite3_value** argv) {
    SqlValue v(argv[0]);
    SqlResult r(ctx);
    // The result's getters are constant whatever has been set.
    switch (sqlite3_value_type(argv[0])) {
    case SQLITE_INTEGER:
        r.SetInt64(v.Int64());
        break;
    case SQLITE_FLOAT:
        r.SetDouble(v.Double());
        break;
    case SQLITE_BLOB:
        r.SetBlob(v.Text(), v.Length(), SQLITE_TRANSIENT);
        break;
    case SQLITE_TEXT: {
        const unsigned char* p = v.Text();
        r.SetText(reinterpret_cast<const char*>(p), v.Length(), SQLITE_TRANSIENT);
        break;
    }
    // SQLITE_NULL is the one storage class left.
    default:
        r.SetNull();
    }
    // These checks run inside the callback, so they are repeated for each storage class right
    // after its setter.
    EXPECT_TRUE(r.IsNull());
    EXPECT_EQ(r.Length(), 0);
    EXPECT_EQ(r.Text(), nullptr);
    EXPECT_EQ(r.Int64(), 0);
    EXPECT_EQ(r.Double(), 0.0);
}

class SqlFields : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // A scalar function supplies only the first callback; the step and final callbacks belong
        // to aggregates and stay null.
        sqlite3_create_function(db_, "describe", 1, SQLITE_UTF8, nullptr, Describe, nullptr,
                                nullptr);
        sqlite3_create_function(db_, "echo", 1, SQLITE_UTF8, nullptr, Echo, nullptr, nullptr);
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open, so statements must
    // be finalized first. A null handle is accepted and does nothing.
    void TearDown() override { sqlite3_close(db_); }

    // Steps to the first row and answers column 0 as text, ignoring further rows. SQL NULL and the
    // text 'null' both come back as "null", so a test that must tell them apart needs typeof or
    // its own statement.
    std::string One(const char* sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        SqlColumn c(st, 0);
        std::string out = c.IsNull() ? "null" : "";
        if (!c.IsNull()) {
            const unsigned char* p = c.Text();
            out = std::string(reinterpret_cast<const char*>(p), c.Length());
        }
        // The column's pointer dies with the statement; out already holds a copy.
        sqlite3_finalize(st);
        return out;
    }

    sqlite3* db_ = nullptr;
};

TEST_F(SqlFields, ValueGetters) {
    EXPECT_EQ(One("SELECT describe(NULL)"), "null");
    EXPECT_EQ(One("SELECT describe(42)"), "42|42|42.000000");
    // A text read as a number counts up to the first character that doesn't fit: 2 as an integer,
    // 2.5 as a double.
    EXPECT_EQ(One("SELECT describe('2.5x')"), "2.5x|2|2.500000");
    // An empty text is not NULL, so it takes the branch that prints all three forms.
    EXPECT_EQ(One("SELECT describe('')"), "|0|0.000000");
}

TEST_F(SqlFields, ResultSettersAndColumnGetters) {
    // typeof shows the storage class that survived the round trip, and the concatenation adds the
    // value as text; the bytes 0x41 0x42 of the blob therefore show as AB.
    EXPECT_EQ(One("SELECT typeof(echo(7)) || echo(7)"), "integer7");
    EXPECT_EQ(One("SELECT typeof(echo(1.25)) || echo(1.25)"), "real1.25");
    EXPECT_EQ(One("SELECT typeof(echo(x'4142')) || echo(x'4142')"), "blobAB");
    EXPECT_EQ(One("SELECT typeof(echo('t')) || echo('t')"), "textt");
    // Tested without typeof, since concatenating anything with NULL gives NULL.
    EXPECT_EQ(One("SELECT echo(NULL)"), "null");
}

// Text results keep every byte and their length, whatever their size and
// whether they hold a NUL byte.
TEST_F(SqlFields, TextResultsKeepEveryByte) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT echo(?1), typeof(echo(?1))", -1, &st, nullptr),
              SQLITE_OK);
    // The sizes lie on both sides of 255 and 256. The fourth text is 255 bytes long and ends in
    // NUL, so a length found by strlen would be 254.
    const std::string texts[] = {"t",
                                 std::string("a\0b", 3),
                                 std::string(255, 'x'),
                                 std::string(254, 'y') + std::string(1, '\0'),
                                 std::string(256, 'z'),
                                 std::string(1000, 'w')};
    for (const std::string& text : texts) {
        // SQLITE_STATIC promises that the bytes outlive their use by the statement, which holds
        // because the array lives to the end of the test.
        sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))), text)
            << text.size();
        EXPECT_EQ(p[text.size()], '\0'); // readable as a C string
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "text");
        // SQLite refuses a new binding on a statement that has been stepped and not reset. The
        // reset also ends the life of p.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

TEST_F(SqlFields, ColumnBindsOneBasedParameters) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT ?1, ?2, ?3, ?4, typeof(?5)", -1, &st, nullptr),
              SQLITE_OK);
    // Setters address parameters counted from 1, getters address columns counted from 0: the -9
    // bound at 2 is read back at 1.
    SqlColumn(st, 1).SetText("abc", 3, SQLITE_STATIC);
    SqlColumn(st, 2).SetInt64(-9);
    SqlColumn(st, 3).SetDouble(0.75);
    SqlColumn(st, 4).SetBlob("\x01\x02", 2, SQLITE_TRANSIENT);
    SqlColumn(st, 5).SetNull();
    SqlColumn(st, 9).SetInt64(1); // out of range: refused by SQLite, not reported
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    SqlColumn c0(st, 0), c1(st, 1), c2(st, 2), c3(st, 3), c4(st, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c0.Text()), c0.Length()), "abc");
    EXPECT_EQ(c1.Int64(), -9);
    EXPECT_EQ(c2.Double(), 0.75);
    EXPECT_EQ(c3.Length(), 2);
    // This column holds the result of typeof, so it is the text "null" and not a NULL, although
    // parameter 5 was bound to NULL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c4.Text()), c4.Length()), "null");
    EXPECT_FALSE(c4.IsNull());
    sqlite3_finalize(st);
}

} // namespace
