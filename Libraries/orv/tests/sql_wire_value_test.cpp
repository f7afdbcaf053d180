/*
 * Checks how SQL values travel inside a message. The writers append a two-byte type code and the
 * value to a Ccombuffer, and ReadSqlValue takes one value at the read cursor and sets it on a
 * field. That field is mostly a RecordingField, which shows what was set, and in the last test a
 * SqlColumn that binds a real statement parameter. The fixture collects error log lines, so that
 * tests can tell logged input from input that is quietly read as NULL.
 */
#include "orv/sql/sql_wire_value.h"
#include "support/recording_field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orv;
using orv::test::RecordingField;
using Kind = RecordingField::Kind;
using Bytes = std::vector<std::uint8_t>;

// Lets a test write the raw bytes itself, including messages the writers would never produce.
Ccombuffer Message(const Bytes& bytes) {
    Ccombuffer b;
    b.WriteBytes(bytes.data(), bytes.size());
    return b;
}

std::vector<std::string> g_lines;
void Capture(const char* line) {
    g_lines.emplace_back(line);
}

// Clears the lines and installs the hook before each test. TearDown runs even after a failed
// ASSERT, so the hook does not outlast the test.
class SqlWireValue : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        SetSqlErrorLog(&Capture);
    }
    void TearDown() override { SetSqlErrorLog(nullptr); }
};

TEST_F(SqlWireValue, EveryTypeRoundTrips) {
    Ccombuffer b;
    WriteSqlNull(b);
    EXPECT_EQ(WriteSqlText(b, "", 0), status::Ok);
    // Six bytes for five letters, as the accented one takes two in UTF-8.
    EXPECT_EQ(WriteSqlText(b, "héllo", 6), status::Ok);
    // The count is explicit because the blob starts with a NUL byte.
    EXPECT_EQ(WriteSqlBlob(b, "\0\1\2", 3), status::Ok);
    WriteSqlInt64(b, std::numeric_limits<std::int64_t>::min());
    WriteSqlDouble(b, -2.5);

    // The values are read in the order written, from one shared cursor, so a read that took too
    // many or too few bytes would spoil those after it.
    RecordingField v[6];
    for (RecordingField& f : v)
        ReadSqlValue(b, &f);
    EXPECT_EQ(b.Remaining(), 0u);
    EXPECT_EQ(v[0].kind, Kind::Null);
    EXPECT_EQ(v[1].kind, Kind::Text); // an empty text is not NULL
    EXPECT_EQ(v[1].bytes, "");
    // SQLite binds a null text pointer as NULL, so an empty text needs a real pointer to stay a
    // text.
    EXPECT_FALSE(v[1].nullPointer);
    EXPECT_EQ(v[2].kind, Kind::Text);
    EXPECT_EQ(v[2].bytes, "héllo");
    EXPECT_EQ(v[3].kind, Kind::Blob);
    EXPECT_EQ(v[3].bytes, std::string("\0\1\2", 3));
    EXPECT_EQ(v[4].kind, Kind::Int);
    EXPECT_EQ(v[4].integer, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(v[5].kind, Kind::Double);
    EXPECT_EQ(v[5].real, -2.5);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(SqlWireValue, ImagesAreLittleEndian) {
    Ccombuffer b;
    WriteSqlText(b, "ab", 2);
    WriteSqlInt64(b, 0x0102030405060708);
    WriteSqlDouble(b, 1.0);
    // A text is its code, a two-byte count and the bytes; numbers have no count, just eight bytes.
    // 1.0 is 0x3FF0000000000000, so its only non-zero bytes, F0 and 3F, come last.
    const Bytes expect = {1, 0, 2, 0, 'a', 'b', 3, 0, 8, 7, 6, 5,    4,
                          3, 2, 1, 4, 0,   0,   0, 0, 0, 0, 0, 0xF0, 0x3F};
    EXPECT_EQ(Bytes(b.Data(), b.Data() + b.Length()), expect);
}

// The count has 16 bits, so 65535 is the largest length it can hold; 65536 would wrap to 0.
TEST_F(SqlWireValue, WritersRefuseMoreThan65535Bytes) {
    const std::string big(65536, 'x');
    Ccombuffer b;
    EXPECT_EQ(WriteSqlText(b, big.data(), big.size()), status::InvalidValue);
    EXPECT_EQ(WriteSqlBlob(b, big.data(), big.size()), status::InvalidValue);
    // A refused write leaves nothing behind, not even the type code.
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(WriteSqlBlob(b, big.data(), 65535), status::Ok);
    EXPECT_EQ(b.Length(), 4u + 65535u);
    RecordingField f;
    ReadSqlValue(b, &f);
    EXPECT_EQ(f.bytes.size(), 65535u);
}

TEST_F(SqlWireValue, UnknownTypeIsLoggedAndReadAsNull) {
    Ccombuffer b = Message({5, 0, 1, 2, 3});
    RecordingField f = RecordingField::OfInt(7);
    ReadSqlValue(b, &f);
    EXPECT_EQ(f.kind, Kind::Null);
    // The length of an unknown value can't be known, so only the two code bytes are consumed and
    // the following values can't be found from here.
    EXPECT_EQ(b.ReadOffset(), 2u); // not resynchronised
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "Unexpected column type received: 5");

    Ccombuffer high = Message({0xFF, 0xFF});
    ReadSqlValue(high, &f);
    // The code is read as unsigned, hence 65535 and not -1.
    EXPECT_EQ(g_lines.back(), "Unexpected column type received: 65535");
}

// A value cut short by the end of the message: a text keeps the bytes there
// are; a value cut inside its code, count or number is NULL. The cursor never
// passes the end.
TEST_F(SqlWireValue, CutValues) {
    struct Case {
        const char* what;
        Bytes message;
        Kind kind;
        std::string bytes;
    } const cases[] = {
        {"empty message", {}, Kind::Null, ""},
        {"type code cut", {1}, Kind::Null, ""},
        {"text count cut", {1, 0, 5}, Kind::Null, ""},
        {"blob count missing", {2, 0}, Kind::Null, ""},
        {"text runs past the end", {1, 0, 10, 0, 'a', 'b', 'c'}, Kind::Text, "abc"},
        {"blob runs past the end", {2, 0, 0xFF, 0xFF, 'z'}, Kind::Blob, "z"},
        {"text count with no bytes", {1, 0, 3, 0}, Kind::Text, ""},
        {"integer cut", {3, 0, 1, 2, 3, 4, 5, 6, 7}, Kind::Null, ""},
        {"double cut", {4, 0, 0}, Kind::Null, ""},
    };
    for (const Case& c : cases) {
        Ccombuffer b = Message(c.message);
        // Starts as an integer, so a NULL afterwards proves that the reader set it.
        RecordingField f = RecordingField::OfInt(7);
        ReadSqlValue(b, &f);
        EXPECT_EQ(f.kind, c.kind) << c.what;
        EXPECT_EQ(f.bytes, c.bytes) << c.what;
        EXPECT_FALSE(f.nullPointer) << c.what;
        // A cut value uses up what is left. With a count of 10 and three bytes remaining, the text
        // is "abc" and the cursor stops at 7, the end.
        EXPECT_EQ(b.ReadOffset(), c.message.size()) << c.what;
    }
    // A short message is not logged, unlike an unknown type code.
    EXPECT_TRUE(g_lines.empty());
}

// Through a real statement: parameters bound from wire values, a NULL in the
// second run replacing the first run's text, an empty text staying a text.
TEST_F(SqlWireValue, BindsStatementParameters) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT typeof(?1), ?1", -1, &st, nullptr), SQLITE_OK);
    // Binds, steps once, reads the row and resets, so that the next run may bind again. A reset
    // keeps the old bindings, which is why NULL has to be bound explicitly to replace the earlier
    // text.
    auto run = [&](const Bytes& wire) {
        // Lives until after the reset, so the bytes are there for the step whether or not the
        // binding copied them.
        Ccombuffer b = Message(wire);
        SqlColumn parameter(st, 1);
        ReadSqlValue(b, &parameter);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        SqlColumn type(st, 0), value(st, 1);
        std::string result(reinterpret_cast<const char*>(type.Text()), type.Length());
        if (!value.IsNull()) {
            const unsigned char* p = value.Text();
            result += ':';
            result.append(reinterpret_cast<const char*>(p), value.Length());
        }
        sqlite3_reset(st);
        return result;
    };
    EXPECT_EQ(run({1, 0, 1, 0, 'A'}), "text:A");
    EXPECT_EQ(run({0, 0}), "null");
    EXPECT_EQ(run({1, 0, 0, 0}), "text:");
    EXPECT_EQ(run({2, 0, 0, 0}), "blob:");
    EXPECT_EQ(run({3, 0, 42, 0, 0, 0, 0, 0, 0, 0}), "integer:42");
    Ccombuffer d;
    WriteSqlDouble(d, 0.5);
    EXPECT_EQ(run(Bytes(d.Data(), d.Data() + d.Length())), "real:0.5");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

} // namespace
