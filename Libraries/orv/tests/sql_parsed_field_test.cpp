/*
 * Checks a field that parses one SQL literal out of a C string. The constructor takes the address
 * of a cursor and moves it past the literal; the getters then answer the literal as text or as a
 * number. Both tests run tables of inputs, one on the text and the final cursor, the other on
 * number conversion.
 */
#include "orv/sql/sql_parsed_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using orv::SqlParsedField;

std::string LiteralOf(SqlParsedField& f) {
    const unsigned char* p = f.Text();
    return std::string(reinterpret_cast<const char*>(p), f.Length());
}

// In the first case the quoted form takes ten characters and the comma one more, so the cursor
// ends at 11, on the x. A bare literal leaves its delimiter unread: "42)" stops at 2, on the
// bracket.
TEST(SqlParsedField, Literals) {
    struct Case {
        const char* text;
        const char* literal;
        std::size_t cursorAfter; // offset into text
    } const cases[] = {
        {"'O''Brien',x", "O'Brien", 11},
        {"'it''s'", "it's", 7},
        {"'abc'", "abc", 5},   // at the very end: not beyond it
        {"'abc", "abc", 4},    // no closing quote
        {"'',x", "", 3},       // empty quoted literal, cursor at x
        {"'a b' )", "a b", 6}, // the one delimiter after the quote is passed
        {"''''", "'", 4},      // a doubled quote alone
        {",x", "", 0},         // empty bare literal, cursor at the comma
        {"42)", "42", 2},
        {"abc def", "abc", 3},
        {"-1.5", "-1.5", 4},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        const char* cursor = c.text;
        SqlParsedField f(&cursor);
        // Holds for the empty inputs too: no text at all still gives an empty literal.
        EXPECT_FALSE(f.IsNull());
        EXPECT_EQ(LiteralOf(f), c.literal) << c.text;
        EXPECT_EQ(static_cast<std::size_t>(cursor - c.text), c.cursorAfter) << c.text;
        EXPECT_EQ(f.Text()[f.Length()], '\0'); // the copy is terminated
    }
}

// The two conversions stop at different places. For "1e999" the integer ends before the e and is
// 1, while the double takes the exponent and overflows to infinity. Integers out of range stick at
// the nearest limit.
TEST(SqlParsedField, Numbers) {
    struct Case {
        const char* text;
        std::int64_t integer;
        double real;
    } const cases[] = {
        {"12ab", 12, 12.0},
        {"-7", -7, -7.0},
        {"x", 0, 0.0},
        {"2.5", 2, 2.5},
        {"' +31'", 31, 31.0},
        {"'\t-0.25e1z'", 0, -2.5},
        {"99999999999999999999", std::numeric_limits<std::int64_t>::max(), 1e20},
        {"-99999999999999999999", std::numeric_limits<std::int64_t>::min(), -1e20},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
        {"1e999", 1, std::numeric_limits<double>::infinity()},
        {"-1e999", -1, -std::numeric_limits<double>::infinity()},
        {"1e-999", 1, 0.0},
        {"+-3", 0, 0.0},
        {".5", 0, 0.5},
    };
    for (const Case& c : cases) {
        const char* cursor = c.text;
        SqlParsedField f(&cursor);
        // Both getters are called on one object, so the first must leave the literal intact for
        // the second.
        EXPECT_EQ(f.Int64(), c.integer) << c.text;
        EXPECT_EQ(f.Double(), c.real) << c.text;
    }
}

} // namespace
