// The fields of remote SQL: what SqlSendField writes into a request, and what
// SqlReceiveField answers for the values a row brings.
#include "QZSetup/remote_sql_fields.h"

#include "support/sql_server.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

using qzsetup::SqlReceiveField;
using qzsetup::SqlSendField;
using qztest::Bytes;
using qztest::Wire;

// Copies just the bytes written so far, so that a buffer can be compared with an expected request
// by ==.
Bytes Content(const orv::Ccombuffer& b) {
    return Bytes(b.Data(), b.Data() + b.Length());
}

// A destructor handed to a setter is a plain function pointer without room for state, so the count
// has to be global. Each test that reads it sets it to 0 first.
int g_released = 0;
// Counts without freeing, so the bytes stay valid and the test still owns them.
void CountRelease(void*) {
    ++g_released;
}

TEST(SqlSendField, EachSetterAppendsOneWireValue) {
    struct Case {
        const char* what;
        std::function<void(SqlSendField&)> set;
        Bytes expected;
    };
    // The wire gives a text's length in 16 bits, so 65535 is the longest that fits.
    const std::string big(65535, 'z');
    // The blob starts with a zero byte, so its expected string needs the explicit length 2;
    // without it the string would end up empty.
    const Case cases[] = {
        {"null", [](SqlSendField& f) { f.SetNull(); }, Wire().Null()},
        {"text", [](SqlSendField& f) { f.SetText("ab", 2, SQLITE_TRANSIENT); }, Wire().Text("ab")},
        {"empty text", [](SqlSendField& f) { f.SetText("", 0, SQLITE_STATIC); }, Wire().Text("")},
        {"blob", [](SqlSendField& f) { f.SetBlob("\0\1", 2, SQLITE_TRANSIENT); },
         Wire().Blob(std::string("\0\1", 2))},
        {"integer", [](SqlSendField& f) { f.SetInt64(-2); }, Wire().Int(-2)},
        {"double", [](SqlSendField& f) { f.SetDouble(0.1); }, Wire().Real(0.1)},
        {"largest text", [&big](SqlSendField& f) { f.SetText(big.data(), 65535, SQLITE_STATIC); },
         Wire().Text(big)},
    };
    for (const Case& c : cases) {
        orv::Ccombuffer buffer;
        buffer.WriteU16(7); // what came before stays
        SqlSendField field(buffer);
        c.set(field);
        EXPECT_EQ(field.Result(), 0u) << c.what;
        // Comparing the whole buffer shows both that the earlier 7 is intact and that exactly one
        // value follows it.
        EXPECT_EQ(Content(buffer), Wire().U16(7).Raw(c.expected).bytes()) << c.what;
        // A sending field has no value of its own.
        EXPECT_TRUE(field.IsNull());
        EXPECT_EQ(field.Length(), 0);
        EXPECT_EQ(field.Text(), nullptr);
        EXPECT_EQ(field.Int64(), 0);
        EXPECT_EQ(field.Double(), 0.0);
    }
}

TEST(SqlSendField, AValueTheWireCannotCarryIsRefusedAndNothingWritten) {
    // One character more than the 16-bit length can state.
    const std::string tooLong(65536, 'x');
    for (const bool blob : {false, true}) {
        orv::Ccombuffer buffer;
        buffer.WriteU16(1);
        SqlSendField field(buffer);
        if (blob)
            field.SetBlob(tooLong.data(), 65536, SQLITE_STATIC);
        else
            field.SetText(tooLong.data(), 65536, SQLITE_STATIC);
        EXPECT_EQ(field.Result(), 209u);
        // Not even the value's type may be left behind, or the reader would take what follows for
        // its contents.
        EXPECT_EQ(Content(buffer), Wire().U16(1).bytes());
    }
}

TEST(SqlSendField, BytesWithADestructorOfTheirOwnAreReleased) {
    orv::Ccombuffer buffer;
    SqlSendField field(buffer);
    g_released = 0;
    // The bytes are left unset, which does no harm since both calls below pass length 0.
    char* text = static_cast<char*>(sqlite3_malloc(3));
    field.SetText(text, 0, CountRelease);
    field.SetBlob(text, 0, CountRelease);
    // SQLITE_STATIC and SQLITE_TRANSIENT are special constants, not functions. Calling them as
    // destructors would crash, so the setter has to tell them apart.
    field.SetText("x", 1, SQLITE_STATIC);
    field.SetText("x", 1, SQLITE_TRANSIENT);
    const std::string tooLong(70000, 'x');
    field.SetText(tooLong.data(), 70000, CountRelease); // refused, released all the same
    // Two empty values and the refused text make three.
    EXPECT_EQ(g_released, 3);
    // The pointer was handed over twice above; only because CountRelease frees nothing can it be
    // freed once here.
    sqlite3_free(text);
}

// What a received value answers through each getter.
struct Seen {
    bool isNull;
    std::string text; // Text() over Length() bytes; "<null>" for no bytes
    std::int64_t integer;
    double real;
    // Compares the doubles exactly, without a tolerance.
    bool operator==(const Seen&) const = default;
};

// Lets GoogleTest print both sides of a failed comparison in readable form.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << "{null " << s.isNull << ", \"" << s.text << "\", " << s.integer << ", " << s.real
             << "}";
}

// Asks for the text before the length, the order SQLite recommends for its own column calls, and
// for the numbers last, so they are read after any rendering as text.
Seen Look(SqlReceiveField& f) {
    const unsigned char* bytes = f.Text();
    const int n = f.Length();
    return {f.IsNull(), bytes ? std::string(reinterpret_cast<const char*>(bytes), n) : "<null>",
            f.Int64(), f.Double()};
}

TEST(SqlReceiveField, NumbersRenderAsSqliteDoesAndTextsReadAsNumbers) {
    struct Case {
        const char* what;
        std::function<void(SqlReceiveField&)> set;
        Seen seen;
    };
    // Doubles turn into integers by dropping the fraction (-2.75 gives -2) and stop at the ends of
    // the range (1e20 gives INT64_MAX). Texts and blobs give their leading number: "12ab" reads as
    // 12, and " 2.5" as 2 and 2.5 with the blank skipped.
    const Case cases[] = {
        {"null", [](SqlReceiveField& f) { f.SetNull(); }, {true, "<null>", 0, 0.0}},
        {"integer", [](SqlReceiveField& f) { f.SetInt64(42); }, {false, "42", 42, 42.0}},
        {"negative integer", [](SqlReceiveField& f) { f.SetInt64(INT64_MIN); },
         {false, "-9223372036854775808", INT64_MIN, -9223372036854775808.0}},
        {"double 0.1", [](SqlReceiveField& f) { f.SetDouble(0.1); }, {false, "0.1", 0, 0.1}},
        {"whole double", [](SqlReceiveField& f) { f.SetDouble(1.0); }, {false, "1.0", 1, 1.0}},
        {"large double", [](SqlReceiveField& f) { f.SetDouble(1e20); },
         {false, "1.0e+20", INT64_MAX, 1e20}},
        {"double below the range", [](SqlReceiveField& f) { f.SetDouble(-1e19); },
         {false, "-1.0e+19", INT64_MIN, -1e19}},
        {"negative double", [](SqlReceiveField& f) { f.SetDouble(-2.75); },
         {false, "-2.75", -2, -2.75}},
        {"text", [](SqlReceiveField& f) { f.SetText("12ab", 4, SQLITE_TRANSIENT); },
         {false, "12ab", 12, 12.0}},
        {"empty text", [](SqlReceiveField& f) { f.SetText("", 0, SQLITE_TRANSIENT); },
         {false, "", 0, 0.0}},
        {"blob", [](SqlReceiveField& f) { f.SetBlob(" 2.5", 4, SQLITE_TRANSIENT); },
         {false, " 2.5", 2, 2.5}},
    };
    for (const Case& c : cases) {
        SqlReceiveField field;
        // An earlier value is in place first, so anything a setter fails to replace would show up.
        field.SetText("earlier", 7, SQLITE_TRANSIENT);
        c.set(field);
        EXPECT_EQ(Look(field), c.seen) << c.what;
        // Asking twice shows that rendering a number as text does not change the value itself.
        EXPECT_EQ(Look(field), c.seen) << c.what << " (asked again)";
        EXPECT_FALSE(field.CopyFailed()) << c.what;
    }
}

TEST(SqlReceiveField, AReceivedTextIsACopyAndTheCallersBytesAreReleased) {
    SqlReceiveField field;
    char* bytes = static_cast<char*>(sqlite3_malloc(4));
    std::memcpy(bytes, "abc", 4);
    g_released = 0;
    field.SetText(bytes, 3, CountRelease);
    // The release happens inside SetText, as the field needs only its copy from then on.
    EXPECT_EQ(g_released, 1);
    // Had the field kept the caller's pointer, the X would show in the next check.
    bytes[0] = 'X';
    EXPECT_EQ(Look(field).text, "abc");
    // NUL-terminated, as texts taken from SQLite are.
    EXPECT_EQ(field.Text()[3], '\0');
    sqlite3_free(bytes);

    SqlReceiveField moved(std::move(field));
    EXPECT_EQ(Look(moved).text, "abc");
    // Reading the moved-from field is intended: a move leaves it null, not in an unknown state.
    EXPECT_TRUE(field.IsNull());
}

TEST(SqlReceiveField, ACopyThatCannotBeAllocatedLeavesNull) {
    SqlReceiveField field;
    field.SetText("abc", 3, SQLITE_TRANSIENT);
    // Larger than any allocation SQLite makes: refused before any byte is read.
    field.SetBlob("x", INT_MAX, SQLITE_STATIC);
    EXPECT_TRUE(field.CopyFailed());
    // The "abc" from before is gone as well; a failed copy does not leave the older value
    // standing.
    EXPECT_TRUE(field.IsNull());
    EXPECT_EQ(field.Length(), 0);
    // The failure belongs to the last value set, so the next setter clears it.
    field.SetInt64(1);
    EXPECT_FALSE(field.CopyFailed());
}

} // namespace
